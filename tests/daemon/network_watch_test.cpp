// The watches that tell the helper its network changed: route messages in a
// network namespace of the test's own, and logind's sleep signal from a
// stand-in on a private bus.

#include "helper/daemon/network_watch.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

TEST(RouteWatch, OnlyARealChangeOfTheDefaultRouteIsAMoveAndTheSameOneBackIsAReturn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root (a network namespace of its own)";
    }
    using Change = Controller::NetworkChange;
    // A thread of its own, so only it enters the new namespace.
    std::thread([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ip("link add qvw0 type veth peer name qvw1");
        ip("link set qvw1 up");
        ip("link set qvw0 up");
        ip("addr add 192.0.2.2/24 dev qvw0");
        ip("addr add 192.0.2.3/24 dev qvw0");
        ip("-6 addr add fd00::2/64 dev qvw0 nodad");
        // There before the watch: the dump makes it the route in use.
        ip("route add default via 192.0.2.1");
        asio::io_context io;
        std::vector<Change> changes;
        RouteWatch watch{io.get_executor(), [&](Change change) { changes.push_back(change); }};
        ASSERT_TRUE(watch.open());
        asio::co_spawn(io, watch.run(), asio::detached);
        io.poll();
        const auto next = [&](std::size_t count) {
            return runUntil(io, [&] { return changes.size() >= count; });
        };
        // A step ends with a marker, a move to another gateway, whose one
        // report shows that nothing before it counted.
        const auto marker = [&](const std::string& gateway) {
            const std::size_t before = changes.size();
            ip("route replace default via " + gateway);
            ASSERT_TRUE(next(before + 1));
            EXPECT_EQ(changes.size(), before + 1);
            EXPECT_EQ(changes.back(), Change::moved);
        };

        // The tunnel's own routes, an IPv6 default route (a router
        // advertisement's) and a second IPv4 one that is not used.
        ip("route add 0.0.0.0/1 via 192.0.2.1");
        ip("route add 128.0.0.0/1 via 192.0.2.1");
        ip("route add 198.51.100.7/32 via 192.0.2.1");
        ip("-6 route add default via fd00::1");
        ip("route add default via 192.0.2.7 metric 500");
        ip("route del default via 192.0.2.7 metric 500");
        ip("route replace default via 192.0.2.1");
        marker("192.0.2.9");
        EXPECT_EQ(changes.size(), 1U);

        // The same route deleted and added again: a return, not a move.
        ip("route del default via 192.0.2.9");
        ip("route add default via 192.0.2.9");
        ASSERT_TRUE(next(2));
        EXPECT_EQ(changes.back(), Change::returned);
        marker("192.0.2.1");
        EXPECT_EQ(changes.size(), 3U);

        // Another source, another interface: a move each.
        ip("route replace default via 192.0.2.1 src 192.0.2.3");
        ASSERT_TRUE(next(4));
        EXPECT_EQ(changes.back(), Change::moved);
        ip("link add qvw2 type veth peer name qvw3");
        ip("link set qvw2 up");
        ip("link set qvw3 up");
        ip("addr add 203.0.113.2/24 dev qvw2");
        ip("route replace default via 203.0.113.1 dev qvw2");
        ASSERT_TRUE(next(5));
        EXPECT_EQ(changes.back(), Change::moved);
        EXPECT_EQ(changes.size(), 5U);

        // The interface taken down drops its routes without a word; the
        // same route added once it is up again is a return.
        ip("link set qvw2 down");
        ip("link set qvw2 up");
        ip("route add default via 203.0.113.1 dev qvw2");
        ASSERT_TRUE(next(6));
        EXPECT_EQ(changes.back(), Change::returned);

        // Its carrier lost and back (the other end of the cable): the route
        // stays in the table, and leads out again.
        ip("link set qvw3 down");
        ip("link set qvw3 up");
        ASSERT_TRUE(next(7));
        EXPECT_EQ(changes.back(), Change::returned);
        marker("203.0.113.9");
        EXPECT_EQ(changes.size(), 8U);
        io.stop();
    }).join();
}

// A sleep watch on a private bus of the test's own, counting resumes.
class SleepWatchTest : public ::testing::Test {
protected:
    void start() {
        asio::co_spawn(io, watch.run(), asio::detached);
        io.poll();
    }

    // Says "resumed" as logind until the watch has heard `count` in all:
    // it may still be opening the bus again, after a pause of its own.
    bool heard(int count) {
        return runUntil(io, [&] {
            if (resumes < count) {
                testing::LogindStandIn logind{bus.address()};
                (void)logind.prepareForSleep(false);
                io.restart();
                io.run_for(100ms);
            }
            return resumes >= count;
        });
    }

    testing::PrivateBus bus;
    asio::io_context io;
    int resumes = 0;
    SleepWatch watch{io.get_executor(), [this] { ++resumes; }, bus.address()};
};

TEST_F(SleepWatchTest, AResumeIsReportedButGoingToSleepAndOtherSendersAreNot) {
    ASSERT_TRUE(watch.open());
    start();
    testing::LogindStandIn impostor{bus.address(), false};
    EXPECT_TRUE(impostor.prepareForSleep(false));
    testing::LogindStandIn logind{bus.address()};
    EXPECT_TRUE(logind.prepareForSleep(true));
    EXPECT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(runUntil(io, [&] { return resumes > 0; }));
    // The impostor's and the going-to-sleep signals came first: had either
    // counted, the count would be past one now.
    EXPECT_EQ(resumes, 1);
    io.stop();
}

// The system bus restarted (an upgrade of the bus daemon, say) drops every
// connection: the watch opens its own again and hears the next resume.
TEST_F(SleepWatchTest, OpensTheBusAgainAfterItRestartedAndHearsTheNextResume) {
    ASSERT_TRUE(watch.open());
    start();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        bus.restart();
        ASSERT_TRUE(heard(restart));
        EXPECT_EQ(resumes, restart);
    }
    io.stop();
}

// The bus not up yet when the helper starts (early at boot).
TEST_F(SleepWatchTest, ABusThatIsNotThereAtFirstIsOpenedOnceItIs) {
    bus.stop();
    EXPECT_FALSE(watch.open());
    start();
    io.restart();
    io.run_for(700ms);  // past the first pause: the watch tried again and waits longer
    bus.start();
    ASSERT_TRUE(heard(1));
    EXPECT_EQ(resumes, 1);
    io.stop();
}

}  // namespace
}  // namespace quorvane::helper
