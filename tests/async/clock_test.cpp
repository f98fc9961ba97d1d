/*
 * Drives the manual clock and the offload helper with coroutines that each test spawns on its own
 * io_context. In the clock tests time moves when the test calls advance, and a poll of the context
 * then lets the woken coroutines run, so no real time has to pass. The offload tests add a thread
 * pool and follow one piece of work from the coroutine to the pool and back, looking at its
 * thread, its exception and a cancel. Results come back through locals captured by reference, read
 * after the context has run.
 */
#include "core/async/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenTimeReachesThem) {
    asio::io_context io;
    ManualClock clock;
    std::vector<int> woke;
    // Spawned as 3, 1, 2, so the final 1, 2, 3 can come from the deadlines and not from the order
    // of starting.
    for (int seconds : {3, 1, 2}) {
        asio::co_spawn(
            io,
            [&clock, &woke, seconds]() -> Task<void> {
                co_await clock.sleep(std::chrono::seconds{seconds});
                woke.push_back(seconds);
            },
            asio::detached);
    }
    // Runs each coroutine up to its sleep, so that all three deadlines count from the clock's
    // starting time.
    io.poll();
    EXPECT_EQ(clock.sleepers(), 3u);
    clock.advance(1500ms);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{1}));
    // The clock now stands at 11.5 s, past both the 2 s and the 3 s deadline in one jump; they
    // must still wake in order.
    clock.advance(10s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SteppedAdvanceLetsALoopSeeEveryDeadline) {
    asio::io_context io;
    ManualClock clock;
    int ticks = 0;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (;;) {
                co_await clock.sleep(500ms);
                ++ticks;
            }
        },
        asio::detached);
    // Nothing was polled before, so the loop first sleeps inside the callback. Each wake sets a
    // deadline 500 ms on, and the callback has to run between steps for the next one to exist:
    // 0.5, 1, 1.5 and 2 s give four ticks, the last exactly at the end.
    clock.advance(2s, [&] { io.poll(); });
    EXPECT_EQ(ticks, 4);
}

TEST(ManualClock, CancellingTheCallerEndsTheSleepWithAnError) {
    asio::io_context io;
    ManualClock clock;
    asio::cancellation_signal signal;
    bool aborted = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            try {
                co_await clock.sleep(1h);
            } catch (const boost::system::system_error&) {
                aborted = true;
            }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // The sleep must be pending before the signal is emitted; the poll after it lets the coroutine
    // reach its catch.
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Offload, RunsOnThePoolAndResumesOnTheCallersThread) {
    asio::io_context io;
    asio::thread_pool pool{1};
    std::thread::id worker;
    std::thread::id resumed;
    int result = 0;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            result = co_await offload(pool.get_executor(), [&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            resumed = std::this_thread::get_id();
        },
        asio::detached);
    // Returns once the coroutine has ended, so the result and both thread ids are set before they
    // are compared.
    io.run();
    pool.join();
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST(Offload, RethrowsWhatTheWorkThrew) {
    asio::io_context io;
    asio::thread_pool pool{1};
    bool caught = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            try {
                co_await offload(pool.get_executor(),
                                 []() -> int { throw std::runtime_error{"x"}; });
            } catch (const std::runtime_error&) {
                caught = true;
            }
        },
        asio::detached);
    io.run();
    pool.join();
    EXPECT_TRUE(caught);
}

// A cancel of the caller is not handed to the pool: the work runs to its end
// and the caller gets its result. (Handed over, the cancel reached the
// work's own last step on the pool and was thrown out of the pool's thread.)
TEST(Offload, ACancelOfTheCallerStaysOffThePool) {
    asio::io_context io;
    // The work blocks one thread until it is released. With a single thread the post further down
    // could not run and the test would hang.
    asio::thread_pool pool{2};
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::cancellation_signal cancel;
    std::optional<int> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            // Named before the wait: GCC 12 destroys temporaries of a
            // co_await expression twice.
            auto work = [&started, released] {
                started.set_value();
                released.wait();
                return 7;
            };
            auto offloaded = offload(pool.get_executor(), std::move(work));
            result = co_await std::move(offloaded);
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
            error = e;
            done = true;
        }));
    io.poll();
    // Makes sure the work is already running on the pool when the cancel is emitted, not still
    // queued.
    started.get_future().wait();
    cancel.emit(asio::cancellation_type::terminal);
    // Whatever the cancel put on the pool runs on its free thread before this.
    std::promise<void> drained;
    asio::post(pool, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    release.set_value();
    io.run();
    pool.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(error);
    EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace quorvane
