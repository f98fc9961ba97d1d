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
#include "core/records/events.hpp"

namespace quorvane {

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
