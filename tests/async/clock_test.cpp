#include "core/async/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenTimeReachesThem) {
    asio::io_context io;
    ManualClock clock;
    std::vector<int> woke;
    for (int seconds : {3, 1, 2}) {
        asio::co_spawn(
            io,
            [&clock, &woke, seconds]() -> Task<void> {
                co_await clock.sleep(std::chrono::seconds{seconds});
                woke.push_back(seconds);
            },
            asio::detached);
    }
    io.poll();
    EXPECT_EQ(clock.sleepers(), 3u);
    clock.advance(1500ms);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{1}));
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

}  // namespace
}  // namespace quorvane
