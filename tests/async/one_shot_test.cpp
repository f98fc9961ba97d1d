/*
 * Drives an event that fires once, and the task wrapper built on it, through every order of
 * firing, waiting, cancelling and destroying that matters, with no threads and no real time. The
 * tests spawn coroutines on an io_context of their own, which note in a local record how they
 * ended. The coroutines run only inside io.poll(), so whatever a test does between two polls is
 * settled before a waiter resumes. The tests use this to fix the order of two events exactly, and
 * a manual clock stands in for delays.
 */
#include "core/async/one_shot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/async/clock.hpp"
#include "core/async/started.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// How one wait ended, as the test sees it.
enum class Outcome { waiting, ended, aborted };

// The signal is tied to the running coroutine through its slot, so a waiter has to stay where it
// is until its wait has ended.
struct Waiter {
    Outcome outcome = Outcome::waiting;
    asio::cancellation_signal signal;
};

// Starts a wait for `event` (which must outlive its start) that records its end in `waiter`.
void startWait(asio::io_context& io, const OneShot& event, Waiter& waiter) {
    // The detached token drops whatever escapes the coroutine, so an exception of another type
    // would show up as an outcome still at waiting.
    asio::co_spawn(
        io,
        [&event, &waiter]() -> Task<void> {
            try {
                co_await event.wait();
                waiter.outcome = Outcome::ended;
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                waiter.outcome = Outcome::aborted;
            }
        },
        asio::bind_cancellation_slot(waiter.signal.slot(), asio::detached));
}

TEST(OneShot, AWaitAfterTheFireEndsAtOnce) {
    asio::io_context io;
    OneShot event{io.get_executor()};
    event.fire();
    Waiter waiter;
    startWait(io, event, waiter);
    io.poll();
    EXPECT_EQ(waiter.outcome, Outcome::ended);
    EXPECT_TRUE(event.fired());
}

TEST(OneShot, EveryWaiterWaitsForTheFireAndEndsWithIt) {
    asio::io_context io;
    OneShot event{io.get_executor()};
    Waiter first;
    Waiter second;
    startWait(io, event, first);
    startWait(io, event, second);
    // This poll brings both coroutines to the point where they are suspended, so the fire below
    // meets real waiters.
    io.poll();
    EXPECT_EQ(first.outcome, Outcome::waiting);
    EXPECT_EQ(second.outcome, Outcome::waiting);
    EXPECT_FALSE(event.fired());

    event.fire();
    event.fire();  // a second fire changes nothing
    io.poll();
    EXPECT_EQ(first.outcome, Outcome::ended);
    EXPECT_EQ(second.outcome, Outcome::ended);
}

TEST(OneShot, ACancelledWaitThrowsAndLeavesTheEventForOthers) {
    asio::io_context io;
    OneShot event{io.get_executor()};
    Waiter cancelled;
    Waiter other;
    startWait(io, event, cancelled);
    startWait(io, event, other);
    io.poll();

    // A spawned coroutine reacts only to terminal cancellation unless it asks for more, so a
    // weaker type would leave the wait untouched.
    cancelled.signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelled.outcome, Outcome::aborted);
    EXPECT_EQ(other.outcome, Outcome::waiting);
    EXPECT_FALSE(event.fired());

    // The later wait is spawned before the fire but takes its first step in the poll after it, so
    // it finds the event already fired.
    Waiter later;
    startWait(io, event, later);
    event.fire();
    io.poll();
    EXPECT_EQ(other.outcome, Outcome::ended);
    EXPECT_EQ(later.outcome, Outcome::ended);
}

// The fire came first, whatever the order in which the waiter then learns
// of both: the wait has what it waited for.
TEST(OneShot, AFireBeforeTheWaiterResumesWinsOverItsCancel) {
    asio::io_context io;
    OneShot event{io.get_executor()};
    Waiter waiter;
    startWait(io, event, waiter);
    io.poll();
    event.fire();
    // No poll between the fire and the cancel: the waiter has both before it when it resumes.
    waiter.signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(waiter.outcome, Outcome::ended);
}

TEST(OneShot, DestroyingTheEventEndsItsWaitsWithAnError) {
    asio::io_context io;
    auto event = std::make_unique<OneShot>(io.get_executor());
    Waiter waiter;
    startWait(io, *event, waiter);
    io.poll();
    // The waiter resumes in the poll below, when the event object is already gone, so ending a
    // wait must not need it.
    event.reset();
    io.poll();
    EXPECT_EQ(waiter.outcome, Outcome::aborted);
}

TEST(OneShot, DestroyingAFiredEventLeavesItsWaitsEnded) {
    asio::io_context io;
    auto event = std::make_unique<OneShot>(io.get_executor());
    Waiter waiter;
    startWait(io, *event, waiter);
    io.poll();
    event->fire();
    // Destroyed before the waiter could resume. The error for unfired events must not replace the
    // end it already has.
    event.reset();
    io.poll();
    EXPECT_EQ(waiter.outcome, Outcome::ended);
}

// `Started` is built on the event: its outcome, and a cancel of whoever
// awaits it, which reaches the task and waits for it.
TEST(Started, HandsOverTheValueOrTheErrorOfItsTask) {
    asio::io_context io;
    ManualClock clock;
    std::optional<int> value;
    bool threw = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            const auto executor = co_await asio::this_coro::executor;
            Started<int> answer{executor, [&]() -> Task<int> {
                                    co_await clock.sleep(1s);
                                    co_return 42;
                                }()};
            Started<void> failing{executor, []() -> Task<void> {
                                      throw std::runtime_error{"refused"};
                                      // Never reached, but without it the lambda would be no
                                      // coroutine and would throw while it is being called, before
                                      // Started could hold the error.
                                      co_return;
                                  }()};
            value = co_await answer.result();
            try {
                co_await failing.result();
            } catch (const std::runtime_error&) {
                threw = true;
            }
        },
        asio::detached);
    io.poll();
    // The manual clock has not moved, so the task is still asleep after any number of polls.
    EXPECT_FALSE(value);
    clock.advance(1s);
    io.poll();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(threw);
}

TEST(Started, ACancelledAwaitCancelsTheTaskAndWaitsForItsEnd) {
    asio::io_context io;
    ManualClock clock;
    bool taskCancelled = false;
    Waiter caller;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            Started<int> slow{co_await asio::this_coro::executor, [&]() -> Task<int> {
                                  try {
                                      co_await clock.sleep(1h);
                                  } catch (const boost::system::system_error&) {
                                      taskCancelled = true;
                                      // Thrown on so that the task itself ends with the error
                                      // instead of returning 1.
                                      throw;
                                  }
                                  co_return 1;
                              }()};
            try {
                (void)co_await slow.result();
                caller.outcome = Outcome::ended;
            } catch (const boost::system::system_error&) {
                // The caller may see the abort only after the task has ended, since the task uses
                // objects that belong to its caller.
                EXPECT_TRUE(slow.finished());
                caller.outcome = Outcome::aborted;
            }
        },
        asio::bind_cancellation_slot(caller.signal.slot(), asio::detached));
    io.poll();
    caller.signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(taskCancelled);
    EXPECT_EQ(caller.outcome, Outcome::aborted);
    // The cancelled sleep must also have left the clock's list.
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace quorvane
