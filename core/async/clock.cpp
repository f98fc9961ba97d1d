/*
 * Provides a clock on system time and one that moves only when told to. A manual sleep parks its
 * coroutine on a timer in waiters_; moving the clock marks the waiters that have come due and
 * cancels their timers. Cancelling merely queues the coroutine, so its executor must run before
 * the sleeper continues.
 */
#include "core/async/clock.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <vector>

namespace quorvane {

SystemTime RealClock::now() const {
    return std::chrono::system_clock::now();
}

Task<void> RealClock::sleep(Duration d) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

struct ManualClock::Waiter {
    SystemTime deadline;
    asio::steady_timer timer;
    // Set before the clock cancels the timer, so sleep() can tell a normal wake from an outside
    // cancellation. It also stops a woken waiter from being picked again before its coroutine
    // leaves the list.
    bool due = false;
};

ManualClock::ManualClock(SystemTime start) : now_{start} {}

// A timer's cancel() clears its error code on every path, so the throw
// that the check sees in it cannot happen.
ManualClock::~ManualClock() {  // NOLINT(bugprone-exception-escape)
    for (auto& waiter : waiters_) {
        waiter->timer.cancel();
    }
}

Task<void> ManualClock::sleep(Duration d) {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter{now_ + d, asio::steady_timer{executor}, false});
    if (d <= Duration::zero()) {
        // Yield once so a zero sleep still lets other work run.
        waiter->timer.expires_after(Duration::zero());
        co_await waiter->timer.async_wait(asio::use_awaitable);
        co_return;
    }
    // This expiry is never reached in real time, so only a cancel ends the wait.
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    try {
        co_await waiter->timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        waiters_.remove(waiter);
        // Not due means the sleeping task itself was cancelled, and the error must reach its
        // caller.
        if (!waiter->due) {
            throw;
        }
        co_return;
    }
    waiters_.remove(waiter);
}

void ManualClock::advance(Duration d) {
    set(now_ + d);
}

void ManualClock::set(SystemTime t) {
    std::vector<std::shared_ptr<Waiter>> due;
    for (auto& waiter : waiters_) {
        if (waiter->deadline <= t && !waiter->due) {
            due.push_back(waiter);
        }
    }
    // Sleepers wake by deadline; the stable sort keeps equal deadlines in the order they went to
    // sleep.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    // Time moves before anyone is woken, so resumed code reads the new time.
    now_ = t;
    for (auto& waiter : due) {
        waiter->due = true;
        waiter->timer.cancel();
    }
}

// Stops at each deadline on the way, including those of sleeps begun during poll. From 0 to 10, a
// task sleeping 3 and then 4 wakes at 3 and 7.
void ManualClock::advance(Duration d, const std::function<void()>& poll) {
    const SystemTime target = now_ + d;
    poll();
    for (;;) {
        std::optional<SystemTime> next;
        for (auto& waiter : waiters_) {
            if (!waiter->due && waiter->deadline <= target && (!next || waiter->deadline < *next)) {
                next = waiter->deadline;
            }
        }
        if (!next) {
            break;
        }
        set(std::max(*next, now_));
        poll();
    }
    set(target);
    poll();
}

// Woken waiters may still be listed until they resume, so they are left out.
std::size_t ManualClock::sleepers() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->due; }));
}

}  // namespace quorvane
