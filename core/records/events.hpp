#pragma once

// The events the helper remembers of its recent past, as the diagnostics
// report carries them, and the seam through which the controller, the
// engine and the kill switch record them. The helper's ring, which keeps
// and redacts them, is helper/events/event_ring.hpp.

#include <string>
#include <string_view>

#include "core/async/clock.hpp"
#include "core/records/json.hpp"

namespace quorvane {

// Values of Event::kind.
namespace eventKinds {
inline constexpr std::string_view state = "state";        // the snapshot's state changed
inline constexpr std::string_view command = "command";    // a command and its outcome
inline constexpr std::string_view error = "error";        // a command that failed, and why
inline constexpr std::string_view engine = "engine";      // what the tunnel engine reported
inline constexpr std::string_view tunnel = "tunnel";      // a line of the runtime's log
inline constexpr std::string_view dns = "dns";            // tunnel DNS installed or removed
inline constexpr std::string_view firewall = "firewall";  // firewall policy changes
inline constexpr std::string_view helper = "helper";      // the helper's own start and stop
}  // namespace eventKinds

struct Event {
    SystemTime at{};
    std::string kind{};
    std::string text{};

    static Event fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Event&) const = default;
};

// The recording seam. Components take an `EventRecorder&` and record plain
// sentences; `secret` names a value (a credential, a code) that must never
// appear in any later event. Both are safe from any thread.
class EventRecorder {
public:
    virtual ~EventRecorder() = default;
    virtual void record(std::string_view kind, std::string_view text) = 0;
    virtual void secret(std::string_view value) = 0;
};

// Records nothing; for components built without a ring (tools, tests).
EventRecorder& discardEvents();

}  // namespace quorvane
