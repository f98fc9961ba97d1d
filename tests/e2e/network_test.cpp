// The tunnel under a changing network, end to end: the installed helper on
// the lab's private machine, its route watch on the client's real routes,
// its sleep watch on a private system bus with a stand-in logind (which the
// test restarts), and real gateways. One lab for every step; each step
// prints its figure.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/process.hpp"
#include "tests/dns/support.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* secondRouter = "10.77.0.254";
constexpr const char* ams = "ams-1";  // the lab's UDP gateway
constexpr const char* amsTunnelHost = "10.8.1.1";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class Network : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = labUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab_ = std::make_unique<Lab>(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, {"--release-ms", "300"}, 4242, true});
        lab_->startSandbox();
        lab_->install();
        // The helper's events in its log: what it decided, for the steps
        // that count its tries and for the log of a failure.
        std::ofstream{"/etc/quorvane/quorvane.conf", std::ios::app} << "journal = on\n";
        bus_ = std::make_unique<testing::PrivateBus>();
        lab_->startHelper({"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
        ASSERT_EQ(lab_->ownerCommand({"activate", "--name", "Lab computer"},
                                     lab_->activationCodes().front() + "\n")
                      .status,
                  0);
        // A second router on the client's link, for a default route that
        // really changes.
        run({"/usr/sbin/ip", "addr", "add", std::string(secondRouter) + "/24", "dev", hubLink()});
    }

    void TearDown() override {
        if (!lab_) {
            return;
        }
        if (HasFailure()) {
            std::cerr << "--- helper log\n" << readOrEmpty(lab_->helperLog()) << "---\n";
        }
        if (lab_->helperRunning()) {
            lab_->ownerCommand({"restore-network"});
            lab_->stopHelper(SIGTERM);
        }
        lab_.reset();
        bus_.reset();
    }

    std::string hubLink() const { return lab_->prefix() + "ch"; }
    std::string clientLink() const { return lab_->prefix() + "cn"; }

    void client(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/usr/sbin/ip"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = lab_->inClient(argv);
        ASSERT_EQ(result.status, 0) << result.output;
    }

    json status() { return ownerStatus(*lab_); }

    json waitFor(const std::function<bool(const json&)>& ok, std::chrono::seconds timeout,
                 const std::string& what) {
        return pollUntil([this] { return status(); }, ok, timeout, what);
    }

    // Until the tunnel is up again after `before` (its connectedAt moved),
    // and traffic flows through it; returns how long that took from `from`.
    double backUp(const json& before, Clock::time_point from, const std::string& what) {
        waitFor(
            [&](const json& s) {
                return s.value("state", "") == "connected" &&
                       s.value("connectedAt", json{}) != before.value("connectedAt", json{});
            },
            90s, what);
        while (Clock::now() - from < 90s) {
            try {
                if (lab_->fetch(amsTunnelHost, 80, "/", 1s).find("client 10.8.") !=
                    std::string::npos) {
                    return seconds(Clock::now() - from);
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no traffic through the tunnel after " << what;
        return -1;
    }

    // How often the helper's log says `text`.
    long logged(const std::string& text) {
        const std::string log = readOrEmpty(lab_->helperLog());
        long count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    bool tableLoaded() {
        return lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status == 0;
    }

    std::unique_ptr<Lab> lab_;
    std::unique_ptr<testing::PrivateBus> bus_;
};

TEST_F(Network,
       TheTunnelFollowsTheNetworkComesBackAfterAnOutageAndAGoneGatewayIsGivenUpAndFoundAgain) {
    ASSERT_EQ(lab_->ownerCommand({"connect", ams}).status, 0);
    json up = waitFor([](const json& s) { return s.value("state", "") == "connected"; }, 40s,
                      "connected");
    const auto tunnels = lab_->clientOpenvpn();
    ASSERT_EQ(tunnels.size(), 1U);

    // The same default route deleted and added again: the tunnel stays as
    // it is (two ticks are enough for the helper to have acted).
    client({"route", "del", "default"});
    client({"route", "add", "default", "via", Lab::apiAddress});
    std::this_thread::sleep_for(5s);
    const json same = status();
    EXPECT_EQ(same.value("state", ""), "connected");
    EXPECT_EQ(same.value("connectedAt", json{}), up.value("connectedAt", json{}));
    EXPECT_EQ(lab_->clientOpenvpn(), tunnels);
    std::cout << "[network] the same default route deleted and re-added: "
              << (lab_->clientOpenvpn() == tunnels ? 0 : 1) << " tunnel restarts\n";

    // Another router: the tunnel is brought up anew at once.
    auto from = Clock::now();
    client({"route", "replace", "default", "via", secondRouter});
    std::cout << "[network] traffic through the tunnel after the default route moved: "
              << backUp(up, from, "the default route moved") << " s\n";
    up = status();

    // A wake from sleep, also after the system bus restarted.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        if (restart > 0) {
            bus_->restart();
        }
        from = Clock::now();
        // Said again until the helper's watch is on the new bus.
        waitFor(
            [&](const json& s) {
                if (s.value("connectedAt", json{}) != up.value("connectedAt", json{})) {
                    return true;
                }
                try {
                    (void)testing::LogindStandIn{bus_->address()}.prepareForSleep(false);
                } catch (const std::exception&) {
                }
                return false;
            },
            30s, "the tunnel brought up anew after the wake");
        std::cout << "[network] traffic through the tunnel after a wake from sleep"
                  << (restart > 0 ? " (the bus restarted)" : "") << ": "
                  << backUp(up, from, "the wake") << " s\n";
        up = status();
    }

    // An outage long enough to use every try: the link goes down and the
    // tunnel's process ends. The user still wants the tunnel, so the
    // block holds; the network back brings the tunnel back by itself.
    const long failedBefore = logged("reconnection ams-1 failed");
    client({"link", "set", clientLink(), "down"});
    for (const pid_t pid : lab_->clientOpenvpn()) {
        ::kill(pid, SIGKILL);
    }
    const auto outage = Clock::now();
    const auto deadline = outage + 90s;
    while (logged("reconnection ams-1 failed") < failedBefore + 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(logged("reconnection ams-1 failed"), failedBefore + 3);
    std::this_thread::sleep_for(10s);  // past the time a fourth try would have come
    const json gaveUp = status();
    EXPECT_EQ(gaveUp.value("state", ""), "disconnected");
    EXPECT_EQ(logged("reconnection ams-1 failed"), failedBefore + 3) << "three tries, no more";
    EXPECT_TRUE(tableLoaded()) << "the block holds while the tunnel is wanted";
    std::cout << "[network] every try used up after " << seconds(Clock::now() - outage)
              << " s of outage\n";

    from = Clock::now();
    client({"link", "set", clientLink(), "up"});
    client({"route", "add", "default", "via", secondRouter});
    std::cout << "[network] traffic through the tunnel after the network came back: "
              << backUp(up, from, "the network came back") << " s\n";

    // The UDP gateway goes away. Its runtime notices a dead peer only after
    // the gateway's ping-restart (30 s): a SIGUSR1 starts the same restart
    // now. The helper gives the runtime's own restart its time, then tries
    // three times and gives up with the reason, the block in force.
    ASSERT_EQ(lab_->control("POST", "/control/gateway", {{"nodeId", ams}, {"running", false}}),
              json::object());
    from = Clock::now();
    for (const pid_t pid : lab_->clientOpenvpn()) {
        ::kill(pid, SIGUSR1);
    }
    const json given = waitFor(
        [](const json& s) {
            return s.value("state", "") == "disconnected" &&
                   s.value("message", "") == "The gateway did not answer. Choose another location.";
        },
        120s, "given up with the reason");
    EXPECT_EQ(given.value("message", ""), "The gateway did not answer. Choose another location.");
    EXPECT_TRUE(tableLoaded());
    std::cout << "[network] a gone UDP gateway given up with its reason after "
              << seconds(Clock::now() - from) << " s\n";

    // Given up, the helper still looks for that gateway with the grant it
    // kept, asking the service nothing; the gateway back brings the tunnel
    // back by itself within a look or two.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(status().value("state", ""), "disconnected") << "a look leaves the state given up";
    const auto grants = [&] {
        long count = 0;
        for (const json& r : lab_->control("GET", "/control/requests").value("requests", json{})) {
            count += r.value("path", "") == "/api/client/connect" ? 1 : 0;
        }
        return count;
    };
    const long grantsBefore = grants();
    ASSERT_GT(grantsBefore, 0);
    ASSERT_EQ(lab_->control("POST", "/control/gateway", {{"nodeId", ams}, {"running", true}}),
              json::object());
    from = Clock::now();
    const json back = waitFor([](const json& s) { return s.value("state", "") == "connected"; },
                              60s, "the tunnel back once its gateway answers again");
    EXPECT_EQ(back.value("message", ""), "");
    EXPECT_EQ(grants(), grantsBefore) << "the kept grant, no new one";
    std::cout << "[network] the tunnel back after its gateway returned: "
              << seconds(Clock::now() - from) << " s\n";
    EXPECT_EQ(lab_->ownerCommand({"disconnect"}).status, 0);
    EXPECT_FALSE(tableLoaded());
}

}  // namespace
}  // namespace quorvane::sandbox
