#include "helper/entry/enable_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/dns/support.hpp"
#include "tests/support/systemd_stand_in.hpp"

namespace quorvane::helper {
namespace {

using quorvane::testing::PrivateBus;
using quorvane::testing::SystemdStandIn;
using Calls = std::vector<std::string>;

// The recorded text carries the call's flags as well, so a change to either flag fails these
// tests.
const std::string enableCall = "EnableUnitFiles quorvane-helper.service runtime=false force=false";
const std::string startCall = "StartUnit quorvane-helper.service replace";
// The start is watched for its end: subscribed to job signals first.
const Calls allCalls{enableCall, "Reload", "Subscribe", startCall};

class EnableService : public ::testing::Test {
protected:
    PrivateBus bus;
    SystemdStandIn systemd{bus.address()};
};

TEST_F(EnableService, EnablesReloadsAndStartsInThatOrder) {
    const auto result = enableService(0, bus.address());
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(systemd.calls(), allCalls);
    EXPECT_EQ(systemd.unitFileState("quorvane-helper.service"), "enabled");
}

TEST_F(EnableService, ARefusedCallIsReportedInOneSentenceAndEndsTheRun) {
    // A case without a reason of its own uses "Access denied". The message ends in exactly one
    // full stop whether or not the reason brings one, as the last case shows.
    const struct {
        const char* refused;
        const char* message;
        Calls calls;
        const char* reason = "Access denied";
    } cases[] = {
        {"EnableUnitFiles",
         "Could not enable quorvane-helper.service: Access denied.",
         {enableCall}},
        {"Reload", "Could not reload systemd: Access denied.", {enableCall, "Reload"}},
        {"StartUnit", "Could not start quorvane-helper.service: Access denied.", allCalls},
        // polkit's refusal in systemd's words, with their own full stop.
        {"StartUnit",
         "Could not start quorvane-helper.service: Interactive authentication required.", allCalls,
         "Interactive authentication required."},
    };
    for (const auto& c : cases) {
        PrivateBus own;
        SystemdStandIn refusing{own.address()};
        refusing.refuse(c.refused, c.reason);
        const auto result = enableService(0, own.address());
        EXPECT_EQ(result.status, 1) << c.refused;
        EXPECT_EQ(result.message, c.message);
        // The refused call is itself on the record, and nothing may follow it: a refused Reload
        // leaves two calls, without Subscribe or StartUnit.
        EXPECT_EQ(refusing.calls(), c.calls) << c.refused;
    }
}

TEST_F(EnableService, AStartThatFailsIsAFailure) {
    // Here StartUnit is accepted and the start fails afterwards, so the calls are the same as in a
    // success and only the reported result tells them apart.
    systemd.setStartResult("failed");
    const auto result = enableService(0, bus.address());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message,
              "Could not start quorvane-helper.service: systemd reports the start failed; see "
              "journalctl -u quorvane-helper.service.");
    EXPECT_EQ(systemd.calls(), allCalls);
}

// A newly named owner is served at once: the unit is restarted, and the
// restart waited for, over the bus (never a systemctl with the caller's
// environment and descriptors).
TEST_F(EnableService, RestartAsksSystemdAndWaitsForTheJob) {
    const auto result = restartService(bus.address());
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(systemd.calls(), (Calls{"Subscribe", "RestartUnit quorvane-helper.service replace"}));
}

TEST_F(EnableService, ARestartThatFailsOrIsRefusedIsToldInOneSentence) {
    systemd.setStartResult("failed");
    EXPECT_EQ(restartService(bus.address()).message,
              "Could not restart quorvane-helper.service: systemd reports the start failed; see "
              "journalctl -u quorvane-helper.service.");
    PrivateBus own;
    SystemdStandIn refusing{own.address()};
    refusing.refuse("RestartUnit", "Access denied");
    const auto refused = restartService(own.address());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.message, "Could not restart quorvane-helper.service: Access denied.");
}

TEST_F(EnableService, RefusesAnyoneButRootWithoutAskingSystemd) {
    // The uid is an argument, so this refusal can be tested whoever runs the test.
    const auto result = enableService(1000, bus.address());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message,
              "Only root can enable the Quorvane service; run it through pkexec or sudo.");
    EXPECT_TRUE(systemd.calls().empty());
}

// Uses no fixture, as no bus is wanted: the address names a socket path in a fresh directory where
// nothing listens.
TEST(EnableServiceWithoutBus, SaysSystemdIsOutOfReach) {
    quorvane::testing::TempDir dir;
    const auto result = enableService(0, "unix:path=" + (dir / "no-bus").string());
    EXPECT_EQ(result.status, 1);
    // Searching from position 0 gives 0 only if the message starts with this text; the reason
    // after it is left open.
    EXPECT_EQ(result.message.rfind("Could not reach systemd on the system bus: ", 0), 0u)
        << result.message;
}

// The installed program: finds the bus through DBUS_SYSTEM_BUS_ADDRESS as
// every sd-bus client does, and prints the sentence on a failure.
TEST_F(EnableService, TheHelperProgramTalksToTheBusFromItsEnvironment) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "enabling runs as root only";
    }
    const auto result = quorvane::testing::run({QRV_HELPER_BINARY, "--enable-service"},
                                               {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    // Compared before the second run, which would add its own calls to the same record.
    EXPECT_EQ(systemd.calls(), allCalls);

    systemd.refuse("StartUnit");
    const auto refused = quorvane::testing::run({QRV_HELPER_BINARY, "--enable-service"},
                                                {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(refused.status, 1);
    // The program prints the same sentence as enableService returns, with a newline added.
    EXPECT_EQ(refused.standardError, "Could not start quorvane-helper.service: Access denied.\n");
}

TEST_F(EnableService, TheHelperProgramRefusesOtherUsers) {
    // As nobody when the test runs as root, else as the user running it.
    const uid_t uid = ::geteuid() == 0 ? 65534 : 0;
    const auto result =
        quorvane::testing::run({QRV_HELPER_BINARY, "--enable-service"},
                               {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, uid, uid);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError,
              "Only root can enable the Quorvane service; run it through pkexec or sudo.\n");
    // The refusal has to come before any call to systemd, not as an answer from it.
    EXPECT_TRUE(systemd.calls().empty());
}

}  // namespace
}  // namespace quorvane::helper
