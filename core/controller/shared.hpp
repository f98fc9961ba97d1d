#pragma once

// What the controller's own files share, and nobody else needs.

#include <chrono>
#include <cstdint>

#include "core/async/clock.hpp"
#include "core/records/account.hpp"

namespace quorvane::controllerShared {

// Unix seconds of `t`, rounded down, so comparing with a grant's integer
// expiry never overflows whatever the service sent.
inline std::int64_t unixSeconds(SystemTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

inline bool hasExpired(const VPNConnection& grant, SystemTime now) {
    return grant.expiresAt && unixSeconds(now) >= *grant.expiresAt;
}

}  // namespace quorvane::controllerShared
