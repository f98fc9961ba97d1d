// The real quorvane-dns-script, as OpenVPN runs it, and quorvane-helper in
// its script modes, which answer the same. The test
// process moves into private mount and network namespaces, puts a tmpfs over
// /var/lib (so /var/lib/quorvane exists only there) and bind-mounts a temp
// file over /etc/resolv.conf, then runs the binary with exactly the
// environment a script gets.

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/entry/entry.hpp"
#include "tests/dns/resolver_fixture.hpp"

namespace quorvane::helper {
namespace {

using namespace testing;

// Present from a successful up until the matching down, so the tests use it to tell whether a
// change is outstanding.
const std::filesystem::path record = "/var/lib/quorvane/dns.json";
constexpr uid_t nobody = 65534;

class HelperBinary : public ResolverFixture, public ::testing::WithParamInterface<const char*> {
protected:
    HelperBinary() : ResolverFixture("nameserver 10.255.0.53\n") {}

    void SetUp() override {
        ResolverFixture::SetUp();
        // Returning from the base SetUp does not end this one. Without the check, the mount below
        // could cover /var/lib outside a private namespace.
        if (!isolated()) {
            return;
        }
        // A failed mount ends SetUp here, so the directory below is not created in the real
        // /var/lib.
        ASSERT_EQ(testing::mountTmpfs("/var/lib"), "");
        std::filesystem::create_directory("/var/lib/quorvane");
        std::filesystem::permissions("/var/lib/quorvane", std::filesystem::perms::owner_all);
    }

    // What OpenVPN passes to an up or down script, plus a bus that is not
    // there unless a test provides one.
    std::map<std::string, std::string> scriptEnvironment() const {
        // Returned by value, so a test can change its copy. The bus address leads nowhere, which
        // makes the helper fall back to writing the resolver file.
        return {{"dev", "tun0"},
                {"dev_type", "tun"},
                {"script_type", "up"},
                {"foreign_option_1", "dhcp-option DNS 10.66.0.1"},
                {"ifconfig_local", "10.8.0.2"},
                {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    }

    ProcessResult helper(std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment, uid_t uid = 0) {
        arguments.insert(arguments.begin(), GetParam());
        return testing::run(arguments, environment, uid, uid);
    }

    // Standard error is compared whole, so any further detail printed beside the failure line
    // breaks the test.
    void expectFailure(const ProcessResult& result) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.standardError, failureLine);
        EXPECT_EQ(result.standardOutput, "");
    }

    void expectSuccess(const ProcessResult& result) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.standardOutput, "");
    }
};

TEST_P(HelperBinary, UpThenDownInstallsAndRestoresTheResolverFile) {
    expectSuccess(
        helper({"--dns-up", "tun0", "1500", "0", "10.8.0.2", "init"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    EXPECT_TRUE(std::filesystem::exists(record));

    expectSuccess(helper({"--dns-up"}, scriptEnvironment()));
    expectSuccess(helper({"--dns-down", "tun0", "1500"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_P(HelperBinary, BothArgumentsRunTheUpScript) {
    expectSuccess(helper({"--dns-down", "--dns-up"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    expectSuccess(helper({"--dns-down"}, scriptEnvironment()));
}

TEST_P(HelperBinary, DownAsRootWithNoRecordSucceeds) {
    expectSuccess(helper({"--dns-down"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), original);
}

TEST_P(HelperBinary, AnythingButAWholeFlagIsNeitherAScriptNorTheDaemon) {
    expectFailure(helper({"--dns-upx"}, scriptEnvironment(), nobody));
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The polkit action authorises the helper's enable mode alone; the script
// is no part of it.
class DaemonBinary : public HelperBinary {};

TEST_P(DaemonBinary, EnableServiceWithMoreArgumentsRunsNoModeUnderItsAuthorisation) {
    expectFailure(helper({"--enable-service", "--dns-up"}, scriptEnvironment()));
    expectFailure(helper({"--enable-service", "--restore-network", "--all"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

INSTANTIATE_TEST_SUITE_P(Program, DaemonBinary, ::testing::Values(QRV_HELPER_BINARY));

TEST_P(HelperBinary, ScriptsWithoutRootPrintOnlyTheFailureLine) {
    expectSuccess(helper({"--dns-up"}, scriptEnvironment()));
    expectFailure(helper({"--dns-down"}, scriptEnvironment(), nobody));
    expectFailure(helper({"--dns-up"}, scriptEnvironment(), nobody));
    EXPECT_TRUE(std::filesystem::exists(record));
    expectSuccess(helper({"--dns-down"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), original);
}

TEST_P(HelperBinary, AnInvalidInterfaceFailsTheUpScriptAndChangesNothing) {
    for (const char* dev : {"utun3", "tun12345", "tun", "", "missing"}) {
        auto environment = scriptEnvironment();
        if (std::string{dev} == "missing") {
            environment.erase("dev");
        } else {
            environment["dev"] = dev;
        }
        SCOPED_TRACE(dev);
        expectFailure(helper({"--dns-up"}, environment));
    }
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_P(HelperBinary, UsesResolvedOnTheSystemBusWhenItRuns) {
    testing::PrivateBus bus;
    testing::ResolvedStandIn resolved{bus.address()};
    auto environment = scriptEnvironment();
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    expectSuccess(helper({"--dns-up"}, environment));
    const auto index = std::to_string(if_nametoindex("tun0"));
    EXPECT_EQ(resolved.calls(), resolvedInstallCalls(index));
    EXPECT_EQ(readText(resolvConf), original);
    expectSuccess(helper({"--dns-down"}, environment));
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + index);
    EXPECT_FALSE(std::filesystem::exists(record));
}

INSTANTIATE_TEST_SUITE_P(Programs, HelperBinary,
                         ::testing::Values(QRV_SCRIPT_BINARY, QRV_HELPER_BINARY),
                         [](const auto& program) {
                             return std::string{program.param}.ends_with("quorvane-helper")
                                        ? std::string{"Helper"}
                                        : std::string{"Script"};
                         });

// The script is nothing else: without a script flag it is no daemon.
class ScriptBinary : public HelperBinary {};

TEST_P(ScriptBinary, WithoutAScriptFlagOnlyFails) {
    expectFailure(helper({}, scriptEnvironment()));
    expectFailure(helper({"--restore-network"}, scriptEnvironment()));
    EXPECT_EQ(readText(resolvConf), original);
}

INSTANTIATE_TEST_SUITE_P(Program, ScriptBinary, ::testing::Values(QRV_SCRIPT_BINARY));

}  // namespace
}  // namespace quorvane::helper
