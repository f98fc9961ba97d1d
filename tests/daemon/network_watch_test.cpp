// The watches that tell the helper its network changed: route messages in a
// network namespace of the test's own, and logind's sleep signal from a
// stand-in on a private bus.

#include "helper/daemon/network_watch.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;

// Runs `io` until `done()` holds, at most `limit` (a bound for a broken
// run, not a timing expectation).
bool runUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(20ms);
    }
    return done();
}

// `ip` inside the calling thread's network namespace (a child inherits it).
void ip(const std::string& arguments) {
    ASSERT_EQ(std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
}

TEST(RouteWatch, ANewDefaultRouteIsReportedAndOtherRoutesAreNot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root (a network namespace of its own)";
    }
    // A thread of its own, so only it enters the new namespace.
    std::thread([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ip("link add qvw0 type veth peer name qvw1");
        ip("link set qvw1 up");
        ip("link set qvw0 up");
        ip("addr add 192.0.2.2/24 dev qvw0");
        asio::io_context io;
        int changes = 0;
        RouteWatch watch{io.get_executor(), [&] { ++changes; }};
        ASSERT_TRUE(watch.open());
        asio::co_spawn(io, watch.run(), asio::detached);
        io.poll();

        // A tunnel's own routes: longer prefixes, never the default one.
        ip("route add 0.0.0.0/1 via 192.0.2.1");
        ip("route add 128.0.0.0/1 via 192.0.2.1");
        ip("route add 198.51.100.7/32 via 192.0.2.1");
        ip("route add default via 192.0.2.1");
        ASSERT_TRUE(runUntil(io, [&] { return changes > 0; }));
        EXPECT_EQ(changes, 1) << "only the default route counts";

        // Gone alone is nothing to connect through; back again counts.
        ip("route del default");
        ip("route add default via 192.0.2.1");
        ASSERT_TRUE(runUntil(io, [&] { return changes > 1; }));
        EXPECT_EQ(changes, 2);
        io.stop();
    }).join();
}

// Speaks for logind on a private bus.
class LogindStandIn {
public:
    explicit LogindStandIn(const std::string& address, bool ownName = true) {
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
        if (ownName) {
            EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
        }
    }
    ~LogindStandIn() { sd_bus_flush_close_unref(bus_); }
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    void prepareForSleep(bool sleeping) {
        EXPECT_GE(
            sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", static_cast<int>(sleeping)),
            0);
        sd_bus_flush(bus_);
    }

private:
    sd_bus* bus_ = nullptr;
};

TEST(SleepWatch, AResumeIsReportedButGoingToSleepAndOtherSendersAreNot) {
    testing::PrivateBus bus;
    asio::io_context io;
    int resumes = 0;
    SleepWatch watch{io.get_executor(), [&] { ++resumes; }, bus.address()};
    ASSERT_TRUE(watch.open());
    asio::co_spawn(io, watch.run(), asio::detached);
    io.poll();

    LogindStandIn impostor{bus.address(), false};
    impostor.prepareForSleep(false);
    LogindStandIn logind{bus.address()};
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(runUntil(io, [&] { return resumes > 0; }));
    // The impostor's and the going-to-sleep signals came first: had either
    // counted, the count would be past one now.
    EXPECT_EQ(resumes, 1);
    io.stop();
}

}  // namespace
}  // namespace quorvane::helper
