#pragma once

// Where the time of a connect goes, for the connect benchmark: with
// QUORVANE_PHASE_TIMINGS=1 in the helper's environment, each phase of a
// connection attempt writes one line to standard error,
//
//   quorvane-phase <name> <milliseconds>
//
// Off unless asked for; a line names the phase and its duration, never a
// value it handled, so turning it on reveals nothing of the account.

#include <chrono>
#include <string_view>

namespace quorvane::phases {

// Read once, at the first call.
bool enabled();

void report(std::string_view name, std::chrono::steady_clock::duration took);

// Reports the time from its construction to its destruction (on every way
// out, an error included).
class Timer {
public:
    explicit Timer(std::string_view name)
        : name_{name}, start_{enabled() ? std::chrono::steady_clock::now() : Start{}} {}
    ~Timer() {
        if (start_ != Start{}) {
            report(name_, std::chrono::steady_clock::now() - start_);
        }
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    using Start = std::chrono::steady_clock::time_point;
    std::string_view name_;
    Start start_;
};

}  // namespace quorvane::phases
