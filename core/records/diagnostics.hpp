#pragma once

// The answer to "diagnostics": what the helper finds when it checks the
// pieces a connection needs, and the events of its ring. Nothing in it is
// secret: the checks say what they found in plain words, and the events were
// redacted when they were recorded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.hpp"
#include "core/records/events.hpp"
#include "core/records/json.hpp"

namespace quorvane {

// Values of Check::status.
namespace checkStatus {
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view failed = "failed";
// The check could not be made here, or does not apply right now.
inline constexpr std::string_view unavailable = "unavailable";
}  // namespace checkStatus

struct Check {
    std::string name{};                // "helper", "service", "gateway", ...
    std::string status{};              // a checkStatus value
    std::string detail{};              // what was found, one sentence
    std::optional<std::string> fix{};  // what to do, one sentence, when failed

    static Check fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Check&) const = default;
};

struct Diagnostics {
    SystemTime at{};
    std::vector<Check> checks{};
    std::vector<Event> events{};  // oldest first

    static Diagnostics fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Diagnostics&) const = default;

    // The first failed check, if any: what the report leads with.
    const Check* problem() const;
};

}  // namespace quorvane
