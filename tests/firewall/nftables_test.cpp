// The nftables backend against the real nft, inside a network namespace of
// the test's own (one end of a veth pair stands for the computer's outer interface),
// and the orphan checks against real processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "helper/firewall/nftables_firewall.hpp"
#include "helper/firewall/restore.hpp"
#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// 0 when the datagram left, else errno (EPERM: a netfilter drop).
int sendUDP(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &to->sin6_addr);
        length = sizeof *to;
    } else {
        auto* to = reinterpret_cast<sockaddr_in*>(&storage);
        to->sin_family = AF_INET;
        to->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to->sin_addr);
        length = sizeof *to;
    }
    const char byte = 'q';
    const ssize_t sent =
        ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&storage), length);
    const int error = sent == 1 ? 0 : errno;
    ::close(fd);
    return error;
}

// SYNs that got past the output hook, as a table of the test's own counts
// them after every filter.
std::uint64_t synsOut() {
    const auto text = shell("nft list chain inet probe out");
    const auto at = text.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
}

// 0 when the SYN left, else EPERM. A TCP connect does not report a dropped
// SYN, so the probe table tells.
int sendSYN(const std::string& address, std::uint16_t port) {
    const auto before = synsOut();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    return synsOut() > before ? 0 : EPERM;
}

class Nftables : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (a network namespace)";
        }
        if (!fs::exists("/usr/sbin/nft")) {
            GTEST_SKIP() << "nftables is not installed (scripts/install-deps)";
        }
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // The outer link: every address on it is this namespace's own.
        const std::string setup =
            "ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && "
            "ip addr add 10.9.0.2/24 dev q0 && ip addr add fd09::2/64 dev q0 nodad && "
            "ip link set q0 up && ip route add default dev q0 && "
            "ip -6 route add default dev q0";
        ASSERT_EQ(std::system(setup.c_str()), 0);
    }

    // Without the counters' values, which packets of the namespace's own
    // (router solicitations) may move at any time.
    std::string listed() const { return shell("nft -s list table inet quorvane"); }

    FirewallPolicy policy(bool allowLAN, bool withGateway) const {
        FirewallPolicy p;
        if (withGateway) {
            p.gateway = Endpoint{"10.9.0.7", 1194, "udp"};
        } else {
            p.systemResolvers = {"10.9.0.53"};
        }
        p.service = {Endpoint{"10.9.0.1", 8443, "tcp"}};
        p.tunnelResolvers = {"1.1.1.1", "9.9.9.9"};
        p.allowLAN = allowLAN;
        return p;
    }

    TempDir dir_;
    NftablesFirewall firewall_{NftablesOptions{.rulesFile = dir_.path() / "firewall.nft"}};
};

TEST_F(Nftables, RulesAreLoadedListedReplacedAndLiftedAsOneTable) {
    EXPECT_FALSE(firewall_.loaded());
    firewall_.apply(policy(false, true));
    EXPECT_TRUE(firewall_.loaded());
    const auto first = listed();
    EXPECT_NE(first.find("ip daddr 10.9.0.7 udp dport 1194 accept"), std::string::npos) << first;
    EXPECT_NE(first.find("policy drop"), std::string::npos) << first;
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / "firewall.nft").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);

    auto moved = policy(false, true);
    moved.gateway->address = "10.9.0.8";
    firewall_.apply(moved);
    const auto second = listed();
    EXPECT_EQ(second.find("10.9.0.7"), std::string::npos) << "the old gateway is gone";
    EXPECT_NE(second.find("10.9.0.8"), std::string::npos) << second;
    EXPECT_EQ(shell("nft list tables"), "table inet quorvane\n");
    EXPECT_EQ(firewall_.inForce(), moved);

    firewall_.lift();
    EXPECT_FALSE(firewall_.loaded());
    EXPECT_EQ(shell("nft list ruleset"), "");
    EXPECT_NO_THROW(firewall_.lift()) << "nothing in force is not an error";
}

struct Probe {
    const char* what;
    bool tcp;
    const char* address;
    std::uint16_t port;
    bool allowedWithGateway;  // LAN not allowed
    bool allowedWithLAN;      // LAN allowed, with the gateway
    bool allowedBeforeGrant;  // LAN not allowed, no grant yet
};

constexpr Probe probes[] = {
    {"the tunnel's gateway", false, "10.9.0.7", 1194, true, true, false},
    {"another port of the gateway", false, "10.9.0.7", 1195, false, true, false},
    {"the account service", true, "10.9.0.1", 8443, true, true, true},
    {"a LAN host", false, "10.9.0.9", 80, false, true, false},
    {"the LAN resolver over UDP", false, "10.9.0.53", 53, false, false, true},
    {"the LAN resolver over TCP", true, "10.9.0.53", 53, false, false, true},
    {"another resolver over TLS", true, "10.9.0.54", 853, false, false, false},
    {"the tunnel's resolver outside the tunnel", false, "1.1.1.1", 53, false, false, false},
    {"a LAN host over IPv6", false, "fd09::9", 80, false, true, false},
    {"loopback", false, "127.0.0.1", 9, true, true, true},
};

TEST_F(Nftables, OnlyWhatThePolicyAllowsLeaves) {
    ASSERT_EQ(std::system("nft add table inet probe && nft add chain inet probe out "
                          "'{ type filter hook postrouting priority 300; }' && "
                          "nft add rule inet probe out tcp flags syn counter"),
              0);
    const auto check = [&](const char* phase, bool Probe::*allowed) {
        for (const auto& probe : probes) {
            const int error =
                probe.tcp ? sendSYN(probe.address, probe.port) : sendUDP(probe.address, probe.port);
            if (probe.*allowed) {
                EXPECT_EQ(error, 0) << phase << ": " << probe.what << " is refused";
            } else {
                EXPECT_EQ(error, EPERM) << phase << ": " << probe.what << " leaves";
            }
        }
    };
    firewall_.apply(policy(false, true));
    check("with the gateway", &Probe::allowedWithGateway);
    firewall_.apply(policy(true, true));
    check("with the LAN", &Probe::allowedWithLAN);
    firewall_.apply(policy(false, false));
    check("before the grant", &Probe::allowedBeforeGrant);
    firewall_.lift();
    for (const auto& probe : probes) {
        EXPECT_EQ(
            probe.tcp ? sendSYN(probe.address, probe.port) : sendUDP(probe.address, probe.port), 0)
            << "after the lift: " << probe.what;
    }
}

// A kernel that refuses the transaction (here: a caller without
// CAP_NET_ADMIN, as a helper confined wrongly would be) is one sentence with
// nftables' own words as its detail, and nothing of the new rules is in force.
TEST_F(Nftables, ARefusedLoadIsOneSentenceAndThePreviousRulesStay) {
    firewall_.apply(policy(false, true));
    const auto before = listed();
    const auto copies = dir_.path() / "nobody";
    fs::create_directory(copies);
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::chown(copies.c_str(), 65534, 65534), 0);
    NftablesFirewall refused{NftablesOptions{.rulesFile = copies / "firewall.nft"}};
    ASSERT_TRUE(refused.loaded()) << "its context is made while it may still load";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A changed uid drops every capability: the kernel refuses the
        // transaction on the socket opened before.
        std::string outcome = "succeeded";
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            try {
                refused.apply(policy(true, true));
            } catch (const FirewallError& e) {
                outcome = std::string{e.what()} + "\n" + e.detail();
            }
            if (refused.inForce()) {
                outcome += "\n(a policy is said to be in force)";
            }
        }
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(outcome.substr(0, outcome.find('\n')), firewallFailed);
    EXPECT_NE(outcome.find("Operation not permitted"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("(a policy is said to be in force)"), std::string::npos) << outcome;
    EXPECT_EQ(listed(), before) << "nothing half applied";
}

TEST_F(Nftables, TheRestorationOfAnInterruptedRunLiftsTheTable) {
    firewall_.apply(policy(false, true));
    auto journal = SystemJournal::open(dir_.path() / "journal.json");
    journal.recordFirewall(policy(false, true));
    // A new helper process knows nothing but the journal.
    NftablesFirewall fresh{NftablesOptions{.rulesFile = dir_.path() / "firewall.nft"}};
    EXPECT_TRUE(restoreNetwork(journal, fresh, {}, RestoreScope::keepLockdown));
    EXPECT_EQ(shell("nft list ruleset"), "");
}

// A copy of sleep stands for the runtime copy.
class Orphans : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "reads other processes' /proc entries";
        }
        fs::copy_file("/bin/sleep", executable_);
        fs::permissions(executable_, fs::perms(0500));
        before_ = ticksSinceBoot();
        // The write end closes on exec, so the read below returns once the
        // child is the copy (0 bytes) or has failed to become it (errno),
        // however the two processes are scheduled.
        int exec[2];
        ASSERT_EQ(::pipe2(exec, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Not ctest's output pipe: a test that dies must not leave it
            // open for the child's lifetime.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(executable_.c_str(), "openvpn", "30", static_cast<char*>(nullptr));
            const int error = errno;
            (void)!::write(exec[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(exec[1]);
        int error = 0;
        ssize_t n = 0;
        do {
            n = ::read(exec[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        ::close(exec[0]);
        ASSERT_GT(pid_, 0);
        ASSERT_EQ(n, 0) << "exec failed: " << std::strerror(error);
    }
    TunnelProcess recorded() const {
        struct stat info {};
        ::stat(executable_.c_str(), &info);
        return TunnelProcess{.pid = pid_,
                             .startTime = processStartTime(pid_).value_or(0),
                             .notBefore = before_ > 0 ? before_ - 1 : 0,
                             .executable = executable_.string(),
                             .device = static_cast<std::uint64_t>(info.st_dev),
                             .inode = static_cast<std::uint64_t>(info.st_ino)};
    }

    TempDir dir_;
    fs::path executable_ = dir_.path() / "openvpn";
    std::uint64_t before_ = 0;
    pid_t pid_ = -1;
};

TEST_F(Orphans, OnlyAProcessMatchingPidStartTimeAndExecutableIsTheTunnel) {
    const auto process = recorded();
    EXPECT_EQ(matchingProcesses(process), std::vector<pid_t>{pid_});

    auto otherStart = process;
    otherStart.startTime += 1;
    EXPECT_TRUE(matchingProcesses(otherStart).empty()) << "the pid was reused";
    auto otherFile = process;
    otherFile.inode += 1;
    EXPECT_TRUE(matchingProcesses(otherFile).empty()) << "another executable";
    auto otherPath = process;
    otherPath.executable = "/usr/sbin/openvpn";
    EXPECT_TRUE(matchingProcesses(otherPath).empty());

    // Killed between the spawn and writing the pid: found by its file.
    auto unknownPid = process;
    unknownPid.pid = 0;
    EXPECT_EQ(matchingProcesses(unknownPid), std::vector<pid_t>{pid_});
    unknownPid.notBefore = ticksSinceBoot() + 1000;
    EXPECT_TRUE(matchingProcesses(unknownPid).empty()) << "started before the record";
}

TEST_F(Orphans, EndingTheTunnelLeavesOtherProcessesAlone) {
    const auto process = recorded();
    ASSERT_NE(process.startTime, 0u);
    // The pid now belongs to another process (it started at another time):
    // nothing of the tunnel is left to end, and that process is spared.
    EXPECT_TRUE(endProcess(pid_, process.startTime + 1, 100ms));
    EXPECT_EQ(processStartTime(pid_), process.startTime) << "the other process still runs";
    // Ended, the child stays a zombie until TearDown reaps it, as an orphan
    // does until pid 1 does: a zombie counts as ended.
    EXPECT_TRUE(endProcess(pid_, process.startTime, 2000ms));
    EXPECT_EQ(processStartTime(pid_), std::nullopt);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

}  // namespace
}  // namespace quorvane::helper::testing
