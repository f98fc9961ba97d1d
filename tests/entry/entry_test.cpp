#include "helper/entry/entry.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvane::helper {
namespace {

TEST(ChooseMode, SearchesEveryArgumentForWholeFlagsUpFirstAndRunsTheDaemonOnlyWithoutArguments) {
    using Args = std::vector<std::string_view>;
    const struct {
        Args arguments;
        EntryMode mode;
    } cases[] = {
        {{}, EntryMode::daemon},
        {{"--dns-up"}, EntryMode::dnsUp},
        {{"--dns-down"}, EntryMode::dnsDown},
        {{"--dns-down", "--dns-up"}, EntryMode::dnsUp},
        {{"--dns-up", "--dns-down"}, EntryMode::dnsUp},
        // OpenVPN appends its own arguments after the script's.
        {{"--dns-up", "tun0", "1500", "0", "10.8.0.2", "255.255.255.0", "init"}, EntryMode::dnsUp},
        {{"tun0", "1500", "--dns-down"}, EntryMode::dnsDown},
        {{"--dns-upx"}, EntryMode::unknown},
        {{"--dns-up="}, EntryMode::unknown},
        {{"-dns-up"}, EntryMode::unknown},
        {{"--DNS-UP"}, EntryMode::unknown},
        {{"--dns-downx", "x--dns-up"}, EntryMode::unknown},
        {{"--daemon"}, EntryMode::unknown},
        {{"--restore-network"}, EntryMode::restoreNetwork},
        {{"--restore-network", "--all"}, EntryMode::restoreNetwork},
        {{"--restore-networks"}, EntryMode::unknown},
        {{"--all"}, EntryMode::unknown},
        {{"--boot-block"}, EntryMode::bootBlock},
        {{"--boot-block", "--all"}, EntryMode::unknown},
        {{"--boot-blocks"}, EntryMode::unknown},
        {{"--set-owner", "alice"}, EntryMode::unknown},
        // Authorised by its first argument: nothing after it may run a mode.
        {{"--enable-service", "--restore-network", "--all"}, EntryMode::unknown},
        {{"--enable-service", "--dns-up"}, EntryMode::unknown},
        {{"--enable-service", "--dns-down", "tun0"}, EntryMode::unknown},
        {{"--dns-up", "--enable-service"}, EntryMode::unknown},
        {{"--enable-service", "--enable-service"}, EntryMode::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseMode(c.arguments), c.mode)
            << (c.arguments.empty() ? "(none)" : c.arguments.front());
    }
}

}  // namespace
}  // namespace quorvane::helper
