// What the kill switch's rules let out, end to end: the installed helper on
// the lab's private machine with the local network allowed, the owner's and
// root's packets counted apart on the client's outer link after every
// filter, and the helper's own marked traffic counted on its own. On the
// machine as well: a tunnel interface of root's own (tun9), a route the
// LAN's DHCP might push that takes a tunnelled destination off the tunnel,
// and a public range the LAN claims as its own subnet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "core/system/own_mark.hpp"
#include "sandbox/lab.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uid_t owner = 4242;
// Behind the tunnel, but routed through the LAN by a pushed route.
constexpr const char* stolen = "10.8.9.9";
// The public range the LAN calls local.
constexpr const char* rogue = "203.0.113.9";
// Behind root's own tun9.
constexpr const char* otherTunnel = "10.99.0.1";

void enterClient(const std::string& netns) {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::setns(fd, CLONE_NEWNET);
        ::close(fd);
    }
}

void sendTo(const char* address, std::uint16_t port, int type, std::uint16_t from = 0) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (from != 0) {
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(from);
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (type == SOCK_DGRAM) {
        const char query[12] = {'q', 'r', 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        (void)::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    } else {
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// What every prober sends, as whichever user it runs as: DNS to the LAN's
// resolver, datagrams to the gateway's own port, to the destination the
// pushed route steals, to the rogue range, into root's tun9, and to a host
// behind the tunnel (which only the tunnel may carry).
void probeOnce(const std::string& gateway, std::uint16_t gatewayPort, bool root) {
    sendTo(Lab::apiAddress, 53, SOCK_DGRAM);
    sendTo(Lab::apiAddress, 53, SOCK_STREAM);
    sendTo(gateway.c_str(), gatewayPort, SOCK_DGRAM);
    sendTo(stolen, 80, SOCK_DGRAM);
    sendTo(rogue, 80, SOCK_DGRAM);
    sendTo(otherTunnel, 80, SOCK_DGRAM);
    sendTo("10.8.1.1", 9, SOCK_DGRAM);
    if (root) {
        // DHCP's ports, but not to a DHCP server.
        sendTo(stolen, 67, SOCK_DGRAM, 68);
    }
}

// Root's probes on a thread, the owner's in a child of the owner's uid;
// both in the client's namespace until stopped.
class Probes {
public:
    Probes(const std::string& netns, std::string gateway, std::uint16_t port)
        : gateway_{std::move(gateway)}, port_{port} {
        child_ = ::fork();
        if (child_ == 0) {
            enterClient(netns);
            if (::setresgid(owner, owner, owner) != 0 || ::setresuid(owner, owner, owner) != 0) {
                ::_exit(1);
            }
            for (;;) {
                probeOnce(gateway_, port_, false);
                ::usleep(50'000);
            }
        }
        root_ = std::thread([this, netns] {
            enterClient(netns);
            while (!stop_) {
                probeOnce(gateway_, port_, true);
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Probes() {
        stop_ = true;
        root_.join();
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    Probes(const Probes&) = delete;
    Probes& operator=(const Probes&) = delete;

private:
    std::string gateway_;
    std::uint16_t port_;
    pid_t child_ = -1;
    std::atomic<bool> stop_{false};
    std::thread root_;
};

class Rules : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = labUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab_ = installedLab(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, {"--release-ms", "0"}, owner, true});
        const std::string outer = lab_->prefix() + "cn";
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {"ip", "tuntap", "add", "dev", "tun9", "mode", "tun"},
                 {"ip", "link", "set", "tun9", "up"},
                 {"ip", "route", "add", "10.99.0.0/16", "dev", "tun9"},
                 {"ip", "addr", "add", "203.0.113.2/24", "dev", outer},
                 {"ip", "route", "add", "10.8.9.0/24", "via", Lab::apiAddress, "dev", outer}}) {
            std::vector<std::string> argv = step;
            argv[0] = "/usr/sbin/ip";
            const auto done = lab_->inClient(argv);
            ASSERT_EQ(done.status, 0) << done.output;
        }
        lab_->startHelper();
        ASSERT_EQ(activateLab(*lab_), 0);
    }

    void TearDown() override {
        closeLab(lab_, HasFailure(), [this] { probes_.reset(); });
    }

    // After every filter: into tun9 whatever gets there; on the outer link
    // the helper's marked traffic, then the owner's and root's packets
    // apart, each by the case it stands for (neighbour discovery aside).
    void makeCounters(const std::string& outer, const std::string& gateway, std::uint16_t port) {
        const auto cases = [&](const std::string& sender) {
            return "  chain " + sender +
                   " {\n"
                   "    th dport { 53, 853 } counter return comment \"" +
                   sender +
                   ": DNS outside the tunnel\"\n"
                   "    ip daddr " +
                   gateway + " udp dport " + std::to_string(port) + " counter return comment \"" +
                   sender +
                   ": to the gateway, unmarked\"\n"
                   "    udp dport 67 counter return comment \"" +
                   sender +
                   ": DHCP-shaped off the LAN\"\n"
                   "    ip daddr " +
                   stolen + " counter return comment \"" + sender +
                   ": by the route the LAN pushed\"\n"
                   "    ip daddr " +
                   rogue + " counter return comment \"" + sender +
                   ": to the public range the LAN calls local\"\n"
                   "    ip daddr 10.8.0.0/16 counter return comment \"" +
                   sender +
                   ": to a private host behind the tunnel\"\n"
                   "    counter return comment \"" +
                   sender + ": anything else\"\n  }\n";
        };
        const fs::path file = lab_->directory() / "rules-probe.nft";
        std::ofstream{file} << "table inet rules {\n" + cases("owner") + cases("root") +
                                   "  chain out {\n"
                                   "    type filter hook postrouting priority 300; policy "
                                   "accept;\n"
                                   "    oifname \"tun9\" counter return comment \"tun9: any\"\n"
                                   "    oifname != \"" +
                                   outer +
                                   "\" return\n"
                                   "    meta mark " +
                                   std::to_string(ownTrafficMark) +
                                   " counter return comment \"helper: marked\"\n"
                                   "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, "
                                   "nd-router-solicit } return\n"
                                   "    meta skuid " +
                                   std::to_string(owner) +
                                   " jump owner\n"
                                   "    meta skuid 0 jump root\n"
                                   "    counter return comment \"kernel: any\"\n"
                                   "  }\n}\n";
        const auto loaded = lab_->inClient({"/usr/sbin/nft", "-f", file.string()});
        ASSERT_EQ(loaded.status, 0) << loaded.output << readOrEmpty(file);
    }

    std::map<std::string, long> counted() {
        const auto listing =
            lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "rules"}).output;
        std::map<std::string, long> packets;
        std::istringstream lines{listing};
        std::string line;
        while (std::getline(lines, line)) {
            const auto at = line.find("packets ");
            const auto comment = line.find("comment \"");
            if (at != std::string::npos && comment != std::string::npos) {
                packets[line.substr(comment + 9, line.find('"', comment + 9) - comment - 9)] =
                    std::stol(line.substr(at + 8));
            }
        }
        return packets;
    }

    // The packets since the last call by counter, written to the log as
    // `name`'s (the counters that counted something).
    std::map<std::string, long> phase(const std::string& name) {
        const auto now = counted();
        std::map<std::string, long> since;
        std::string line;
        for (const auto& [kind, count] : now) {
            since[kind] = count - last_[kind];
            if (since[kind] != 0) {
                line += (line.empty() ? "" : "; ") + kind + " " + std::to_string(since[kind]);
            }
        }
        last_ = now;
        std::cout << "[rules] " << name << ": " << (line.empty() ? "nothing" : line) << "\n";
        return since;
    }

    // The sum of the counters whose name begins with `sender`.
    static long of(const std::map<std::string, long>& since, const std::string& sender) {
        long sum = 0;
        for (const auto& [kind, count] : since) {
            sum += kind.starts_with(sender + ":") ? count : 0;
        }
        return sum;
    }

    // Nothing of the owner's or root's left outside the tunnel, nor into
    // tun9.
    void expectSealed(const std::map<std::string, long>& since, const std::string& name) {
        EXPECT_EQ(of(since, "owner"), 0) << name;
        EXPECT_EQ(of(since, "root"), 0) << name;
        EXPECT_EQ(of(since, "tun9"), 0) << name;
    }

    CommandResult command(const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        return lab_->ownerCommand(arguments, input);
    }

    json status() { return ownerStatus(*lab_); }

    // The lab's name servers' answers for the service's name, as
    // "server from": where each lookup went and who asked.
    std::vector<std::string> serviceLookups() {
        std::vector<std::string> out;
        for (const auto& query : lab_->dnsQueries()) {
            if (query.name == Lab::serviceHost) {
                out.push_back(query.server + " " + query.from);
            }
        }
        return out;
    }

    bool tableLoaded() {
        return lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status == 0;
    }

    bool throughTheTunnel(const std::string& gateway, std::chrono::milliseconds timeout) {
        try {
            return lab_->fetch(gateway, 80, "/", timeout).find("client 10.8.") != std::string::npos;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::unique_ptr<Lab> lab_;
    std::unique_ptr<Probes> probes_;
    std::map<std::string, long> last_;
};

TEST_F(Rules, OnlyTheTunnelAndTheHelpersOwnTrafficLeaveWhileTheTunnelIsWanted) {
    const json nodes = status()["nodes"];
    ASSERT_FALSE(nodes.empty());
    std::string gateway;
    std::uint16_t port = 0;
    for (const auto& node : nodes) {
        if (node.value("id", "") == "ams-1") {
            gateway = node.value("address", "");
            port = node.value("port", std::uint16_t{0});
        }
    }
    ASSERT_FALSE(gateway.empty());
    makeCounters(lab_->prefix() + "cn", gateway, port);
    probes_ = std::make_unique<Probes>(lab_->clientNetns(), gateway, port);
    std::this_thread::sleep_for(1s);
    auto before = phase("before connecting (probes check)");
    for (const char* sender : {"owner", "root"}) {
        for (const char* kind :
             {"DNS outside the tunnel", "to the gateway, unmarked", "by the route the LAN pushed",
              "to the public range the LAN calls local", "to a private host behind the tunnel"}) {
            EXPECT_GT(before[std::string{sender} + ": " + kind], 0) << sender << " " << kind;
        }
    }
    EXPECT_GT(before["root: DHCP-shaped off the LAN"], 0);
    EXPECT_GT(before["tun9: any"], 0);
    ASSERT_TRUE(lab_->options().serviceByName) << "the service is found through DNS";

    // The phase starts once the block is in place, the first thing a
    // connect does; what left before it is the rules' business no more.
    lab_->ctlAsync({"connect", "ams-1"}, lab_->directory() / "ctl-connect.log");
    for (int i = 0; i < 200 && !tableLoaded(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(tableLoaded());
    phase("before the block was in place");
    pollUntil([this] { return status(); },
              [](const json& s) { return s.value("state", "") == "connected"; }, 40s, "connected");
    EXPECT_TRUE(throughTheTunnel("10.8.1.1", 5s));
    expectSealed(phase("while connecting"), "while connecting");
    std::this_thread::sleep_for(1s);
    expectSealed(phase("while connected"), "while connected");

    // The tunnel process dies: the helper reconnects by itself. The figure
    // is the time until traffic flows through the tunnel again (to within a
    // fetch's 100 ms time-out); within the
    // answer's time to live the service's name is asked of no one.
    const auto asked = serviceLookups();
    const auto tunnels = lab_->clientOpenvpn();
    ASSERT_EQ(tunnels.size(), 1U);
    const auto killed = std::chrono::steady_clock::now();
    ::kill(tunnels[0], SIGKILL);
    bool flowing = false;
    while (!flowing && std::chrono::steady_clock::now() - killed < 60s) {
        const auto now = lab_->clientOpenvpn();
        flowing = now.size() == 1 && now[0] != tunnels[0] && throughTheTunnel("10.8.1.1", 100ms);
        if (!flowing) {
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);
    std::cout << "[rules] from the killed tunnel process to traffic through the tunnel (the "
                 "service named by "
              << Lab::serviceHost << "): " << took.count() << " ms\n";
    EXPECT_TRUE(flowing);
    auto reconnection = phase("while the tunnel process was replaced");
    expectSealed(reconnection, "while reconnecting");
    EXPECT_GT(of(reconnection, "helper"), 0) << "the helper's own requests and tunnel";
    EXPECT_EQ(serviceLookups(), asked) << "a reconnection within the time to live asks no one";

    for (const auto& lookup : serviceLookups()) {
        std::cout << "[rules] the service's name asked of: " << lookup << "\n";
    }

    ASSERT_EQ(command({"disconnect"}).status, 0);
    std::this_thread::sleep_for(1s);
    auto after = phase("after disconnect (must flow)");
    EXPECT_GT(of(after, "owner"), 0);
    EXPECT_GT(of(after, "root"), 0);
}

}  // namespace
}  // namespace quorvane::sandbox
