// The kill switch end to end: the installed helper and quorvanectl on the
// lab's private machine, real gateways, and packets counted as they leave
// the client's outer interface after every filter. Probes keep sending
// IPv4, IPv6 and DNS (UDP and TCP) to the hub the whole time, as the owner
// and as root; the lab's counters tell what gets out in the clear: neither
// the tunnel itself, nor the account service, nor the helper's own marked
// traffic.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Shows that traffic stays inside the tunnel by counting what gets out. Threads in Probes join the
// client's network namespace and keep sending while the KillSwitch cases connect, switch, crash
// and disconnect the client. makeCounters loads an nft table that counts escaping packets by kind,
// and phase() turns its running totals into a figure for one step, with last_ holding the previous
// totals. The second case instead compares Machine snapshots taken before and after the helper is
// ended at a journal step.
constexpr const char* hub6 = "fd77::1";

class KillSwitch : public ::testing::Test {
protected:
    // A stopped tunnel's process ends, and its journal entry goes, a moment
    // after its routes and DNS are undone (its device goes with it).
    bool tunnelsEnded() {
        for (int i = 0; i < 100 && !lab_->clientOpenvpn().empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return lab_->clientOpenvpn().empty();
    }

    void SetUp() override {
        if (const std::string why = labUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab_ = installedLab(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, {"--release-ms", "300"}, 4242, true});
        addIPv6();
        lab_->startHelper();
        ASSERT_EQ(activateLab(*lab_), 0);
        last_ = lab_->outerCounts();
    }

    void TearDown() override {
        closeLab(lab_, HasFailure(), [this] { probes_.clear(); });
    }

    // The lab's link carries IPv4 only; the probes need an IPv6 path out.
    void addIPv6() {
        // The two ends of one link: the hub's is set up from the test's own namespace, the
        // client's from inside the client's.
        const std::string hubLink = lab_->prefix() + "ch";
        const std::string clientLink = lab_->prefix() + "cn";
        // nodad skips duplicate address detection, during which a new IPv6 address cannot yet be
        // used.
        run({"/usr/sbin/ip", "-6", "addr", "add", "fd77::1/64", "dev", hubLink, "nodad"});
        ASSERT_EQ(lab_->inClient({"/usr/sbin/ip", "-6", "addr", "add", "fd77::2/64", "dev",
                                  clientLink, "nodad"})
                      .status,
                  0);
        // Makes the hub the way out for all IPv6, as the user's router would be.
        ASSERT_EQ(
            lab_->inClient({"/usr/sbin/ip", "-6", "route", "add", "default", "via", hub6}).status,
            0);
    }

    // The packets counted in the clear since the last call, written to the
    // log as the figure for `phase`.
    OuterCounts phase(const std::string& name) {
        const OuterCounts now = lab_->outerCounts();
        const OuterCounts leaks = now - last_;
        last_ = now;
        std::cout << "[kill switch] outside the tunnel " << name << ": " << leaks.clear.total()
                  << " packets (" << leaks.describe() << ")\n";
        return leaks;
    }

    CommandResult command(const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        return lab_->ownerCommand(arguments, input);
    }

    json status() { return ownerStatus(*lab_); }

    json waitFor(const std::function<bool(const json&)>& ok, std::chrono::seconds timeout,
                 const std::string& what) {
        return pollUntil([this] { return status(); }, ok, timeout, what);
    }

    json waitForState(const std::string& state, std::chrono::seconds timeout = 40s) {
        return waitFor([&](const json& s) { return s.value("state", "") == state; }, timeout,
                       "state " + state);
    }

    void throughTheTunnel(const std::string& gateway) {
        std::string body;
        try {
            // fetch can throw when the page does not come. The error text then stands in for the
            // body, so the check below fails with the reason and the case goes on.
            body = lab_->fetch(gateway, 80, "/", 5s);
        } catch (const std::exception& e) {
            body = e.what();
        }
        // The prefix covers both gateways, 10.8.1 and 10.8.2.
        EXPECT_NE(body.find("client 10.8."), std::string::npos) << "through the tunnel: " << body;
    }

    // nft exits with 0 only when the table exists, so the status alone answers the question.
    bool tableLoaded() {
        return lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status == 0;
    }

    // A connect started without waiting; returns once the block is in
    // place, the first thing a connect does, so the phase starts there.
    void startConnect(const std::string& node) {
        lab_->ctlAsync({"connect", node}, lab_->directory() / ("ctl-connect-" + node + ".log"));
        // Up to 200 pauses of 25 ms, 5 seconds and the time of the nft calls; the ASSERT below
        // decides whether the block came.
        for (int i = 0; i < 200 && !tableLoaded(); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(tableLoaded());
    }

    // Datagrams, SYNs and lookups to the hub over both families, sent the
    // whole time by the owner and by root.
    void startProbes() {
        for (const uid_t uid : {lab_->options().owner, uid_t{0}}) {
            probes_.push_back(lab_->startProbes(uid, {Lab::apiAddress, hub6}));
        }
    }

    std::unique_ptr<Lab> lab_;
    std::vector<std::unique_ptr<ClientProbes>> probes_;
    OuterCounts last_;
};

TEST_F(KillSwitch, NothingLeavesOutsideTheTunnelWhileTheUserWantsItAndAllFlowsAfterDisconnect) {
    // The hub's addresses are private ones: with the LAN allowed, they
    // would rightly pass.
    ASSERT_EQ(command({"set", "allow-lan", "off"}).status, 0);
    startProbes();
    std::this_thread::sleep_for(1s);
    const OuterCounts before = phase("before connecting (probes check)");
    EXPECT_GT(before.clear.owner, 0);
    EXPECT_GT(before.clear.root, 0);
    EXPECT_GT(before.clearOtherIPv4, 0);
    EXPECT_GT(before.clearOtherIPv6, 0);
    EXPECT_GT(before.clearDnsUdp, 0);
    EXPECT_GT(before.clearDnsTcp, 0);

    startConnect("ams-1");
    phase("before the block was in place");
    waitForState("connected");
    EXPECT_EQ(phase("while connecting").clear.total(), 0);
    throughTheTunnel("10.8.1.1");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(phase("while connected").clear.total(), 0);

    ASSERT_EQ(command({"connect", "fra-1"}).status, 0);
    waitForState("connected");
    throughTheTunnel("10.8.2.1");
    EXPECT_EQ(phase("while switching").clear.total(), 0);

    // The old tunnel's process may still be ending beside the new one.
    auto tunnels = lab_->clientOpenvpn();
    for (int i = 0; i < 100 && tunnels.size() > 1; ++i) {
        std::this_thread::sleep_for(50ms);
        tunnels = lab_->clientOpenvpn();
    }
    ASSERT_EQ(tunnels.size(), 1U);
    ::kill(tunnels[0], SIGKILL);
    // The reconnection starts the moment the exit is seen: wait for the new
    // tunnel rather than for the short "disconnected" in between.
    waitFor(
        [&](const json& s) {
            const auto now = lab_->clientOpenvpn();
            return s.value("state", "") == "connected" && now.size() == 1 && now[0] != tunnels[0];
        },
        60s, "the reconnected tunnel");
    throughTheTunnel("10.8.2.1");
    EXPECT_EQ(
        phase("after the tunnel process was SIGKILLed and while it reconnected").clear.total(), 0);

    ASSERT_EQ(command({"disconnect"}).status, 0);
    EXPECT_FALSE(tableLoaded());
    std::this_thread::sleep_for(1s);
    const OuterCounts after = phase("after disconnect (must flow)");
    EXPECT_GT(after.clearOtherIPv4, 0);
    EXPECT_GT(after.clearOtherIPv6, 0);
    EXPECT_GT(after.clearDnsUdp, 0);
    EXPECT_GT(after.clearDnsTcp, 0);

    ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
    waitForState("connected");
    phase("between the disconnect and the next connect");
    lab_->stopHelper(SIGKILL);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(tableLoaded()) << "the block outlives the helper";
    EXPECT_EQ(phase("after the helper was SIGKILLed").clear.total(), 0);

    // The next start ends the orphan tunnel and, as the user still wants
    // the tunnel, reconnects by itself; the disconnect then puts DNS back
    // and, without lockdown, lifts the block.
    const auto orphan = lab_->clientOpenvpn();
    lab_->startHelper();
    waitFor(
        [&](const json& s) {
            const auto now = lab_->clientOpenvpn();
            return s.value("state", "") == "connected" && now.size() == 1 && now != orphan;
        },
        60s, "the tunnel brought back by the new helper");
    EXPECT_EQ(phase("after the helper started again, until reconnected").clear.total(), 0);
    ASSERT_EQ(command({"disconnect"}).status, 0);
    EXPECT_TRUE(tunnelsEnded());
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
    EXPECT_FALSE(fs::exists("/var/lib/quorvane/dns.json"));
    EXPECT_FALSE(fs::exists("/var/lib/quorvane/tunnel"));
    std::this_thread::sleep_for(1s);
    EXPECT_GT(phase("after the helper started again (must flow)").clear.total(), 0);
}

// The system as the user had it before connecting.
struct Machine {
    std::vector<pid_t> tunnels;
    bool tunnelDirectory = false;
    bool dnsRecord = false;
    std::string resolvConf;
    bool table = false;
    std::string journal;

    // Compares every member, so a new field joins the comparison by itself, but machine() in the
    // case below has to fill it.
    bool operator==(const Machine&) const = default;
};

// Lets a failed comparison print both machines. Only the number of tunnels is shown, while the
// comparison uses their pids.
std::ostream& operator<<(std::ostream& out, const Machine& m) {
    return out << "{tunnels " << m.tunnels.size() << ", directory " << m.tunnelDirectory
               << ", dns record " << m.dnsRecord << ", table " << m.table << ", resolv.conf "
               << m.resolvConf << ", journal " << m.journal << "}";
}

TEST_F(KillSwitch, AHelperKilledAtAnyJournalStepHealsWhenItStartsAgain) {
    const auto machine = [this] {
        const auto journal = readOrEmpty("/var/lib/quorvane/journal.json");
        return Machine{.tunnels = lab_->clientOpenvpn(),
                       .tunnelDirectory = fs::exists("/var/lib/quorvane/tunnel"),
                       .dnsRecord = fs::exists("/var/lib/quorvane/dns.json"),
                       .resolvConf = readOrEmpty("/etc/resolv.conf"),
                       .table = tableLoaded(),
                       .journal = journal.empty() ? "{}" : json::parse(journal)["changes"].dump()};
    };
    const Machine pristine = machine();
    ASSERT_EQ(pristine.resolvConf, labResolver);
    for (const std::string point :
         {"record-firewall", "record-tunnel-directory", "record-dns", "record-tunnel-spawn",
          "record-tunnel-process", "strike-tunnel-process", "strike-dns", "strike-tunnel-directory",
          "strike-firewall"}) {
        SCOPED_TRACE(point);
        lab_->stopHelper(SIGTERM);
        lab_->startHelper({"QUORVANE_FAULT_POINT=" + point});
        waitForState("disconnected");
        if (point.starts_with("record")) {
            command({"connect", "ams-1"});
        } else {
            ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
            command({"disconnect"});
        }
        for (int i = 0; i < 100 && lab_->helperRunning(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(lab_->helperRunning()) << "the fault point was not reached";
        lab_->startHelper();
        if (point.starts_with("record")) {
            // The connect was wanted: the new helper brings it back.
            waitForState("connected");
            command({"disconnect"});
        }
        waitForState("disconnected");
        EXPECT_TRUE(tunnelsEnded());
        // The reaper strikes the ended runtime's entry right after.
        for (int i = 0; i < 50 && machine() != pristine; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(machine(), pristine);
    }

    // Lockdown: the block holds while disconnected, across a crash, until
    // the way out is taken.
    ASSERT_EQ(command({"set", "block-when-disconnected", "on"}).status, 0);
    EXPECT_TRUE(tableLoaded());
    lab_->stopHelper(SIGKILL);
    lab_->startHelper();
    waitForState("disconnected");
    EXPECT_TRUE(tableLoaded()) << "lockdown is applied again at start-up";
    const auto restored = command({"restore-network"});
    EXPECT_EQ(restored.status, 0) << restored.output;
    EXPECT_FALSE(tableLoaded());

    // With the helper gone, the package's way: everything is lifted.
    ASSERT_EQ(command({"set", "block-when-disconnected", "on"}).status, 0);
    lab_->stopHelper(SIGKILL);
    const auto kept =
        lab_->inClient({"/opt/quorvane/libexec/quorvane-helper", "--restore-network"});
    EXPECT_EQ(kept.status, 0) << kept.output;
    EXPECT_TRUE(tableLoaded()) << "the unit's stop keeps lockdown";
    const auto all =
        lab_->inClient({"/opt/quorvane/libexec/quorvane-helper", "--restore-network", "--all"});
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(json::parse(readOrEmpty("/var/lib/quorvane/journal.json"))["changes"],
              json::object());

    // quorvanectl run by root with the helper gone runs the helper's
    // restoration itself.
    lab_->startHelper();
    ASSERT_EQ(command({"set", "block-when-disconnected", "on"}).status, 0);
    lab_->stopHelper(SIGKILL);
    ASSERT_TRUE(tableLoaded());
    const auto byRoot = lab_->ctl({"restore-network"}, 0);
    EXPECT_EQ(byRoot.status, 0) << byRoot.output;
    EXPECT_NE(byRoot.output.find("The network is restored"), std::string::npos) << byRoot.output;
    EXPECT_FALSE(tableLoaded());

    lab_->startHelper();
    ASSERT_EQ(command({"set", "block-when-disconnected", "off"}).status, 0);
}

}  // namespace
}  // namespace quorvane::sandbox
