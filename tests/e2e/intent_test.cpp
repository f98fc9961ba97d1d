// The user's wish outlives the helper, end to end: the installed helper on
// the lab's private machine, real gateways, real crashes (the journal's
// fault points, SIGKILL, a power cut) at each step of a connect, a switch
// and a disconnect, with and without lockdown. While the tunnel is wanted
// the block stays, through the unit's ExecStopPost too, and the helper that
// starts next reconnects by itself. Packets that leave the client's outer
// link other than to a gateway or the account service are counted for
// every scenario; the goal is none while the tunnel is wanted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/process.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const helperProgram = "/opt/quorvane/libexec/quorvane-helper";
const fs::path journalFile = "/var/lib/quorvane/journal.json";

// A program of the user's that keeps talking to the hub: a datagram and a
// connection attempt every 50 ms, from inside the client namespace.
class Chatter {
public:
    explicit Chatter(const std::string& netns)
        : thread_{[this, path = "/run/netns/" + netns] { talk(path); }} {}
    ~Chatter() {
        stop_ = true;
        thread_.join();
    }
    Chatter(const Chatter&) = delete;
    Chatter& operator=(const Chatter&) = delete;

private:
    void talk(const std::string& netns) {
        const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            return;
        }
        ::close(fd);
        sockaddr_in hub{};
        hub.sin_family = AF_INET;
        ::inet_pton(AF_INET, Lab::apiAddress, &hub.sin_addr);
        const auto* to = reinterpret_cast<const sockaddr*>(&hub);
        while (!stop_) {
            for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
                const int s = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                hub.sin_port = htons(type == SOCK_DGRAM ? 9 : 80);
                if (type == SOCK_DGRAM) {
                    (void)::sendto(s, "x", 1, 0, to, sizeof hub);
                } else {
                    (void)::connect(s, to, sizeof hub);
                }
                ::close(s);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Intent : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = labUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab_ = installedLab(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, {"--release-ms", "300"}, 4242, true});
        lab_->startHelper();
        ASSERT_EQ(activateLab(*lab_), 0);
        // The hub's addresses are private: with the LAN allowed they pass.
        ASSERT_EQ(command({"set", "allow-lan", "off"}).status, 0);
        nodes_ = status()["nodes"];
        watchOuterLink();
    }

    void TearDown() override {
        closeLab(lab_, HasFailure(), [this] { chatter_.reset(); });
    }

    // The user's chatter, counted from now by the lab's counters on the
    // outer link (after a boot they begin again).
    void watchOuterLink() {
        chatter_.reset();
        last_ = lab_->outerCounts();
        chatter_ = std::make_unique<Chatter>(lab_->clientNetns());
    }

    // The packets in the clear since the last call (neither the helper's
    // marked traffic nor the tunnel's nor the service's), reported with the
    // rest as the figures of `scenario`.
    long leaked(const std::string& scenario) {
        const auto now = lab_->outerCounts();
        const auto since = now - last_;
        last_ = now;
        std::cout << "[intent] outside the tunnel, " << scenario << ": " << since.clear.total()
                  << " packets in the clear (" << since.describe() << ")\n";
        return since.clear.total();
    }

    CommandResult command(const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        return lab_->ownerCommand(arguments, input);
    }

    json status() { return ownerStatus(*lab_); }
    // The grants the service handed out so far.
    long grants() {
        long count = 0;
        for (const json& r : lab_->control("GET", "/control/requests").value("requests", json{})) {
            count += r.value("path", "") == "/api/client/connect" ? 1 : 0;
        }
        return count;
    }

    json waitFor(const std::function<bool(const json&)>& ok, const std::string& what,
                 std::chrono::seconds timeout = 40s) {
        return pollUntil([this] { return status(); }, ok, timeout, what);
    }

    // Connected to `node` by a tunnel of the helper's: what a reconnection
    // by itself ends in.
    void waitConnectedTo(const std::string& node) {
        waitFor(
            [&](const json& s) {
                return s.value("state", "") == "connected" &&
                       s.value("selectedNodeId", "") == node && lab_->clientOpenvpn().size() == 1;
            },
            "connected to " + node);
    }

    bool tableLoaded() {
        return lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status == 0;
    }

    json wish() {
        const json journal = json::parse(readOrEmpty(journalFile), nullptr, false);
        return journal.is_object() ? journal.value("intent", json::object()) : json::object();
    }

    void waitHelperGone() {
        for (int i = 0; i < 100 && lab_->helperRunning(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(lab_->helperRunning()) << "the helper did not end";
    }

    // What the unit does after a helper's end: its ExecStopPost, then
    // RestartSec, then the helper again.
    // `blocked`: the block was in force when the helper ended (a connect
    // killed right after writing its first record had not loaded it yet:
    // ExecStopPost loads it then).
    void stopPostAndRestart(const std::string& scenario, bool wanted, bool blocked = true) {
        const auto post = lab_->inClient({helperProgram, "--restore-network"});
        EXPECT_EQ(post.status, 0) << post.output;
        if (wanted) {
            EXPECT_TRUE(tableLoaded()) << scenario << ": ExecStopPost keeps the block";
        }
        EXPECT_EQ(gatewayRoutes(), "") << scenario << ": no route of the tunnel's stays";
        std::this_thread::sleep_for(2s);
        const auto started = std::chrono::steady_clock::now();
        lab_->startHelper();
        if (wanted) {
            const long gone = leaked(scenario + ", helper gone");
            if (blocked) {
                EXPECT_EQ(gone, 0);
            }
            waitConnectedTo(wish().value("tunnel", ""));
            std::cout << "[intent] " << scenario << ": reconnected by itself "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count()
                      << " ms after the start\n";
            EXPECT_EQ(leaked(scenario + ", until reconnected"), 0);
        } else {
            waitFor([](const json& s) { return s.value("state", "") == "disconnected"; },
                    "disconnected");
            leaked(scenario + " (nothing wanted)");
        }
    }

    // The client's routes that name a gateway: the tunnel process's host
    // route while it runs.
    std::string gatewayRoutes() {
        std::string found;
        std::istringstream lines{lab_->inClient({"/usr/sbin/ip", "route", "show"}).output};
        std::string line;
        while (std::getline(lines, line)) {
            for (const auto& node : nodes_) {
                if (line.starts_with(node["address"].get<std::string>() + " ")) {
                    found += line + "\n";
                }
            }
        }
        return found;
    }

    void setLockdown(bool on) {
        ASSERT_EQ(command({"set", "block-when-disconnected", on ? "on" : "off"}).status, 0);
    }

    std::unique_ptr<Lab> lab_;
    std::unique_ptr<Chatter> chatter_;
    json nodes_;
    OuterCounts last_;
};

TEST_F(Intent, ACrashAtAnyStepKeepsTheBlockWhileTheTunnelIsWantedAndTheHelperReconnects) {
    for (const bool lockdown : {false, true}) {
        const std::string mode = lockdown ? "lockdown" : "no lockdown";
        SCOPED_TRACE(mode);
        setLockdown(lockdown);
        leaked(mode + ", before");

        // A connect, killed at each of its journal steps: the wish is on
        // disk with the first of them.
        for (const std::string point : {"record-firewall", "record-tunnel-directory", "record-dns",
                                        "record-tunnel-spawn", "record-tunnel-process"}) {
            SCOPED_TRACE(point);
            lab_->stopHelper(SIGTERM);
            try {
                lab_->startHelper({"QUORVANE_FAULT_POINT=" + point});
            } catch (const std::exception&) {
                // In lockdown start-up writes its held block first, and
                // meets the fault there: a crash at start-up, which keeps it.
                EXPECT_TRUE(tableLoaded());
                lab_->startHelper();
                continue;
            }
            waitFor([](const json& s) { return s.value("state", "") == "disconnected"; },
                    "disconnected");
            leaked(std::string{mode}.append(", before the connect killed at ").append(point));
            lab_->ctlAsync({"connect", "ams-1"}, lab_->directory() / ("connect-" + point));
            for (int i = 0; i < 400 && !(lockdown || tableLoaded()) && lab_->helperRunning(); ++i) {
                std::this_thread::sleep_for(5ms);
            }
            leaked(std::string{mode}.append(", the connect until its block, ").append(point));
            waitHelperGone();
            EXPECT_EQ(wish().value("tunnel", ""), "ams-1");
            const bool blocked = tableLoaded();
            EXPECT_TRUE(blocked || point == "record-firewall") << "killed after the load";
            stopPostAndRestart(std::string{mode}.append(", connect killed at ").append(point), true,
                               blocked);
            ASSERT_EQ(command({"disconnect"}).status, 0);
        }

        // A switch, its helper and tunnel SIGKILLed together as soon as the
        // new location is wanted.
        ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
        leaked(mode + ", before the switch");
        lab_->ctlAsync({"connect", "fra-1"}, lab_->directory() / "switch.log");
        for (int i = 0; i < 400 && wish().value("tunnel", "") != "fra-1"; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        for (const pid_t tunnel : lab_->clientOpenvpn()) {
            ::kill(tunnel, SIGKILL);
        }
        lab_->stopHelper(SIGKILL);
        std::cout << "[intent] routes after SIGKILL of helper and tunnel: "
                  << lab_->inClient({"/usr/sbin/ip", "route", "show"}).output;
        EXPECT_TRUE(tableLoaded());
        stopPostAndRestart(mode + ", switch killed", true);

        // A disconnect, killed at each of its steps: the user's wish is
        // already recorded, so nothing comes back.
        for (const std::string point : {"record-intent", "strike-tunnel-process", "strike-dns",
                                        "strike-tunnel-directory", "strike-firewall"}) {
            SCOPED_TRACE(point);
            if (lockdown && point == "strike-firewall") {
                continue;  // lockdown's disconnect keeps its block: no such step
            }
            lab_->stopHelper(SIGTERM);
            lab_->startHelper({"QUORVANE_FAULT_POINT=" + point});
            waitConnectedTo("fra-1");
            lab_->ctlAsync({"disconnect"}, lab_->directory() / ("disconnect-" + point));
            waitHelperGone();
            EXPECT_FALSE(wish().contains("tunnel"));
            stopPostAndRestart(std::string{mode}.append(", disconnect killed at ").append(point),
                               false);
            EXPECT_TRUE(lab_->clientOpenvpn().empty());
            EXPECT_EQ(tableLoaded(), lockdown);
            EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
            ASSERT_EQ(command({"connect", "fra-1"}).status, 0);
        }
        ASSERT_EQ(command({"disconnect"}).status, 0);
    }
    setLockdown(false);
    EXPECT_FALSE(tableLoaded());
}

// The service manager's stop of a helper whose user wants the tunnel keeps
// the block; the way out and the package's removal lift it.
TEST_F(Intent, AStopKeepsTheWishAndTheBlockUntilTheWayOut) {
    ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
    leaked("before the stop");
    EXPECT_EQ(lab_->stopHelper(SIGTERM), 0);
    EXPECT_TRUE(lab_->clientOpenvpn().empty()) << "the tunnel goes down in order";
    EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
    stopPostAndRestart("a stop by the service manager", true);

    // The helper and its tunnel process SIGKILLed together: the process's
    // host route to its gateway stays until ExecStopPost takes it away.
    for (const pid_t tunnel : lab_->clientOpenvpn()) {
        ::kill(tunnel, SIGKILL);
    }
    lab_->stopHelper(SIGKILL);
    EXPECT_NE(gatewayRoutes(), "") << "the route a SIGKILL leaves";
    stopPostAndRestart("the helper and its tunnel SIGKILLed together", true);

    lab_->stopHelper(SIGKILL);
    const auto all = lab_->inClient({helperProgram, "--restore-network", "--all"});
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_FALSE(tableLoaded());
    EXPECT_TRUE(lab_->clientOpenvpn().empty());
    EXPECT_EQ(wish(), json::object());
    lab_->startHelper();
    waitFor([](const json& s) { return s.value("state", "") == "disconnected"; }, "disconnected");
}

// A power cut in lockdown with the tunnel wanted: the block is loaded before
// the client's network is up, and the helper reconnects by itself.
TEST_F(Intent, AfterAPowerCutInLockdownTheBlockComesFirstAndTheHelperReconnects) {
    setLockdown(true);
    ASSERT_EQ(command({"connect", "fra-1"}).status, 0);
    bool blockedEarly = false;
    lab_->rebootClient([&] {
        const auto boot = lab_->inClient({helperProgram, "--boot-block"});
        EXPECT_EQ(boot.status, 0) << boot.output;
        blockedEarly = tableLoaded();
    });
    EXPECT_TRUE(blockedEarly) << "blocked before the network came up";
    watchOuterLink();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(leaked("after the boot, before the helper"), 0);
    const long grantsBefore = grants();
    ASSERT_GT(grantsBefore, 0) << "the connect before the power cut";
    const auto started = std::chrono::steady_clock::now();
    lab_->startHelper();
    waitConnectedTo("fra-1");
    // The grant the helper kept brings the tunnel back: a fleet that lost
    // its power together asks the service for no new grants.
    EXPECT_EQ(grants(), grantsBefore);
    EXPECT_FALSE(status().value("nodes", json::array()).empty()) << "the kept locations";
    std::cout << "[intent] after the boot: reconnected by itself "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the start\n";
    EXPECT_EQ(leaked("after the boot, until reconnected"), 0);

    // Lockdown alone, nothing wanted: blocked at boot, and the helper keeps it.
    ASSERT_EQ(command({"disconnect"}).status, 0);
    lab_->rebootClient([&] {
        EXPECT_EQ(lab_->inClient({helperProgram, "--boot-block"}).status, 0);
    });
    EXPECT_TRUE(tableLoaded());
    lab_->startHelper();
    waitFor([](const json& s) { return s.value("state", "") == "disconnected"; }, "disconnected");
    EXPECT_TRUE(tableLoaded());
    setLockdown(false);
    EXPECT_FALSE(tableLoaded());

    // Nothing wanted at all: the boot loads nothing.
    lab_->rebootClient([&] {
        EXPECT_EQ(lab_->inClient({helperProgram, "--boot-block"}).status, 0);
    });
    EXPECT_FALSE(tableLoaded());
    lab_->startHelper();
}

// With connect at start on, a helper that starts with nothing wanted
// connects to the last location by itself; with it off it stays down.
TEST_F(Intent, ConnectAtStartBringsTheLastLocationUpWhenTheHelperStarts) {
    ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
    ASSERT_EQ(command({"disconnect"}).status, 0);
    EXPECT_FALSE(wish().contains("tunnel"));

    ASSERT_EQ(command({"set", "connect-at-start", "on"}).status, 0);
    EXPECT_EQ(status()["preferences"].value("connectAtStart", false), true);
    EXPECT_EQ(lab_->stopHelper(SIGTERM), 0);
    const auto started = std::chrono::steady_clock::now();
    lab_->startHelper();
    waitConnectedTo("ams-1");
    std::cout << "[intent] connect at start: connected "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the start\n";
    EXPECT_EQ(wish().value("tunnel", ""), "ams-1");

    ASSERT_EQ(command({"disconnect"}).status, 0);
    ASSERT_EQ(command({"set", "connect-at-start", "off"}).status, 0);
    EXPECT_EQ(lab_->stopHelper(SIGTERM), 0);
    lab_->startHelper();
    waitFor([](const json& s) { return s.value("state", "") == "disconnected"; }, "disconnected");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(status().value("state", ""), "disconnected");
    EXPECT_TRUE(lab_->clientOpenvpn().empty());
}

}  // namespace
}  // namespace quorvane::sandbox
