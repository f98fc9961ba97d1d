#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/errors.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/engine/gateway_fixture.hpp"
#include "tests/store/expect_error.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

const std::string username = "dev_alice";
const std::string credential(40, 'c');

void sendDatagrams(const char* address, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const std::string payload(200, 'x');
    for (int i = 0; i < count; ++i) {
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    ::close(fd);
}

// The real runtime against a real gateway; the engine runs in the client
// namespace.
class EngineE2ETest : public ::testing::Test, public EngineFixture {
protected:
    EngineE2ETest() : EngineFixture("/usr/sbin/openvpn") {}

    void startGateway() {
        fs::create_directories(root / "gateway");
        gateway.emplace(net, pki, root / "gateway", username, credential);
    }

    void SetUp() override { net.enterClient(); }

    void TearDown() override {
        if (engine) {
            runUntilDone(io, engine->stop());
            EXPECT_TRUE(pumpUntil(io, [&] { return engine->departing().empty(); }));
            EXPECT_EQ(processesRunning(engine->runtime()), 0);
        }
        if (HasFailure() && gateway) {
            std::cerr << "gateway log:\n" << gateway->log();
        }
        if (HasFailure()) {
            std::cerr << "client's events:\n";
            for (const auto& event : ring.events()) {
                std::cerr << "  " << event.kind << ": " << event.text << "\n";
            }
        }
    }

    VPNConnection grantFor(const std::string& user, const std::string& secret) {
        VPNConnection connection = grant(user, NetnsPair::serverAddress);
        connection.credential = secret;
        return connection;
    }

    std::function<void(EngineEvent)> recorder() {
        return [this](EngineEvent e) { events.push_back(e); };
    }

    std::optional<EngineEvent> lastTraffic() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->kind == Kind::traffic) {
                return *it;
            }
        }
        return std::nullopt;
    }

    NetnsPair net;
    std::optional<GatewayServer> gateway;
    std::unique_ptr<OpenVPNEngine> engine;
    std::vector<EngineEvent> events;
};

TEST_F(EngineE2ETest, ConnectsCarriesTrafficAndStopsWithinTheGracePeriod) {
    startGateway();
    engine = makeEngine();
    runUntilDone(io, engine->start(grantFor(username, credential), recorder()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, Kind::connected);
    ASSERT_TRUE(engine->child());

    // The runtime rewrites its status file every 2 seconds and the watch
    // reads it every 2 seconds: wait for the counts, not for a fixed time.
    ASSERT_TRUE(pumpUntil(io, [&] { return lastTraffic().has_value(); }));
    const auto before = lastTraffic();
    sendDatagrams(GatewayServer::tunnelAddress, 50);
    EXPECT_TRUE(pumpUntil(io, [&] { return lastTraffic()->sent >= before->sent + 50 * 200; }))
        << "datagrams did not go through the tunnel";

    const int removalsBefore = dnsRemovals;
    const auto begin = std::chrono::steady_clock::now();
    runUntilDone(io, engine->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(engine->child());
    // The runtime's routes and DNS are undone when stop returns; its device
    // may still be going, and the runtime with it, reaped in the background.
    EXPECT_EQ(slurp("/proc/net/route").find("\ntun"), std::string::npos)
        << slurp("/proc/net/route");
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
    EXPECT_GT(dnsRemovals, removalsBefore);
    EXPECT_TRUE(pumpUntil(io, [&] { return engine->departing().empty(); }));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    // And the gateway was told that the client left.
    EXPECT_TRUE(pumpUntil(io, [&] {
        return gateway->log().find("exit message received by peer") != std::string::npos;
    })) << gateway->log();
}

TEST_F(EngineE2ETest, WrongCredentialsAreRejectedByTheGateway) {
    startGateway();
    engine = makeEngine();
    EXPECT_TRUE(failsWith(
        [&] {
            runUntilDone(io, engine->start(grantFor(username, std::string(40, 'd')), recorder()));
        },
        rejected));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
}

TEST_F(EngineE2ETest, AGatewayWithAnotherNameFailsVerification) {
    startGateway();
    engine = makeEngine();
    VPNConnection connection = grantFor(username, credential);
    connection.node->hostname = "gw2.vpn.test.quorvane";
    EXPECT_TRUE(
        failsWith([&] { runUntilDone(io, engine->start(connection, recorder())); }, unverified));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
}

// The runtime reports an error in its configuration file on its standard
// output, before its log is open, and exits: that reason must reach the
// verdict. The runtime here is the real one, given a profile with a
// directive it does not know ("$2" is the profile's path).
TEST_F(EngineE2ETest, AProfileTheRuntimeRefusesFailsVerificationNotSilently) {
    testing::writeFile(bundle() / "runtime" / "openvpn",
                       "#!/bin/sh\nprintf 'no-such-directive 1\\n' >> \"$2\"\n"
                       "exec /usr/sbin/openvpn \"$@\"\n",
                       0755);
    engine = makeEngine();
    EXPECT_TRUE(failsWith(
        [&] { runUntilDone(io, engine->start(grantFor(username, credential), recorder())); },
        unverified));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
}

// Nothing listens on the gateway's port: the host refuses the runtime's
// first packet and the log says so, long before the connect deadline.
TEST_F(EngineE2ETest, AGatewayThatIsDownIsNamedAsSuchAtOnce) {
    engine = makeEngine();
    EXPECT_TRUE(failsWith(
        [&] { runUntilDone(io, engine->start(grantFor(username, credential), recorder())); },
        unanswered));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
}

}  // namespace
}  // namespace quorvane::helper
