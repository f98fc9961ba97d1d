/*
 * Stages the conditions that the helper's diagnostics look at and compares the status, wording and
 * suggested fix of the resulting checks. The gateway and service checks are coroutines, so runTask
 * drives them on an io_context while a thread pool is handed to them; the others are plain calls
 * on a Snapshot, a policy or files. Sockets on loopback, a scripted transport and temporary
 * directories take the place of a gateway, the service and an installation. Across the cases,
 * "failed" means something needed is wrong, while "unavailable" means there is nothing to judge,
 * such as no grant or no chosen location.
 */
#include "helper/daemon/diagnostics.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "helper/dns/resolv_conf_backend.hpp"
#include "tests/api/fakes.hpp"
#include "tests/daemon/plists.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeText;

// Lower-case hex, two digits per byte, so the 32 bytes of SHA-256 become 64 characters, the length
// the signing metadata requires.
std::string sha256Of(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 gives index 10, "a", then index 5, "5".
        hex += "0123456789abcdef"[out[i] >> 4];
        hex += "0123456789abcdef"[out[i] & 0xf];
    }
    return hex;
}

// Runs a coroutine to its end on the calling thread and returns its result. An exception thrown
// inside the task comes out of future.get() and fails the test.
template <class T>
T runTask(asio::io_context& io, Task<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // Runs in slices of 10 ms and looks at the future between them, since part of the work may be
    // under way on the pool while the io_context has nothing ready.
    while (future.wait_for(0s) != std::future_status::ready) {
        io.run_for(10ms);
    }
    // An io_context that has run out of work stays stopped, and run_for would then return at once.
    // Without the restart, the next runTask on the same context would loop without end.
    io.restart();
    return future.get();
}

// A socket on a free loopback port: listening (TCP), bound but mute (UDP),
// or closed again so that nothing listens there.
class LoopbackPort {
public:
    // The address is zeroed, so bind gets port 0 and the kernel picks a free one; getsockname then
    // reads back which. The number is kept in port_ even when the socket is closed again.
    LoopbackPort(bool udp, bool keepOpen) {
        fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        // UDP has no listening state. A bound socket that never reads is enough to keep the kernel
        // from refusing datagrams.
        if (!udp) {
            ::listen(fd_, 4);
        }
        // With the socket closed, the kernel refuses a TCP connection to the port and answers a
        // datagram with an ICMP error.
        if (!keepOpen) {
            ::close(fd_);
            // Marks the descriptor as gone, so that the destructor does not close a number that
            // may since have been given to another file.
            fd_ = -1;
        }
    }
    ~LoopbackPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A snapshot with one node, already selected. Its address is loopback, so a probe of the node
// reaches the port that the test has set up.
Snapshot choosing(const std::string& protocol, int port, std::string state = "disconnected") {
    Snapshot snapshot;
    snapshot.state = std::move(state);
    snapshot.nodes.push_back(Node{.id = "ams-1",
                                  .name = "Amsterdam",
                                  .port = port,
                                  .protocol = protocol,
                                  .available = true,
                                  .address = "127.0.0.1"});
    snapshot.selectedNodeId = "ams-1";
    return snapshot;
}

// The pool is declared last and so destroyed first: its threads are joined while the io_context
// still exists.
class DiagnosticsTest : public ::testing::Test {
protected:
    asio::io_context io;
    asio::thread_pool pool{2};
};

TEST_F(DiagnosticsTest, TheGatewayProbeTellsARefusalFromAnAnswer) {
    // The two UDP rows show the asymmetry: silence from UDP is normal and passes, and a refusal
    // alone counts as failure. For TCP the connection itself is the answer.
    struct Case {
        const char* name;
        const char* protocol;
        bool listening;
        const char* status;
        const char* detail;
    } const cases[] = {
        {"TCP listening", "tcp", true, "ok", "answers"},
        {"TCP closed", "tcp", false, "failed", "did not answer"},
        {"UDP closed", "udp", false, "failed", "did not answer"},
        {"UDP mute", "udp", true, "ok", "does not refuse"},
    };
    for (const auto& c : cases) {
        // Lives until the end of the round, so the port stays open, or stays closed, while the
        // probe runs.
        const LoopbackPort port{std::string{c.protocol} == "udp", c.listening};
        const Check check =
            runTask(io, checks::gateway(choosing(c.protocol, port.port()), pool.get_executor()));
        EXPECT_EQ(check.status, c.status) << c.name << ": " << check.detail;
        EXPECT_NE(check.detail.find(c.detail), std::string::npos) << c.name << ": " << check.detail;
        EXPECT_NE(check.detail.find("Amsterdam (ams-1)"), std::string::npos) << check.detail;
        if (check.status == checkStatus::failed) {
            EXPECT_EQ(check.fix, "The gateway did not answer. Choose another location.");
        }
    }
    // The test opens nothing on port 9, and a closed UDP port fails in the table above; here the
    // connected state decides the result.
    const Check connected =
        runTask(io, checks::gateway(choosing("udp", 9, "connected"), pool.get_executor()));
    EXPECT_EQ(connected.status, "ok");
    // No nodes and no selection leave no gateway to judge, which is not a failure.
    Snapshot none;
    EXPECT_EQ(runTask(io, checks::gateway(none, pool.get_executor())).status, "unavailable");
}

TEST_F(DiagnosticsTest, TheServiceCheckNeedsAnAnswerNotASuccess) {
    ManualClock clock;
    test::ScriptedTransport transport{clock};
    transport.immediate = true;
    Settings settings;
    settings.api = "https://127.0.0.1:8443/api";
    // A 401 is still an answer: it proves that the service can be reached, which is what this
    // check is about.
    transport.on("/client/account", test::reply(401, R"({"error":"Sign in."})"));
    const Check answered = runTask(io, checks::service(settings, transport, pool.get_executor()));
    EXPECT_EQ(answered.status, "ok") << answered.detail;
    EXPECT_NE(answered.detail.find("HTTP 401"), std::string::npos);
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_FALSE(transport.sent[0].bearer) << "the check never sends the device's token";

    // The same address with no reply. Now the check fails and has to offer a fix.
    transport.on("/client/account", test::fail(TransportErrorCode::timedOut));
    const Check silent = runTask(io, checks::service(settings, transport, pool.get_executor()));
    EXPECT_EQ(silent.status, "failed");
    EXPECT_NE(silent.detail.find("did not answer"), std::string::npos) << silent.detail;
    EXPECT_TRUE(silent.fix);

    // The .invalid domain is reserved and never resolves, so this fails on name lookup whatever
    // network the test runs on.
    settings.api = "https://no-such-host.invalid/api";
    const Check unnamed = runTask(io, checks::service(settings, transport, pool.get_executor()));
    EXPECT_EQ(unnamed.status, "failed");
    EXPECT_NE(unnamed.detail.find("does not resolve"), std::string::npos) << unnamed.detail;
}

TEST(GrantCheck, SaysWhenTheGrantEnds) {
    // A fixed moment instead of the clock keeps the arithmetic exact: 300 seconds later reads "in
    // 5 minutes", and one second earlier has already ended.
    const SystemTime now{std::chrono::seconds{1'800'000'000}};
    VPNConnection grant{.state = "ready", .expiresAt = 1'800'000'000 + 300};
    const Check valid = checks::grant(Snapshot{}, grant, now);
    EXPECT_EQ(valid.status, "ok");
    EXPECT_NE(valid.detail.find("valid until"), std::string::npos) << valid.detail;
    EXPECT_NE(valid.detail.find("in 5 minutes"), std::string::npos) << valid.detail;
    grant.expiresAt = 1'800'000'000 - 1;
    const Check ended = checks::grant(Snapshot{}, grant, now);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.fix, "Connect again to get a new one.");
    // Having no grant is a normal condition, unlike holding one that has run out.
    EXPECT_EQ(checks::grant(Snapshot{}, std::nullopt, now).status, "unavailable");
}

class DiagnosedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the checks trust only root's files";
        }
        // Directories are created under the process's umask, so chmod sets 0755 outright;
        // otherwise a loose umask could leave them writable by others and fail the checks for the
        // wrong reason.
        for (const auto& dir : {paths.installRoot, paths.installRoot / "runtime",
                                paths.installRoot / "libexec", paths.storageRoot}) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
        }
    }

    // Must stay above paths, whose initialisers use it; members are initialised in the order of
    // their declaration.
    TempDir temp;
    DiagnosticsPaths paths{.installRoot = temp / "opt",
                           .storageRoot = temp / "var",
                           .resolvConf = temp / "resolv.conf"};
};

TEST_F(DiagnosedFiles, TheInstallationCheckComparesModesAndDigests) {
    writeText(paths.installRoot / "runtime/openvpn", "runtime", 0755);
    writeText(paths.installRoot / "libexec/quorvane-dns-script", "helper", 0755);
    // Computed from the very contents written above, so files, digests and plist agree until a
    // later step changes one of them.
    const TrustedDigests digests{.runtimeSHA256 = sha256Of("runtime"),
                                 .helperSHA256 = sha256Of("helper")};
    writeText(paths.installRoot / "Info.plist",
              testing::keys("ABCDE12345", digests.runtimeSHA256, digests.helperSHA256), 0644);
    writeText(paths.storageRoot / "owner.json", R"({"uid":4242})", 0644);
    EXPECT_EQ(checks::installation(paths, digests).status, "ok");

    // "changed" has the same seven bytes' length and the same mode as "runtime", so the digest
    // alone can give it away.
    writeText(paths.installRoot / "runtime/openvpn", "changed", 0755);
    const Check altered = checks::installation(paths, digests);
    EXPECT_EQ(altered.status, "failed");
    EXPECT_NE(altered.detail.find("the VPN runtime"), std::string::npos) << altered.detail;
    EXPECT_EQ(altered.fix, "Reinstall Quorvane from its package.");

    // Puts the runtime right again first, so that the second failure can come only from the
    // script's mode, its contents still matching.
    writeText(paths.installRoot / "runtime/openvpn", "runtime", 0755);
    ::chmod((paths.installRoot / "libexec/quorvane-dns-script").c_str(), 0777);
    EXPECT_EQ(checks::installation(paths, digests).status, "failed");
}

TEST_F(DiagnosedFiles, TheDNSCheckSeesAChangeBehindTheHelpersBack) {
    // Writes the record that says which backend set the DNS. The steps below reuse it with
    // different backends and contents of resolv.conf, so their order matters.
    const auto record = [&](const std::string& backend) {
        writeText(paths.storageRoot / "dns.json",
                  R"({"backend":")" + backend + R"(","interface":"tun0","state":{}})", 0600);
    };
    record("resolv.conf");
    writeText(paths.resolvConf, ResolvConfBackend::contents());
    const Check inForce = checks::dns(choosing("udp", 1194, "connected"), paths);
    EXPECT_EQ(inForce.status, "ok") << inForce.detail;
    EXPECT_NE(inForce.detail.find("1.1.1.1, 9.9.9.9"), std::string::npos) << inForce.detail;

    // The record still says resolv.conf is the helper's, but the file now differs from what the
    // helper writes. The detail names the server found there.
    writeText(paths.resolvConf, "nameserver 192.0.2.99\n");
    const Check changed = checks::dns(choosing("udp", 1194, "connected"), paths);
    EXPECT_EQ(changed.status, "failed");
    EXPECT_NE(changed.detail.find("behind the helper's back"), std::string::npos);
    EXPECT_NE(changed.detail.find("192.0.2.99"), std::string::npos) << changed.detail;

    std::filesystem::remove(paths.storageRoot / "dns.json");
    EXPECT_EQ(checks::dns(choosing("udp", 1194, "connected"), paths).status, "failed")
        << "a tunnel without its DNS";
    // Without a tunnel, the same missing record is no fault: the check just reports the servers
    // that the machine uses.
    const Check own = checks::dns(choosing("udp", 1194), paths);
    EXPECT_EQ(own.status, "unavailable");
    EXPECT_NE(own.detail.find("192.0.2.99"), std::string::npos) << own.detail;

    // resolv.conf still holds the foreign server, yet this passes: its contents are compared only
    // when the record names the resolv.conf backend.
    record("resolved");
    EXPECT_EQ(checks::dns(choosing("udp", 1194, "connected"), paths).status, "ok");
    ::chmod((paths.storageRoot / "dns.json").c_str(), 0666);
    EXPECT_EQ(checks::dns(choosing("udp", 1194, "connected"), paths).status, "failed")
        << "a record others may write is not believed";
}

TEST(TunnelCheck, ExpectsAnInterfaceOnlyWhileATunnelRuns) {
    // With no tunnel expected, a missing interface gives "unavailable" and not "failed".
    Snapshot idle;
    idle.state = "disconnected";
    EXPECT_EQ(checks::tunnel(idle).status, "unavailable");
}

TEST(FirewallCheck, FailsWhereTheBlockIsNeededAndMissingOrGone) {
    // Two reasons for a block: one held for a gateway, which may outlast the connection, and
    // lockdown, which applies without a connection and names no gateway here.
    FirewallPolicy held;
    held.gateway = Endpoint{.address = "192.0.2.10", .port = 1194, .protocol = "udp"};
    FirewallPolicy lockdown;
    lockdown.lockdown = true;
    struct Case {
        const char* what;
        const char* state;
        std::optional<FirewallPolicy> policy;
        // Three answers: true and false say whether the table was found, and nullopt that this
        // could not be told. The unknown case is not reported as a failure.
        std::optional<bool> loaded;
        const char* status;
    };
    const Case cases[] = {
        {"idle, no block", "disconnected", std::nullopt, false, "unavailable"},
        {"connected without a block", "connected", std::nullopt, false, "failed"},
        {"connecting without a block", "connecting", std::nullopt, false, "failed"},
        {"connected, block loaded", "connected", held, true, "ok"},
        {"connected, table removed behind our back", "connected", held, false, "failed"},
        {"unexpected end, block kept", "disconnected", held, true, "ok"},
        {"lockdown while disconnected", "disconnected", lockdown, true, "ok"},
        {"lockdown, table removed", "disconnected", lockdown, false, "failed"},
        {"loaded state unknown", "connected", held, std::nullopt, "ok"},
    };
    for (const auto& c : cases) {
        Snapshot snapshot;
        snapshot.state = c.state;
        const Check check = checks::firewall(snapshot, c.policy, c.loaded);
        EXPECT_EQ(check.name, "firewall") << c.what;
        EXPECT_EQ(check.status, c.status) << c.what << ": " << check.detail;
        // A fix is offered exactly when the check fails.
        EXPECT_EQ(check.fix.has_value(), std::string_view{c.status} == "failed") << c.what;
        // The report never carries an address.
        EXPECT_EQ(check.detail.find("192.0.2.10"), std::string::npos) << c.what;
    }
}

// Split tunnelling's check: off, unavailable, chosen but not in the block,
// and in force with the scopes it matched named.
TEST(DiagnosticsChecks, SplitSaysTheModeTheAppsAndTheScopesMatched) {
    // A block that marks one cgroup. In the "in force" case this gives "marks 1", while "1
    // cgroup(s) matched now" comes from scopes; the detail reports the two counts separately.
    FirewallPolicy marked;
    marked.split = SplitPolicy{.mode = "exclude",
                               .cgroups = {"a/app-gnome-org.x.Y-1.scope"},
                               .outside = std::nullopt,
                               .resolvers = {}};
    const std::vector<MatchedScope> scopes{{"a/app-gnome-org.x.Y-1.scope", "org.x.Y"}};
    struct Case {
        const char* what;
        SplitMode mode;
        std::optional<std::string> unavailable;
        // nullopt means that no block is held, so the choice waits for the next connection. An
        // empty policy is a block without split rules and fails.
        std::optional<FirewallPolicy> policy;
        const char* status;
        const char* says;
    };
    // The same kind of obstacle weighs differently by mode: with splitting off it is merely
    // "unavailable", but once a mode is chosen the user is not getting what was asked for, so it
    // is "failed".
    const Case cases[] = {
        {"off", SplitMode::off, std::nullopt, std::nullopt, "unavailable", "is off"},
        {"unavailable, off", SplitMode::off, std::string(splitTexts::noMatching), std::nullopt,
         "unavailable", "cannot match traffic by cgroup"},
        {"unavailable, chosen", SplitMode::include, std::string(splitTexts::noCgroups),
         std::nullopt, "failed", "cgroup v2 scopes"},
        {"not connected", SplitMode::exclude, std::nullopt, std::nullopt, "ok",
         "takes effect with the next connection"},
        {"missing from the block", SplitMode::exclude, std::nullopt, FirewallPolicy{}, "failed",
         "does not apply it"},
        {"in force", SplitMode::exclude, std::nullopt, marked, "ok",
         "org.x.Y; 1 cgroup(s) matched now: app-gnome-org.x.Y-1.scope; the block in force "
         "marks 1"},
    };
    for (const auto& c : cases) {
        Snapshot snapshot;
        snapshot.preferences.splitMode = c.mode;
        // Set in the "off" cases too, so a list of apps left over from earlier must not make the
        // check treat splitting as chosen.
        snapshot.preferences.splitApps = {"org.x.Y"};
        snapshot.splitUnavailable = c.unavailable;
        const Check check = checks::split(snapshot, c.policy, scopes);
        EXPECT_EQ(check.name, "split") << c.what;
        EXPECT_EQ(check.status, c.status) << c.what << ": " << check.detail;
        EXPECT_NE(check.detail.find(c.says), std::string::npos) << c.what << ": " << check.detail;
        EXPECT_EQ(check.fix.has_value(), std::string_view{c.status} == "failed") << c.what;
    }
}

}  // namespace
}  // namespace quorvane::helper
