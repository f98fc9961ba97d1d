#pragma once

// What the helper remembers of its recent past, for the user and for
// support: a bounded ring of events in memory only, never on disk, so the
// helper still keeps no history once it stops. Every text is redacted at
// the moment it is recorded: a secret handed to `record` never reaches the
// ring, whoever reads it later.

#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The text as it may be kept: every registered secret, every IP address and
// every long run of token-like characters replaced, control characters
// turned into spaces, at most `maxEventText` bytes (cut on a character
// boundary).
inline constexpr std::size_t maxEventText = 400;
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The helper's ring: the last `capacity` events, oldest dropped first.
class EventRing final : public EventRecorder {
public:
    static constexpr std::size_t defaultCapacity = 500;
    // How many secrets are remembered; the oldest is forgotten first (a
    // grant's credentials are replaced by the next grant's).
    static constexpr std::size_t secretCapacity = 32;

    explicit EventRing(Clock& clock, std::size_t capacity = defaultCapacity);

    void record(std::string_view kind, std::string_view text) override;
    void secret(std::string_view value) override;

    // Oldest first.
    std::vector<Event> events() const;
    std::size_t capacity() const { return capacity_; }

    // Also writes state changes and errors, one line each, to `journal`
    // (the helper's standard error, which systemd keeps); off when null.
    // Only what the ring keeps is written, so the redaction holds there too.
    void journalTo(std::FILE* journal);

private:
    Clock& clock_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Event> events_;
    std::vector<std::string> secrets_;
    std::FILE* journal_ = nullptr;
};

}  // namespace quorvane
