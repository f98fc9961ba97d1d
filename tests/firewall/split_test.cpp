// Split tunnelling's rules against the real kernel, in a network namespace
// and a cgroup of the test's own: sockets of processes in a chosen app's
// scope get the mark, others do not, a mark a process sets itself is
// cleared, and the block lets through what each mode sends outside.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/system/unique_fd.hpp"
#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/linux/nftables_firewall.hpp"
#include "helper/firewall/restore.hpp"
#include "helper/firewall/split_routing.hpp"
#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

namespace fs = std::filesystem;

// Folds stderr into the returned text and drops the exit status, so a failing command shows only
// through what it printed. An empty string comes back when the pipe cannot be opened.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    return out;
}

// Where this machine's cgroup v2 hierarchy is mounted below /sys/fs/cgroup.
std::optional<fs::path> cgroup2() {
    // On a pure v2 system the first path is the hierarchy itself. On a hybrid one it is another
    // filesystem and v2 sits in "unified", hence the check of the filesystem type and not just of
    // the path.
    for (const fs::path candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs info {};
        if (::statfs(candidate.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The packets that left with the split mark, counted after every filter.
std::uint64_t markedOut() {
    const auto text = shell("nft list chain inet probe out");
    const auto at = text.find("packets ");
    // The 8 skips "packets ", and stoull stops at the first character that is no digit: "counter
    // packets 3 bytes 87" gives 3.
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
}

// A datagram from a child process in `cgroup` (none: this test's own), with
// `mark` set on its socket first when given: 0 when it got past the
// filters, else the errno (EPERM: dropped).
int sendFrom(const std::optional<fs::path>& cgroup, const char* address,
             std::optional<std::uint32_t> mark = std::nullopt) {
    // Joining a cgroup moves the whole process, so a child does it and the test stays where it is.
    // The child leaves through _exit, which runs none of the test program's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        if (cgroup) {
            // Writing "0" to cgroup.procs moves the writing process. The flush makes the kernel
            // answer now, so a refused move ends in 100 instead of a datagram from the wrong
            // cgroup.
            std::ofstream procs{*cgroup / "cgroup.procs"};
            procs << "0" << std::flush;
            if (!procs) {
                ::_exit(100);
            }
        }
        // The socket must come after the move: the kernel ties it to the cgroup its creator is in
        // at that moment.
        UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (mark) {
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        const char byte = 'q';
        const auto sent =
            ::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::_exit(sent == 1 ? 0 : (errno & 0x7f));
    }
    // Once the child has ended, its cgroup holds no process any more, which the rmdir in TearDown
    // needs.
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Split : public ::testing::Test {
protected:
    // Runs before each test, so each gets a fresh namespace and fresh cgroups. A skip or failure
    // before root_ is set leaves it empty, and TearDown then has nothing to remove.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (a network namespace, a cgroup)";
        }
        const auto hierarchy = cgroup2();
        if (!hierarchy) {
            GTEST_SKIP() << "no cgroup v2 hierarchy below /sys/fs/cgroup";
        }
        // Moves the test itself, not a child: the commands run by system() and shell(), the
        // firewall and the senders all inherit the new namespace, and the machine's own rules and
        // routes stay untouched.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // The peer q1 has to be up for q0 to have a carrier. No host needs to answer at the far
        // end, since postrouting counts a packet before its neighbour's address is resolved.
        ASSERT_EQ(std::system("ip link set lo up && ip link add q0 type veth peer name q1 && "
                              "ip link set q1 up && ip addr add 10.9.0.2/24 dev q0 && "
                              "ip link set q0 up && ip route add default via 10.9.0.1 dev q0 && "
                              "nft add table inet probe && nft add chain inet probe out "
                              "'{ type filter hook postrouting priority 300; }' && "
                              "nft add rule inet probe out meta mark 0x5157 counter"),
                  0);
        ASSERT_TRUE(firewall_.matchesCgroups());
        // The process id keeps the trees of parallel runs apart. Below it, making a directory
        // makes a cgroup.
        root_ = *hierarchy / ("quorvane-split-test-" + std::to_string(::getpid()));
        app_ = ownerTree(root_, 4242) / "app.slice" / "app-gnome-org.example.Chosen-4711.scope";
        other_ = ownerTree(root_, 4242) / "app.slice" / "app-gnome-org.example.Other-4712.scope";
        fs::create_directories(app_);
        fs::create_directories(other_);
    }

    void TearDown() override {
        if (root_.empty()) {
            return;
        }
        // Deepest first: a cgroup goes only once its children have.
        std::vector<fs::path> directories;
        std::error_code error;
        // Only directories are collected: the kernel's control files cannot be unlinked and go
        // with their cgroup. The iterator does not yield root_ itself, which is removed last.
        for (fs::recursive_directory_iterator it{root_, error}, end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory()) {
                directories.push_back(it->path());
            }
        }
        // Sorting through reverse iterators leaves the list in descending order. A child's path
        // sorts after its parent's, so ".scope/tab" now comes before ".scope".
        std::sort(directories.rbegin(), directories.rend());
        for (const auto& directory : directories) {
            ::rmdir(directory.c_str());
        }
        ::rmdir(root_.c_str());
    }

    FirewallPolicy policy(const std::string& mode) const {
        FirewallPolicy p;
        p.gateway = Endpoint{"10.9.0.7", 1194, "udp"};
        p.allowLAN = false;
        SplitPolicy split;
        split.mode = mode;
        for (const auto& scope :
             markedScopes(mode == "include" ? SplitMode::include : SplitMode::exclude,
                          {"org.example.Chosen"}, root_, 4242)) {
            split.cgroups.push_back(scope.path);
        }
        split.outside = physicalDefaultRoute();
        split.resolvers = {"10.9.0.53"};
        p.split = split;
        return p;
    }

    // Must stay above firewall_, whose initializer already uses its path: members are built in the
    // order of declaration.
    TempDir dir_;
    NftablesFirewall firewall_{NftablesOptions{.rulesFile = dir_.path() / "firewall.nft"}};
    fs::path root_;
    fs::path app_;
    fs::path other_;
};

TEST_F(Split, OnlyTheChosenAppsSocketsAreMarkedAndPassInExcludeMode) {
    firewall_.apply(policy("exclude"));
    ASSERT_EQ(policy("exclude").split->cgroups.size(), 1u);

    const auto before = markedOut();
    EXPECT_EQ(sendFrom(app_, "10.9.0.99"), 0) << "the chosen app bypasses the block";
    EXPECT_EQ(markedOut(), before + 1);
    EXPECT_EQ(sendFrom(other_, "10.9.0.99"), EPERM) << "another app stays blocked";
    EXPECT_EQ(sendFrom(std::nullopt, "10.9.0.99"), EPERM) << "a process outside any scope";
    // Setting the mark oneself gains nothing: the rules clear it.
    EXPECT_EQ(sendFrom(other_, "10.9.0.99", splitTrafficMark), EPERM);
    // The count has not moved since the chosen app's datagram: neither the blocked ones nor the
    // one with a mark of its own left with the mark.
    EXPECT_EQ(markedOut(), before + 1);

    const auto rules = shell("ip -4 rule show");
    EXPECT_NE(rules.find("5150:\tfrom all fwmark 0x5157 lookup main suppress_prefixlength 1"),
              std::string::npos)
        << rules;
    EXPECT_NE(rules.find("5151:\tfrom all fwmark 0x5157 lookup 20823"), std::string::npos) << rules;
    EXPECT_NE(shell("ip -4 route show table 20823").find("default via 10.9.0.1 dev q0"),
              std::string::npos);
}

TEST_F(Split, InIncludeModeEverythingButTheChosenAppsGoesOutside) {
    try {
        // The failure message prints the ruleset too, because the kernel's complaint says little
        // without the text it refused.
        firewall_.apply(policy("include"));
    } catch (const FirewallError& e) {
        FAIL() << e.detail() << "\n" << NftablesFirewall::rulesetText(policy("include"));
    }
    EXPECT_EQ(sendFrom(app_, "10.9.0.99"), EPERM) << "the chosen app waits for the tunnel";
    EXPECT_EQ(sendFrom(other_, "10.9.0.99"), 0);
    EXPECT_EQ(sendFrom(std::nullopt, "10.9.0.99"), 0);
    const auto rules = shell("ip -4 rule show");
    // The rule is the reverse of exclude mode's: here the packets without a mark are the ones sent
    // to the outside table.
    EXPECT_NE(rules.find("5151:\tfrom all fwmark 0 lookup 20823"), std::string::npos) << rules;
}

// The tunnel's routes as the runtime puts them, "redirect-gateway def1":
// what is meant for the tunnel takes tun7, what goes outside q0, counted
// after routing (the output hook still names the interface of a socket's
// first route when the mark has moved its packets to another).
TEST_F(Split, EachAppsTrafficTakesItsInterface) {
    // The two /1 routes together cover every address and win over the default route by their
    // longer prefix, without replacing it.
    ASSERT_EQ(std::system("ip tuntap add dev tun7 mode tun && ip link set tun7 up && "
                          "ip addr add 10.8.1.2/24 dev tun7 && "
                          "ip route add 0.0.0.0/1 dev tun7 && ip route add 128.0.0.0/1 dev tun7 && "
                          "nft add chain inet probe tun "
                          "'{ type filter hook postrouting priority 300; }' && "
                          "nft add rule inet probe tun oifname tun7 counter"),
              0);
    const auto throughTunnel = [] {
        const auto text = shell("nft list chain inet probe tun");
        const auto at = text.find("packets ");
        return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
    };
    for (const char* mode : {"exclude", "include"}) {
        auto p = policy(mode);
        p.tunnelInterface = "tun7";
        firewall_.apply(p);
        const bool include = std::string_view{mode} == "include";
        // Read again for each mode, as the counter runs on. In exclude mode the chosen app adds 0
        // and the other 1; in include mode it is 1 and then 0. Both end at before + 1.
        const auto before = throughTunnel();
        EXPECT_EQ(sendFrom(app_, "203.0.113.99"), 0) << mode;
        EXPECT_EQ(throughTunnel(), before + (include ? 1 : 0)) << mode << ": the chosen app";
        EXPECT_EQ(sendFrom(other_, "203.0.113.99"), 0) << mode;
        EXPECT_EQ(throughTunnel(), before + 1) << mode << ": another app";
    }
}

TEST_F(Split, AScopeThatAppearsLaterIsMatchedAndNestedCgroupsToo) {
    firewall_.apply(policy("exclude"));
    const auto later =
        ownerTree(root_, 4242) / "app.slice" / "app-flatpak-org.example.Chosen-99.scope";
    const auto nested = app_ / "tab";
    fs::create_directories(later);
    fs::create_directories(nested);
    EXPECT_EQ(sendFrom(later, "10.9.0.99"), EPERM) << "not in the set before the rules follow";
    // policy() now finds the later scope as well, and applying it again brings that scope into the
    // rules.
    firewall_.apply(policy("exclude"));
    // The two are the original scope and the later one. "tab" is not listed: it passes because it
    // lies inside a listed scope.
    EXPECT_EQ(policy("exclude").split->cgroups.size(), 2u);
    EXPECT_EQ(sendFrom(later, "10.9.0.99"), 0);
    EXPECT_EQ(sendFrom(nested, "10.9.0.99"), 0);
}

TEST_F(Split, TurningSplitOffAndLiftingRemoveTheRoutingToo) {
    firewall_.apply(policy("exclude"));
    auto plain = policy("exclude");
    plain.split.reset();
    firewall_.apply(plain);
    EXPECT_EQ(sendFrom(app_, "10.9.0.99"), EPERM) << "split off: the block holds for every app";
    EXPECT_EQ(shell("ip -4 rule show").find("5150"), std::string::npos);

    // Puts the split rules and routes back, so that the restore below has something to remove.
    firewall_.apply(policy("include"));
    // A new helper after a crash knows only the journal.
    auto journal = SystemJournal::open(dir_.path() / "journal.json");
    journal.recordFirewall(policy("include"));
    // Shares the rules file with firewall_ but none of its memory, as a restarted process would.
    NftablesFirewall fresh{NftablesOptions{.rulesFile = dir_.path() / "firewall.nft"}};
    EXPECT_TRUE(restoreNetwork(journal, fresh, {}, RestoreScope::keepWanted));
    EXPECT_EQ(shell("nft list table inet quorvane").find("splitApps"), std::string::npos);
    EXPECT_EQ(shell("ip -4 rule show").find("5150"), std::string::npos);
    EXPECT_EQ(shell("ip -4 route show table 20823"), "");
}

}  // namespace
}  // namespace quorvane::helper::testing
