// The nftables backend against the real nft, inside a network namespace of
// the test's own (one end of a veth pair stands for the computer's outer interface),
// and the orphan checks against real processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/system/own_mark.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/firewall/host_route.hpp"
#include "helper/firewall/linux/nftables_firewall.hpp"
#include "helper/firewall/local_networks.hpp"
#include "helper/firewall/restore.hpp"
#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a command and returns its output with stderr folded in, so an error message from nft ends
// up in the text that a test compares or prints. The exit status is not reported, and a pipe that
// cannot be opened gives an empty string.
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

// How a probe's socket is set up: the helper's mark or none, a source port
// of its own (DHCP's), the interface a link-scoped IPv6 address is on.
struct Sender {
    bool marked = false;
    std::uint16_t sourcePort = 0;
};

UniqueFd probeSocket(bool v6, int type, const Sender& sender) {
    UniqueFd fd{::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0)};
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (sender.marked) {
        EXPECT_TRUE(markAsOwn(fd.get())) << std::strerror(errno);
    }
    if (sender.sourcePort != 0) {
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage self{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&self);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(sender.sourcePort);
            length = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&self);
            in->sin_family = AF_INET;
            in->sin_port = htons(sender.sourcePort);
            length = sizeof *in;
        }
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&self), length), 0)
            << std::strerror(errno);
    }
    return fd;
}

socklen_t destination(const std::string& address, std::uint16_t port, sockaddr_storage& storage) {
    if (address.find(':') != std::string::npos) {
        auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &to->sin6_addr);
        // Link-scoped groups go out of the outer link.
        to->sin6_scope_id = address.starts_with("ff02:") ? ::if_nametoindex("q0") : 0;
        return sizeof *to;
    }
    auto* to = reinterpret_cast<sockaddr_in*>(&storage);
    to->sin_family = AF_INET;
    to->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to->sin_addr);
    return sizeof *to;
}

// 0 when the datagram got past the filters, else errno (EPERM: a netfilter
// drop).
int sendUDP(const std::string& address, std::uint16_t port, const Sender& sender = {}) {
    const UniqueFd fd = probeSocket(address.find(':') != std::string::npos, SOCK_DGRAM, sender);
    sockaddr_storage storage{};
    const socklen_t length = destination(address, port, storage);
    const char byte = 'q';
    const ssize_t sent =
        ::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&storage), length);
    return sent == 1 ? 0 : errno;
}

// SYNs that got past the output hook, as a table of the test's own counts
// them after every filter.
std::uint64_t synsOut() {
    const auto text = shell("nft list chain inet probe out");
    const auto at = text.find("packets ");
    // nft prints the counter as "packets 3 bytes 180". Skipping the 8 characters of "packets "
    // leaves "3 bytes 180", and stoull stops at the space and returns 3. A listing without a
    // counter reads as 0.
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
}

// 0 when the SYN left, else EPERM. A TCP connect does not report a dropped
// SYN, so the probe table tells.
int sendSYN(const std::string& address, std::uint16_t port, const Sender& sender = {}) {
    const auto before = synsOut();
    const UniqueFd fd =
        probeSocket(address.find(':') != std::string::npos, SOCK_STREAM | SOCK_NONBLOCK, sender);
    sockaddr_storage storage{};
    const socklen_t length = destination(address, port, storage);
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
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
        // The outer link: every address on it is this namespace's own. On
        // it also a public range a rogue network calls local, and a route
        // its DHCP pushed (classless static routes) that takes a private
        // destination the tunnel should carry off the tunnel. tun7 stands
        // for the tunnel's own interface, tun9 for one another program of
        // root's made, tap5 for another VPN's Ethernet-like tunnel.
        const std::string setup =
            "ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && "
            "ip addr add 10.9.0.2/24 dev q0 && ip addr add fd09::2/64 dev q0 nodad && "
            "ip addr add 8.8.0.2/16 dev q0 && "
            "ip link set q0 up && ip route add default dev q0 && "
            "ip -6 route add default dev q0 && ip route add 10.8.1.0/24 dev q0 && "
            "ip tuntap add dev tun7 mode tun && ip link set tun7 up && "
            "ip route add 10.78.0.0/16 dev tun7 && ip route add 9.9.9.9/32 dev tun7 && "
            "ip tuntap add dev tun9 mode tun && ip link set tun9 up && "
            "ip route add 10.77.0.0/16 dev tun9 && "
            "ip tuntap add dev tap5 mode tap && ip addr add 10.55.0.2/24 dev tap5 && "
            "ip link set tap5 up";
        ASSERT_EQ(std::system(setup.c_str()), 0);
    }

    // Without the counters' values, which packets of the namespace's own
    // (router solicitations) may move at any time.
    std::string listed() const { return shell("nft -s list table inet quorvane"); }

    FirewallPolicy policy(bool allowLAN, bool withGateway,
                          std::optional<std::string> tunnel = std::nullopt) const {
        FirewallPolicy p;
        if (withGateway) {
            p.gateway = Endpoint{"10.9.0.7", 1194, "udp"};
        } else {
            p.systemResolvers = {"10.9.0.53"};
        }
        p.service = {Endpoint{"10.9.0.1", 8443, "tcp"}};
        p.tunnelResolvers = {"1.1.1.1", "9.9.9.9"};
        p.tunnelInterface = std::move(tunnel);
        p.localSubnets = connectedSubnets();
        p.allowLAN = allowLAN;
        return p;
    }

    TempDir dir_;
    // Constructed before SetUp enters the new namespace and first used after it.
    NftablesFirewall firewall_{NftablesOptions{.rulesFile = dir_.path() / "firewall.nft"}};
};

TEST_F(Nftables, RulesAreLoadedListedReplacedAndLiftedAsOneTable) {
    EXPECT_FALSE(firewall_.loaded());
    firewall_.apply(policy(false, true));
    EXPECT_TRUE(firewall_.loaded());
    const auto first = listed();
    EXPECT_NE(first.find("ip daddr 10.9.0.7 udp dport 1194 meta mark 0x00005156 accept"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("tun"), std::string::npos) << "no interface before the tunnel's";
    EXPECT_EQ(first.find("skuid"), std::string::npos) << first;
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

// What the kernel lists for the namespace: the veth pair's subnets, private
// and the rogue public one alike (the rules tell them apart); no loopback,
// no tunnel of any kind.
TEST_F(Nftables, TheConnectedSubnetsAreThePhysicalInterfacesOwn) {
    const auto subnets = connectedSubnets();
    const auto has = [&](const char* name, const char* network, std::uint8_t prefix) {
        return std::find(
                   subnets.begin(), subnets.end(),
                   LocalSubnet{.interfaceName = name, .network = network, .prefix = prefix}) !=
               subnets.end();
    };
    EXPECT_TRUE(has("q0", "10.9.0.0", 24));
    EXPECT_TRUE(has("q0", "fd09::", 64));
    EXPECT_TRUE(has("q0", "8.8.0.0", 16));
    for (const auto& subnet : subnets) {
        EXPECT_TRUE(subnet.interfaceName == "q0" || subnet.interfaceName == "q1")
            << subnet.interfaceName << " " << subnet.network;
    }
    EXPECT_TRUE(isPrivate({"q0", "10.9.0.0", 24}));
    EXPECT_TRUE(isPrivate({"q0", "fe80::", 64}));
    EXPECT_FALSE(isPrivate({"q0", "8.8.0.0", 16}));
    EXPECT_FALSE(isPrivate({"q0", "10.0.0.0", 7})) << "wider than the private range";
    EXPECT_FALSE(isPrivate({"q0", "172.32.0.0", 16}));
}

// A new network's subnets reach the rules: the kernel's notice of an added
// address wakes the watch, and the subnet is listed from then on.
TEST_F(Nftables, AnAddressAddedToAnInterfaceIsNoticedAndListed) {
    asio::io_context io;
    int notices = 0;
    AddressWatch watch{io.get_executor(), [&] {
                           ++notices;
                           io.stop();
                       }};
    ASSERT_TRUE(watch.open());
    asio::co_spawn(io, watch.run(), asio::detached);
    ASSERT_EQ(std::system("ip addr add 192.168.50.2/24 dev q0"), 0);
    io.run_for(5s);
    EXPECT_GE(notices, 1);
    const auto subnets = connectedSubnets();
    EXPECT_NE(
        std::find(subnets.begin(), subnets.end(),
                  LocalSubnet{.interfaceName = "q0", .network = "192.168.50.0", .prefix = 24}),
        subnets.end());
}

struct Probe {
    const char* what;
    bool tcp;
    const char* address;
    std::uint16_t port;
    Sender sender;
    // Allowed before the grant; with the gateway; with the tunnel's
    // interface; and with the local network too.
    std::array<bool, 4> allowed;
};

constexpr Sender marked{.marked = true, .sourcePort = 0};
constexpr Sender anyone{};

const Probe probes[] = {
    {"the helper's tunnel to its gateway", false, "10.9.0.7", 1194, marked, {0, 1, 1, 1}},
    {"anyone else to the gateway", false, "10.9.0.7", 1194, anyone, {0, 0, 0, 1}},
    {"the helper to another port of the gateway", false, "10.9.0.7", 1195, marked, {0, 0, 0, 1}},
    {"the helper to the account service", true, "10.9.0.1", 8443, marked, {1, 1, 1, 1}},
    {"anyone else to the account service", true, "10.9.0.1", 8443, anyone, {0, 0, 0, 1}},
    {"a LAN host", false, "10.9.0.9", 80, anyone, {0, 0, 0, 1}},
    {"a LAN host over IPv6", false, "fd09::9", 80, anyone, {0, 0, 0, 1}},
    {"mDNS on the LAN", false, "224.0.0.251", 5353, anyone, {0, 0, 0, 1}},
    {"the helper's lookup at the LAN resolver", false, "10.9.0.53", 53, marked, {1, 0, 0, 0}},
    {"the helper's lookup over TCP", true, "10.9.0.53", 53, marked, {1, 0, 0, 0}},
    {"a root process's unmarked lookup", false, "10.9.0.53", 53, anyone, {0, 0, 0, 0}},
    {"the helper to another resolver over TLS", true, "10.9.0.54", 853, marked, {0, 0, 0, 0}},
    {"the tunnel's resolver outside the tunnel", false, "1.1.1.1", 53, anyone, {0, 0, 0, 0}},
    {"the tunnel's resolver through the tunnel", false, "9.9.9.9", 53, anyone, {0, 0, 1, 1}},
    {"a host behind the tunnel", false, "10.78.0.1", 80, anyone, {0, 0, 1, 1}},
    {"root's own tun9", false, "10.77.0.1", 80, anyone, {0, 0, 0, 0}},
    {"another VPN's tap5 subnet", false, "10.55.0.9", 80, anyone, {0, 0, 0, 0}},
    {"a private host the LAN's DHCP routed off the tunnel",
     false,
     "10.8.1.1",
     80,
     anyone,
     {0, 0, 0, 0}},
    {"a public range the LAN calls local", false, "8.8.0.9", 80, anyone, {0, 0, 0, 0}},
    {"DHCP to broadcast",
     false,
     "255.255.255.255",
     67,
     {.marked = false, .sourcePort = 68},
     {1, 1, 1, 1}},
    {"DHCP to the LAN's server",
     false,
     "10.9.0.5",
     67,
     {.marked = false, .sourcePort = 68},
     {1, 1, 1, 1}},
    {"DHCP-shaped to a host off the LAN",
     false,
     "192.0.2.5",
     67,
     {.marked = false, .sourcePort = 68},
     {0, 0, 0, 0}},
    {"not DHCP's client port to the server port", false, "192.0.2.5", 67, anyone, {0, 0, 0, 0}},
    {"DHCPv6 to the servers' group",
     false,
     "ff02::1:2",
     547,
     {.marked = false, .sourcePort = 546},
     {1, 1, 1, 1}},
    {"DHCPv6-shaped off the LAN",
     false,
     "2001:db8::5",
     547,
     {.marked = false, .sourcePort = 546},
     {0, 0, 0, 0}},
    {"loopback", false, "127.0.0.1", 9, anyone, {1, 1, 1, 1}},
};

TEST_F(Nftables, OnlyWhatThePolicyAllowsLeaves) {
    ASSERT_EQ(std::system("nft add table inet probe && nft add chain inet probe out "
                          "'{ type filter hook postrouting priority 300; }' && "
                          "nft add rule inet probe out tcp flags syn counter"),
              0);
    ASSERT_EQ(std::system("ip -6 route add 2001:db8::/32 dev q0"), 0);
    const auto send = [](const Probe& probe) {
        return probe.tcp ? sendSYN(probe.address, probe.port, probe.sender)
                         : sendUDP(probe.address, probe.port, probe.sender);
    };
    const std::array<std::pair<const char*, FirewallPolicy>, 4> phases{{
        {"before the grant", policy(false, false)},
        {"with the gateway", policy(false, true)},
        {"with the tunnel", policy(false, true, "tun7")},
        {"with the LAN", policy(true, true, "tun7")},
    }};
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
        firewall_.apply(phases[phase].second);
        for (const auto& probe : probes) {
            const int error = send(probe);
            if (probe.allowed[phase]) {
                EXPECT_NE(error, EPERM)
                    << phases[phase].first << ": " << probe.what << " is refused";
            } else {
                EXPECT_EQ(error, EPERM) << phases[phase].first << ": " << probe.what << " leaves";
            }
        }
    }
    firewall_.lift();
    for (const auto& probe : probes) {
        EXPECT_NE(send(probe), EPERM) << "after the lift: " << probe.what;
    }
}

// A kernel that refuses the transaction (here: a caller without
// CAP_NET_ADMIN, as a helper confined wrongly would be) is one sentence with
// nftables' own words as its detail, and nothing of the new rules is in force.
TEST_F(Nftables, ARefusedLoadIsOneSentenceAndThePreviousRulesStay) {
    firewall_.apply(policy(false, true));
    const auto before = listed();
    // A directory owned by uid 65534 lets the child still write its rules file, so the refusal
    // comes from the kernel and not from the file system.
    const auto copies = dir_.path() / "nobody";
    fs::create_directory(copies);
    // Search permission on the outer directory lets that uid reach the inner one.
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::chown(copies.c_str(), 65534, 65534), 0);
    NftablesFirewall refused{NftablesOptions{.rulesFile = copies / "firewall.nft"}};
    ASSERT_TRUE(refused.loaded()) << "its context is made while it may still load";
    // The child reports through a pipe because a failure recorded by gtest in a forked process
    // would not reach the parent.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A changed uid drops every capability: the kernel refuses the
        // transaction on the socket opened before.
        std::string outcome = "succeeded";
        // The group is changed first, as the right to change it is lost together with the uid. If
        // either call fails, the outcome stays "succeeded" and the parent's check fails.
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            try {
                // This policy allows the LAN, unlike the one in force, so a partial load would
                // change the listing compared at the end.
                refused.apply(policy(true, true));
            } catch (const FirewallError& e) {
                outcome = std::string{e.what()} + "\n" + e.detail();
            }
            // An instance whose only load was refused must not claim a policy, even though another
            // instance's rules are active in the kernel.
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
    // Reads until end of file, which arrives only when no write end is open any more. The parent
    // has to close its own copy first, or this loop would never finish.
    for (ssize_t n = 0; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    // The first line is what the user gets to see; the detail follows after the line break.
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
    EXPECT_TRUE(restoreNetwork(journal, fresh, {}, RestoreScope::keepWanted));
    EXPECT_EQ(shell("nft list ruleset"), "");
}

// The runtime's host route to its gateway, found before the spawn and
// removed after it exactly as recorded, in this test's own namespace.
TEST_F(Nftables, TheTunnelsHostRouteIsFoundAndRemovedExactly) {
    ASSERT_EQ(std::system("ip route replace default via 10.9.0.1 dev q0"), 0);
    const HostRoute expected{.destination = "203.0.113.9", .gateway = "10.9.0.1", .device = "q0"};
    EXPECT_EQ(hostRouteTowards("203.0.113.9"), expected);
    EXPECT_FALSE(hostRouteTowards("10.9.0.7")) << "on the link: the runtime adds no route";
    EXPECT_FALSE(hostRouteTowards("not-an-address"));

    ASSERT_EQ(std::system("ip route add 203.0.113.9 via 10.9.0.1 dev q0 && "
                          "ip route add 198.51.100.9 via 10.9.0.1 dev q0"),
              0);
    EXPECT_TRUE(removeHostRoute(expected));
    EXPECT_EQ(shell("ip route show 203.0.113.9"), "");
    EXPECT_TRUE(removeHostRoute(expected)) << "gone already";
    const HostRoute otherHop{.destination = "198.51.100.9", .gateway = "10.9.0.3", .device = "q0"};
    EXPECT_TRUE(removeHostRoute(otherHop));
    EXPECT_NE(shell("ip route show 198.51.100.9"), "") << "a route that is not the record's stays";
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

// Starts from a record that matches and spoils one field at a time, so each empty result is due to
// that field alone.
TEST_F(Orphans, OnlyAProcessMatchingPidStartTimeAndExecutableIsTheTunnel) {
    const auto process = recorded();
    EXPECT_EQ(matchingProcesses(process), std::vector<pid_t>{pid_});

    // A pid can be given to a new process, but that one has a later start time, which tells the
    // two apart.
    auto otherStart = process;
    otherStart.startTime += 1;
    EXPECT_TRUE(matchingProcesses(otherStart).empty()) << "the pid was reused";
    auto otherFile = process;
    otherFile.inode += 1;
    EXPECT_TRUE(matchingProcesses(otherFile).empty()) << "another executable";
    // Device and inode still match here; the recorded path has to agree as well.
    auto otherPath = process;
    otherPath.executable = "/usr/sbin/openvpn";
    EXPECT_TRUE(matchingProcesses(otherPath).empty());

    // Killed between the spawn and writing the pid: found by its file.
    auto unknownPid = process;
    // Pid 0 stands for "not known yet" and turns the check into a search by executable and start
    // time.
    unknownPid.pid = 0;
    EXPECT_EQ(matchingProcesses(unknownPid), std::vector<pid_t>{pid_});
    // A bound 1000 ticks ahead lies after the start of any process running now, so the same search
    // must come back empty.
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
