#pragma once

// Time is a dependency: everything that waits or reads the time takes a
// Clock, so tests can drive 45-second deadlines without waiting for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "core/async/task.hpp"

namespace quorvane {

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time; records carry it across processes.
    virtual SystemTime now() const = 0;

    // Suspends the calling coroutine for `d`. Cancelling the caller's
    // cancellation slot ends the wait early with operation_aborted.
    virtual Task<void> sleep(Duration d) = 0;
};

// The production clock: system time and Asio steady timers.
class RealClock final : public Clock {
public:
    SystemTime now() const override;
    Task<void> sleep(Duration d) override;
};

// A clock for tests. Time stands still until `advance` moves it; sleepers
// whose deadline has been reached are woken in deadline order, each on its
// own executor. `sleep(0)` still yields once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{std::chrono::seconds{1'000'000'000}});
    ~ManualClock() override;  // NOLINT(bugprone-exception-escape): see its definition

    SystemTime now() const override { return now_; }
    Task<void> sleep(Duration d) override;

    // Moves time to `t` (or forward by `d`) and wakes every sleeper whose
    // deadline has come. Returns at once; the woken coroutines run when their
    // executor runs.
    void advance(Duration d);
    void set(SystemTime t);

    // Moves time forward by `d` one deadline at a time, calling `poll` (for
    // example `[&] { io.poll(); }`) after each step, so a loop that sleeps
    // again sees every deadline it would have seen in real time.
    void advance(Duration d, const std::function<void()>& poll);

    // How many coroutines are waiting in `sleep` right now.
    std::size_t sleepers() const;

private:
    struct Waiter;
    SystemTime now_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvane
