// The serving loop in this process: a real listener and a real SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/records/json.hpp"
#include "helper/daemon/daemon.hpp"
#include "helper/daemon/listener.hpp"
#include "tests/daemon/client.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;

// Each reply carries the name of the operation asked, so a test can tell from the answer that its
// request reached send(). The flags are atomic because serve() runs the controller on another
// thread while the test reads them.
struct Controller final : HelperProtocol {
    Task<Reply> send(Command command) override {
        Reply reply{.ok = true};
        reply.snapshot.message = command.operation;
        if (command.operation == "refresh") {
            // The first test sends nothing but "status", so finding this set shows that the
            // serving side asked for a refresh by itself.
            refreshed = true;
        }
        co_return reply;
    }
    std::atomic<bool> refreshed = false;
    std::atomic<int> ticks = 0;
    std::atomic<bool> shutDown = false;
};

TEST(Serve, AnswersUntilSIGTERMThenShutsTheControllerDownAndReturnsZero) {
    testing::TempDir dir;
    const auto socket = dir / "run" / "helper.sock";
    Controller controller;
    // This process is its own client, so installBin is the directory its own executable lies in.
    Listener listener{
        0,
        "ABCDE12345",
        controller,
        {.socket = socket,
         .installBin = std::filesystem::read_symlink("/proc/self/exe").parent_path()}};
    asio::io_context io;
    RealClock clock;
    // serve() blocks until it is told to stop, hence a thread of its own. The future is declared
    // after the listener, io and clock, so its destructor, which waits for the thread, runs before
    // those are gone.
    auto status = std::async(std::launch::async, [&] {
        return serve(io, listener,
                     ControllerHooks{controller,
                                     [&]() -> Task<void> {
                                         ++controller.ticks;
                                         co_return;
                                     },
                                     [&]() -> Task<void> {
                                         controller.shutDown = true;
                                         co_return;
                                     }},
                     clock);
    });
    std::optional<std::string> reply;
    // The other thread may not be listening yet, so the request is repeated until it gets an
    // answer, with up to 500 pauses of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !reply; ++i) {
        reply = testing::request(socket, encode(Command{.operation = "status"}));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode<Reply>(*reply).snapshot.message, "status");
    EXPECT_TRUE(controller.refreshed);

    ::kill(::getpid(), SIGINT);
    // The pause gives a wrongly handled SIGINT time to take effect; the zero wait below then
    // merely looks whether serve() has returned.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status.wait_for(0s), std::future_status::timeout) << "SIGINT changes nothing";
    EXPECT_FALSE(controller.shutDown);

    ::kill(::getpid(), SIGTERM);
    // get() would block without limit on a loop that never stops, so the test first insists on the
    // result being ready within 10 s.
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(controller.shutDown);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "an orderly stop removes the socket";
}

}  // namespace
}  // namespace quorvane::helper

namespace quorvane::helper {
namespace {

// An operation about the asking process learns it from the socket, never
// from the request: a pid the request names is not even read.
TEST(Serve, APeerOperationIsToldTheProcessTheSocketSaysAsked) {
    testing::TempDir dir;
    const auto socket = dir / "run" / "helper.sock";
    Controller controller;
    Listener listener{
        0,
        "ABCDE12345",
        controller,
        {.socket = socket,
         .installBin = std::filesystem::read_symlink("/proc/self/exe").parent_path()}};
    std::atomic<pid_t> askedBy = 0;
    // Starting values the checks cannot mistake for an answer: no process has pid 0 as its own,
    // and a uid left at 0 would look right when the test runs as root.
    std::atomic<uid_t> askedAs = 12345;
    // Registered before serve() starts. The route comes back as the message, which shows that the
    // request's other fields do reach the handler.
    listener.answerWithPeer("run", [&](Command command, PeerIds peer) -> Task<Reply> {
        askedBy = peer.pid;
        askedAs = peer.uid;
        Reply reply{.ok = true};
        reply.snapshot.message = command.route.value_or("");
        co_return reply;
    });
    asio::io_context io;
    RealClock clock;
    auto status = std::async(std::launch::async, [&] {
        return serve(io, listener,
                     ControllerHooks{controller, []() -> Task<void> { co_return; },
                                     []() -> Task<void> { co_return; }},
                     clock);
    });
    std::optional<std::string> reply;
    for (int i = 0; i < 500 && !reply; ++i) {
        // The request claims pid 1. Were that believed, askedBy would be 1 and not this process's
        // own pid.
        reply = testing::request(socket, R"({"operation":"run","route":"bypass","pid":1})");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode<Reply>(*reply).snapshot.message, "bypass");
    EXPECT_EQ(askedBy.load(), ::getpid());
    EXPECT_EQ(askedAs.load(), ::getuid());
    // Everything else still goes to the controller.
    reply = testing::request(socket, encode(Command{.operation = "status"}));
    ASSERT_TRUE(reply.has_value());
    // The peer handler would have answered with an empty message, as this request names no route;
    // "status" can only be the controller's echo.
    EXPECT_EQ(decode<Reply>(*reply).snapshot.message, "status");
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvane::helper
