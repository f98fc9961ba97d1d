#include "core/messages/app_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quorvane {
namespace {

struct Case {
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::string key;
    friend void PrintTo(const Case& c, std::ostream* os) {
        *os << c.key << " (code " << c.code.value_or("none") << ")";
    }
};

class ErrorKey : public testing::TestWithParam<Case> {};

TEST_P(ErrorKey, FirstMatchingRuleDecides) {
    const Case& c = GetParam();
    // The output writes an absent value as <absent>, because the table holds both an absent and an
    // empty message and they would otherwise look alike.
    EXPECT_EQ(AppMessage::errorKey(c.message, c.code), c.key)
        << "message: " << c.message.value_or("<absent>")
        << ", code: " << c.code.value_or("<absent>");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ErrorKey,
    testing::Values(
        // Nothing to go on.
        Case{std::nullopt, std::nullopt, "error.generic"}, Case{"", std::nullopt, "error.generic"},
        Case{std::nullopt, "403", "account.attention"},
        // The code "REACTIVATE" beats every keyword, and is exact.
        Case{"Enter your activation code to continue.", "REACTIVATE", "auth.revoked"},
        Case{"Your device limit is reached.", "REACTIVATE", "auth.revoked"},
        Case{"Enter your activation code to continue.", "reactivate", "error.generic"},
        Case{"Enter your activation code to continue.", " REACTIVATE", "error.generic"},
        // Device slots, before the bare 403.
        Case{"You have reached your device limit.", "403", "error.slots"},
        Case{"No free SLOT left", std::nullopt, "error.slots"},
        Case{"Only three devices per plan.", std::nullopt, "error.slots"},
        Case{"Up to 3 devices.", "500", "error.slots"},
        Case{"Up to 3 device.", std::nullopt, "error.generic"},
        // Activation code problems need both words.
        Case{"The activation code is invalid.", std::nullopt, "error.code"},
        Case{"This ACTIVATION CODE was RESET.", "400", "error.code"},
        Case{"Check the activation code.", std::nullopt, "error.generic"},
        Case{"The activation code and the device name are wrong.", std::nullopt, "error.name"},
        Case{"The activation code is unavailable.", std::nullopt, "location.offline"},
        Case{"Invalid code.", std::nullopt, "error.generic"},
        // Device names.
        Case{"Enter a device name between 1 and 60 characters.", "400", "error.name"},
        Case{"Enter a device name.", std::nullopt, "error.name"},
        Case{"Pick a name between 1 and 60 characters.", std::nullopt, "error.name"},
        // Locations.
        Case{"This location is temporarily unavailable. Choose another location.", "409",
             "location.offline"},
        Case{"The gateway is not ready.", std::nullopt, "location.offline"},
        Case{"Try another location.", "403", "location.offline"},
        // A connect that names no location.
        Case{"Choose a location first.", "400", "location.choose"},
        // The kill switch's block after the tunnel ended.
        Case{"Traffic is blocked until the VPN is back. Disconnect to lift the block.",
             std::nullopt, "connection.blocked"},
        // Busy.
        Case{"Please finish or cancel the current operation.", std::nullopt, "dialog.busy"},
        // The bare 403 comes before connectivity words, and is exact.
        Case{"Check your internet connection and try again.", "403", "account.attention"},
        Case{"Check your internet connection and try again.", std::nullopt, "network.offline"},
        Case{"No CONNECTIVITY.", "4030", "network.offline"},
        Case{"The account is suspended.", "403", "account.attention"},
        Case{"The account is suspended.", "403 ", "error.generic"},
        Case{"The account service could not complete the request.", "500", "error.generic"},
        // Upper case and text around the keywords, also non-ASCII text.
        Case{"NO FREE SLOT", std::nullopt, "error.slots"},
        Case{"\xC3\x9C"
             "BER DEM DEVICE LIMIT",
             std::nullopt, "error.slots"},
        Case{"ANOTHER LOCATION", std::nullopt, "location.offline"},
        // Ill-formed UTF-8 never throws.
        Case{"\xFF\xFE internet", std::nullopt, "network.offline"}),
    // Many rows share a key: the row's place keeps the names apart.
    [](const testing::TestParamInfo<Case>& row) {
        std::string name = row.param.key + "_" + std::to_string(row.index);
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

}  // namespace
}  // namespace quorvane
