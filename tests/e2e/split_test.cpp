// Split tunnelling end to end: the installed helper and quorvanectl on the
// lab's machine, real gateways, and real cgroups: a cgroup v2 hierarchy
// mounted in the lab's mount namespace, with the owner's session tree made
// below a directory of the test's own, where processes the test starts sit
// in scopes named as a desktop session names them. For each case the
// packets a process sends are counted apart on the outer link and in the
// tunnel, by the cgroup of their socket, after every filter.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/firewall.hpp"
#include "sandbox/lab.hpp"
#include "sandbox/process.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Reached only through the default route: the tunnel's when the packet is
// the tunnel's, the outer link's when it goes outside.
constexpr const char* farAway = "203.0.113.99";
constexpr int datagrams = 5;

struct Counted {
    long outside = 0;
    long tunnel = 0;
};

class Split : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = labUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab_ = installedLab(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, {"--release-ms", "300"}, 4242, true});
        // The lab's mount namespace gets a cgroup v2 hierarchy where a
        // user's machine has it; the test's tree in it is removed at the end.
        ASSERT_EQ(::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0)
            << std::strerror(errno);
        mounted_ = true;
        root_ = fs::path{"/sys/fs/cgroup"} / ("quorvane-lab-" + std::to_string(::getpid()));
        fs::create_directories(helper::ownerTree(root_, owner()) / "app.slice");
        std::ofstream conf{"/etc/quorvane/quorvane.conf", std::ios::app};
        conf << "cgroup-root = " << root_.string() << "\n";
        conf.close();
        lab_->startHelper();
        ASSERT_EQ(activateLab(*lab_), 0);
    }

    void TearDown() override {
        closeLab(lab_, HasFailure(), [] {});
        if (!root_.empty()) {
            removeTree(root_);
        }
        if (mounted_) {
            ::umount2("/sys/fs/cgroup", MNT_DETACH);
        }
    }

    static uid_t owner() { return 4242; }

    // Deepest first: a cgroup goes once its children have; the processes
    // the test started in them have ended by now.
    static void removeTree(const fs::path& top) {
        std::vector<fs::path> directories;
        std::error_code error;
        for (fs::recursive_directory_iterator it{top, error}, end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory()) {
                directories.push_back(it->path());
            }
        }
        directories.push_back(top);
        std::sort(directories.rbegin(), directories.rend());
        // A process that has just ended may still count in its cgroup for
        // a moment.
        for (int round = 0; round < 100 && !directories.empty(); ++round) {
            std::erase_if(directories, [](const fs::path& directory) {
                return ::rmdir(directory.c_str()) == 0 || errno == ENOENT;
            });
            if (!directories.empty()) {
                std::this_thread::sleep_for(20ms);
            }
        }
        EXPECT_TRUE(directories.empty()) << "a cgroup of the test is left: " << directories.front();
    }

    fs::path scope(const std::string& unit) {
        const auto path = helper::ownerTree(root_, owner()) / "app.slice" / unit;
        fs::create_directories(path);
        return path;
    }

    static std::string relative(const fs::path& cgroup) {
        return cgroup.lexically_relative("/sys/fs/cgroup").string();
    }

    CommandResult command(const std::vector<std::string>& arguments) {
        return lab_->ownerCommand(arguments);
    }

    json waitForState(const std::string& state, std::chrono::seconds timeout = 60s) {
        return pollUntil([this] { return ownerStatus(*lab_); },
                         [&](const json& s) { return s.value("state", "") == state; }, timeout,
                         "state " + state);
    }

    std::string markedSet() {
        return lab_->inClient({"/usr/sbin/nft", "list", "set", "inet", "quorvane", "splitApps"})
            .output;
    }

    // Waits until the helper's set names `cgroup` (or no longer does).
    bool waitForSet(const fs::path& cgroup, bool present) {
        for (int i = 0; i < 200; ++i) {
            if ((markedSet().find(relative(cgroup)) != std::string::npos) == present) {
                return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "the set " << (present ? "lacks " : "still has ") << relative(cgroup)
                      << ":\n"
                      << markedSet();
        return false;
    }

    // `datagrams` datagrams from a process the test starts in `cgroup` as
    // `uid` (none: in no scope at all), counted by the cgroup of their
    // socket on the outer link and on any tunnel interface.
    Counted measure(const std::string& name, const fs::path& cgroup, uid_t uid,
                    std::optional<std::uint32_t> mark = std::nullopt) {
        const std::string path = relative(cgroup);
        const auto level = std::to_string(std::count(path.begin(), path.end(), '/') + 1);
        const std::string match =
            "socket cgroupv2 level " + level + " \"" + relative(cgroup) + "\"";
        // A socket's cgroup can only be told in the output hook, and the
        // interface a packet leaves by only after routing: tagged in one,
        // counted in the other.
        const std::string table =
            "table inet splitcount {\n counter outside { }\n counter tunnel { }\n"
            " chain tag {\n  type filter hook output priority 300; policy accept;\n  " +
            match +
            " meta priority set 5157:1\n }\n"
            " chain post {\n  type filter hook postrouting priority 300; policy accept;\n"
            "  meta priority 5157:1 oifname \"" +
            lab_->prefix() +
            "cn\" counter name outside\n"
            "  meta priority 5157:1 oifname \"tun*\" counter name tunnel\n }\n}\n";
        const auto file = lab_->directory() / "splitcount.nft";
        std::ofstream{file} << table;
        const auto loaded = lab_->inClient({"/usr/sbin/nft", "-f", file.string()});
        EXPECT_EQ(loaded.status, 0) << loaded.output << table;

        std::string sender = (releaseBuild() / "sandbox" / "quorvane-sandbox").string() +
                             " --send udp " + farAway + " 9 " + std::to_string(datagrams);
        if (mark) {
            sender += " " + std::to_string(*mark);
        }
        const std::string drop = uid == 0
                                     ? ""
                                     : "/usr/bin/setpriv --reuid=" + std::to_string(uid) +
                                           " --regid=" + std::to_string(uid) + " --clear-groups ";
        const auto sent = lab_->inClient(
            {"/bin/sh", "-c",
             "echo $$ > " + (cgroup / "cgroup.procs").string() + " && exec " + drop + sender});
        const auto listed = lab_->inClient(
            {"/usr/sbin/nft", "-j", "list", "counters", "table", "inet", "splitcount"});
        (void)lab_->inClient({"/usr/sbin/nft", "delete", "table", "inet", "splitcount"});
        Counted counted;
        const auto parsed = json::parse(listed.output, nullptr, false);
        const auto items =
            parsed.is_object() ? parsed.value("nftables", json::array()) : json::array();
        for (const auto& item : items) {
            if (item.contains("counter")) {
                const auto& counter = item["counter"];
                (counter.value("name", "") == "outside" ? counted.outside : counted.tunnel) =
                    counter.value("packets", 0L);
            }
        }
        std::cout << "[split] " << name << ": outside the tunnel " << counted.outside
                  << ", in the tunnel " << counted.tunnel << " (" << sent.output.substr(0, 40)
                  << ")\n";
        return counted;
    }

    // Which of the lab's name servers a lookup by a process in `cgroup`
    // reached: "lan" (the system's resolver), "internet" (the tunnel's
    // resolvers' addresses, outside the tunnel), or a gateway's node id
    // (through the tunnel); every one that answered, comma-separated.
    std::string lookupFrom(const std::string& name, const fs::path& cgroup) {
        const std::string host = name + "." + Lab::domain;
        const std::string drop = "/usr/bin/setpriv --reuid=" + std::to_string(owner()) +
                                 " --regid=" + std::to_string(owner()) + " --clear-groups ";
        (void)lab_->inClient({"/bin/sh", "-c",
                              "echo $$ > " + (cgroup / "cgroup.procs").string() + " && exec " +
                                  drop +
                                  (releaseBuild() / "sandbox" / "quorvane-sandbox").string() +
                                  " --resolve " + host});
        std::string servers;
        for (const auto& query : lab_->dnsQueries()) {
            if (query.name == host && servers.find(query.server) == std::string::npos) {
                servers += (servers.empty() ? "" : ",") + query.server;
            }
        }
        std::cout << "[split] lookup of " << host << " answered by: " << servers << "\n";
        return servers;
    }

    void killTunnel() {
        const auto tunnels = lab_->clientOpenvpn();
        ASSERT_EQ(tunnels.size(), 1U);
        ::kill(tunnels[0], SIGKILL);
        for (int i = 0; i < 200 && !lab_->clientOpenvpn().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    std::unique_ptr<Lab> lab_;
    bool mounted_ = false;
    fs::path root_;
};

TEST_F(Split, BothModesSendEachAppItsWayAndTheBlockHoldsForTheTunnelledOnes) {
    const auto chosen = scope("app-gnome-org.example.Chosen-1001.scope");
    const auto other = scope("app-gnome-org.example.Other-1002.scope");
    const auto flatpak = scope("app-flatpak-org.example.Packaged-1003.scope");
    const auto unscoped = root_ / "system.slice";
    fs::create_directories(unscoped);
    ASSERT_EQ(command({"split", "add", "org.example.Chosen", "org.example.Packaged"}).status, 0);
    ASSERT_EQ(command({"split", "mode", "exclude"}).status, 0);
    ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
    waitForState("connected");
    ASSERT_TRUE(waitForSet(chosen, true));

    // Exclude mode.
    auto c = measure("exclude, bypassing app", chosen, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);
    c = measure("exclude, Flatpak-named bypassing app", flatpak, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);
    c = measure("exclude, tunnelled app", other, owner());
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(c.tunnel, datagrams);
    // The mark it set is cleared, and its first route was the bypass's own:
    // its packets are dropped, never sent outside.
    c = measure("exclude, root outside any scope setting the mark itself", unscoped, 0,
                helper::splitTrafficMark);
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(lookupFrom("bypass-lookup", chosen), "lan") << "the system's resolver";
    EXPECT_EQ(lookupFrom("tunnel-lookup", other), "ams-1") << "the tunnel's, through it";
    const auto later = scope("app-kde-org.example.Chosen-5f3a.scope");
    ASSERT_TRUE(waitForSet(later, true));
    c = measure("exclude, bypassing app started after the rules were loaded", later, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);

    // The tunnel dies and comes back: meanwhile only the bypassing app gets out.
    killTunnel();
    c = measure("exclude, tunnelled app while the tunnel restarts", other, owner());
    EXPECT_EQ(c.outside, 0);
    c = measure("exclude, bypassing app while the tunnel restarts", chosen, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);
    waitForState("connected");

    // Include mode, changed while connected.
    ASSERT_EQ(command({"split", "mode", "include"}).status, 0);
    c = measure("include, tunnelled (chosen) app", chosen, owner());
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(c.tunnel, datagrams);
    c = measure("include, Flatpak-named tunnelled app", flatpak, owner());
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(c.tunnel, datagrams);
    EXPECT_EQ(lookupFrom("include-direct-lookup", other), "lan");
    EXPECT_EQ(lookupFrom("include-tunnel-lookup", chosen), "ams-1");
    c = measure("include, app going direct", other, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);
    killTunnel();
    c = measure("include, tunnelled app while the tunnel restarts", chosen, owner());
    EXPECT_EQ(c.outside, 0);
    c = measure("include, app going direct while the tunnel restarts", other, owner());
    EXPECT_EQ(c.outside, datagrams);
    waitForState("connected");

    // A scope that goes is dropped from the set.
    ASSERT_EQ(::rmdir(later.c_str()), 0);
    EXPECT_TRUE(waitForSet(later, false));

    ASSERT_EQ(command({"disconnect"}).status, 0);
    EXPECT_EQ(lab_->inClient({"/usr/sbin/ip", "rule", "show", "priority", "5150"}).output, "");
}

TEST_F(Split, TheChoicesAndTheRulesSurviveAHelperCrashAndRestoreNetworkRemovesThem) {
    const auto chosen = scope("app-gnome-org.example.Chosen-2001.scope");
    const auto other = scope("app-gnome-org.example.Other-2002.scope");
    ASSERT_EQ(command({"split", "add", "org.example.Chosen"}).status, 0);
    ASSERT_EQ(command({"split", "mode", "exclude"}).status, 0);
    ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
    waitForState("connected");
    ASSERT_TRUE(waitForSet(chosen, true));

    // Another user's quorvanectl is turned away, for these keys as for all.
    const auto stranger = lab_->ctl({"split", "mode", "off"}, owner() + 1);
    EXPECT_EQ(stranger.status, 3) << stranger.output;
    const auto stranger2 = lab_->ctl({"run", "--bypass", "--", "/bin/true"}, owner() + 1);
    EXPECT_EQ(stranger2.status, 3) << stranger2.output;

    lab_->stopHelper(SIGKILL);
    auto c = measure("helper killed, tunnelled app", other, owner());
    EXPECT_EQ(c.outside, 0);
    c = measure("helper killed, bypassing app", chosen, owner());
    EXPECT_EQ(c.tunnel, 0);

    lab_->startHelper();
    waitForState("connected");
    const auto shown = json::parse(command({"split", "--json"}).output, nullptr, false);
    EXPECT_EQ(shown.value("mode", ""), "exclude") << shown.dump();
    EXPECT_EQ(shown.value("apps", json::array()), json{"org.example.Chosen"});
    ASSERT_TRUE(waitForSet(chosen, true));
    c = measure("restarted helper, bypassing app", chosen, owner());
    EXPECT_EQ(c.outside, datagrams);
    EXPECT_EQ(c.tunnel, 0);
    c = measure("restarted helper, tunnelled app", other, owner());
    EXPECT_EQ(c.outside, 0);
    EXPECT_EQ(c.tunnel, datagrams);

    // quorvanectl run: a command of its own outside the tunnel.
    const auto ran = lab_->inClientAs(owner(), {"/opt/quorvane/bin/quorvanectl", "run", "--bypass",
                                                "--", "/bin/cat", "/proc/self/cgroup"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("/quorvane-run/bypass-"), std::string::npos) << ran.output;

    ASSERT_EQ(command({"restore-network"}).status, 0);
    EXPECT_NE(lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status, 0);
    EXPECT_EQ(lab_->inClient({"/usr/sbin/ip", "rule", "show", "priority", "5150"}).output, "");
    EXPECT_EQ(lab_->inClient({"/usr/sbin/ip", "route", "show", "table", "20823"}).output, "");
}

// With split tunnelling on, a helper killed at every journal step of a
// connect and a disconnect: while a connect's helper is gone the tunnelled
// app never gets out, and the next helper brings the split rules back (a
// connect) or leaves nothing of them (a disconnect), routing included.
TEST_F(Split, AHelperKilledAtAnyJournalStepLeavesTheSplitRulesWhole) {
    const auto chosen = scope("app-gnome-org.example.Chosen-3001.scope");
    const auto other = scope("app-gnome-org.example.Other-3002.scope");
    ASSERT_EQ(command({"split", "add", "org.example.Chosen"}).status, 0);
    ASSERT_EQ(command({"split", "mode", "exclude"}).status, 0);
    const auto routing = [this] {
        return lab_->inClient({"/usr/sbin/ip", "rule", "show", "priority", "5151"}).output +
               lab_->inClient({"/usr/sbin/ip", "route", "show", "table", "20823"}).output;
    };
    for (const std::string point :
         {"record-firewall", "record-tunnel-directory", "record-dns", "record-tunnel-spawn",
          "record-tunnel-process", "strike-tunnel-process", "strike-dns", "strike-tunnel-directory",
          "strike-firewall"}) {
        SCOPED_TRACE(point);
        lab_->stopHelper(SIGTERM);
        lab_->startHelper({"QUORVANE_FAULT_POINT=" + point});
        waitForState("disconnected");
        const bool connecting = point.starts_with("record");
        if (connecting) {
            command({"connect", "ams-1"});
        } else {
            ASSERT_EQ(command({"connect", "ams-1"}).status, 0);
            command({"disconnect"});
        }
        for (int i = 0; i < 100 && lab_->helperRunning(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(lab_->helperRunning()) << "the fault point was not reached";
        if (connecting && point != "record-firewall") {
            // Before the first block there is none to hold anything; in a
            // disconnect the tunnel is no longer wanted.
            const auto c = measure("killed at " + point + ", tunnelled app", other, owner());
            EXPECT_EQ(c.outside, 0);
        }
        lab_->startHelper();
        if (connecting) {
            waitForState("connected");
            ASSERT_TRUE(waitForSet(chosen, true));
            EXPECT_NE(routing(), "");
            const auto bypass = measure("after " + point + ", bypassing app", chosen, owner());
            EXPECT_EQ(bypass.outside, datagrams);
            EXPECT_EQ(bypass.tunnel, 0);
            const auto tunnelled = measure("after " + point + ", tunnelled app", other, owner());
            EXPECT_EQ(tunnelled.outside, 0);
            command({"disconnect"});
        }
        waitForState("disconnected");
        EXPECT_EQ(routing(), "") << "no split routing is left once disconnected";
    }
}

}  // namespace
}  // namespace quorvane::sandbox
