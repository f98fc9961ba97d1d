#pragma once

// Everything the helper remembers about this machine between runs. Never
// leaves the helper; the app sees only what the controller copies into the
// Snapshot. Kept through an IdentityStore (core/api/identity_store.hpp).

#include <chrono>
#include <optional>
#include <string>

#include "core/records/account.hpp"
#include "core/records/json.hpp"
#include "core/records/protocol.hpp"
#include "core/records/uuid.hpp"

namespace quorvane {

// A default-constructed Identity is a fresh installation: a new random
// installation id each time.
struct Identity {
    std::string installationId = makeUUID();
    Preferences preferences{};
    // The next activation asks the service to replace the device record an
    // earlier, unfinished one may have left.
    bool needsRecovery = false;
    // The service stopped accepting this computer's sign-in (revoked, or it
    // could not be renewed). Only then is the user told they were signed
    // out: an activation that failed also sets needsRecovery, on a
    // computer that was never signed in.
    bool signedOut = false;
    std::optional<std::string> lastDeviceName{};
    std::optional<Tokens> tokens{};

    // `now` is passed to the Tokens inside (see Tokens::fromJson).
    static Identity fromJson(const Json& json, SystemTime now = std::chrono::system_clock::now());
    Json toJson() const;
    bool operator==(const Identity&) const = default;
};

}  // namespace quorvane
