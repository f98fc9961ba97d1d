/*
 * Formats phase durations as text lines on standard error, with one cached environment lookup
 * deciding whether anything is written.
 */
#include "core/async/phase_timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::phases {

bool enabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUORVANE_PHASE_TIMINGS");
        // Unset, empty or "true" all count as off.
        return value != nullptr && std::string_view{value} == "1";
    }();
    return on;
}

void report(std::string_view name, std::chrono::steady_clock::duration took) {
    if (!enabled()) {
        return;
    }
    // Fractional milliseconds: 1500 microseconds become 1.5, printed as 1.500000.
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    // One write per line, so lines of two threads never interleave.
    const std::string line =
        "quorvane-phase " + std::string{name} + " " + std::to_string(ms) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvane::phases
