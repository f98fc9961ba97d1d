/*
 * Checks the action derived from a connection state, and that the text keys built from states and
 * actions exist in messageKeys. The first two tests share one table, while the last walks
 * states::all, so a state added there without its texts fails even when the table was not
 * extended.
 */
#include "core/messages/connection_controls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/messages/message_keys.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {
namespace {

// The last three rows pin the fallback: an empty, differently cased or unknown state gives
// "connect".
const std::vector<std::pair<std::string, std::string>> actions{
    {"connected", "disconnect"}, {"connecting", "cancel"},
    {"switching", "cancel"},     {"reconnecting", "cancel"},
    {"cancelling", "wait"},      {"disconnecting", "wait"},
    {"disconnected", "connect"}, {"unactivated", "connect"},
    {"attention", "connect"},    {"", "connect"},
    {"Connected", "connect"},    {"paused", "connect"},
};

TEST(ConnectionControls, ActionOfEveryState) {
    for (const auto& [state, action] : actions) {
        EXPECT_EQ(ConnectionControls::action(state), action) << state;
    }
}

TEST(ConnectionControls, EveryActionHasAButtonLabel) {
    for (const auto& [state, action] : actions) {
        // For example "switching" gives "cancel", so "button.cancel" must be a message key.
        const std::string key = "button." + ConnectionControls::action(state);
        EXPECT_NE(std::find(messageKeys.begin(), messageKeys.end(), key), messageKeys.end()) << key;
    }
}

TEST(ConnectionControls, EverySnapshotStateHasANameAndAButton) {
    for (std::string_view state : states::all) {
        const std::string name = "state." + std::string(state);
        const std::string button = "button." + ConnectionControls::action(state);
        EXPECT_NE(std::find(messageKeys.begin(), messageKeys.end(), name), messageKeys.end())
            << name;
        EXPECT_NE(std::find(messageKeys.begin(), messageKeys.end(), button), messageKeys.end())
            << button;
    }
}

}  // namespace
}  // namespace quorvane
