/*
 * Pins the split tunnelling choices: which app IDs are valid, how modes are named, and how both
 * travel inside preferences. The ID and mode helpers are tested directly first, then through
 * Preferences, Snapshot and Command, where a bad value must fail the decode and name its place.
 * Records without the split keys must keep decoding, as mode off with no apps.
 */
#include "core/records/split_tunnel.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/records/protocol.hpp"
#include "tests/records/failing_key.hpp"

namespace quorvane {
namespace {

struct IdCase {
    std::string id;
    bool valid;
};

TEST(DesktopIdTest, FollowsTheDesktopEntryRules) {
    // Dots separate elements that may not be empty, which rules out a leading, trailing or doubled
    // dot. An element may start with a digit, as in 1password, but spaces, slashes, quotes,
    // backslashes and letters beyond ASCII are refused. The longest accepted ID has 255
    // characters.
    const IdCase cases[] = {
        {"org.mozilla.firefox", true},
        {"firefox", true},
        {"firefox-esr", true},
        {"org.gnome.Terminal", true},
        {"com.valvesoftware.Steam", true},
        {"org.example.my_app-2", true},
        {"_private.x", true},
        {"", false},
        {".org.x", false},
        {"org.x.", false},
        {"org..x", false},
        {"org.7zip.App", true},
        {"1password", true},
        {"org.x.desktop/", false},
        {"../etc", false},
        {"org x", false},
        {"org.x\"", false},
        {"org.x\\x2d", false},
        {"org.x\n", false},
        {"caf\xc3\xa9", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validDesktopId(c.id), c.valid) << c.id;
    }
}

TEST(DesktopIdTest, TheRefusalQuotesTheIdAndEveryKnownLimitHasAKey) {
    EXPECT_EQ(invalidDesktopIdSentence("a b"),
              "\"a b\" is not an app ID. Use the name of the app's desktop file without "
              "\".desktop\", such as org.mozilla.firefox.");
    // The lookup goes from the sentence to its key; a sentence it does not know gives an empty
    // key, not an error.
    EXPECT_EQ(splitUnavailableKey(splitTexts::noCgroups), splitTexts::noCgroupsKey);
    EXPECT_EQ(splitUnavailableKey(splitTexts::noMatching), splitTexts::noMatchingKey);
    EXPECT_EQ(splitUnavailableKey("something else"), "");
}

TEST(SplitModeTest, NamesRoundTrip) {
    for (const auto mode : {SplitMode::off, SplitMode::exclude, SplitMode::include}) {
        EXPECT_EQ(splitModeFromName(splitModeName(mode)), mode);
    }
    // Names match by exact case, and an empty name does not fall back to off.
    EXPECT_FALSE(splitModeFromName("Exclude"));
    EXPECT_FALSE(splitModeFromName(""));
}

// The three required preferences alone. Tests copy it before adding keys, so they do not affect
// one another.
const Json older{{"autoReconnect", true}, {"ipv4Only", false}, {"startWithMac", false}};

TEST(SplitPreferencesTest, OlderRecordsDecodeAsOffWithNoApps) {
    const Preferences decoded = Preferences::fromJson(older);
    EXPECT_EQ(decoded.splitMode, SplitMode::off);
    EXPECT_TRUE(decoded.splitApps.empty());
    Json nulls = older;
    // Null counts as absent for both keys, the same as leaving them out.
    nulls["splitMode"] = nullptr;
    nulls["splitApps"] = nullptr;
    EXPECT_EQ(Preferences::fromJson(nulls), decoded);
}

TEST(SplitPreferencesTest, ChoicesRoundTripInOrder) {
    Preferences chosen;
    chosen.splitMode = SplitMode::include;
    // Not in alphabetical order, so a codec that sorted the apps would fail the comparison.
    chosen.splitApps = {"org.mozilla.firefox", "firefox-esr", "com.valvesoftware.Steam"};
    const Json json = chosen.toJson();
    EXPECT_EQ(json["splitMode"], "include");
    EXPECT_EQ(json["splitApps"],
              (Json{"org.mozilla.firefox", "firefox-esr", "com.valvesoftware.Steam"}));
    EXPECT_EQ(decode<Preferences>(encode(chosen)), chosen);

    Snapshot snapshot;
    snapshot.preferences = chosen;
    snapshot.splitUnavailable = std::string(splitTexts::noMatching);
    EXPECT_EQ(decode<Snapshot>(encode(snapshot)), snapshot);
    // Without a reason to give, the key is left out rather than written empty.
    EXPECT_FALSE(Snapshot{}.toJson().contains("splitUnavailable"));
}

// Mode and apps are raw Json so that a row can hold values of the wrong type; key is the path the
// error must name.
struct BadCase {
    Json splitMode;
    Json splitApps;
    std::string key;
};

TEST(SplitPreferencesTest, BadValuesFailNamingTheKey) {
    // List errors point at the offending element by its zero-based index. For a repeated app that
    // is the later one: in "a.b", "c", "a.b" the error falls on index 2.
    const BadCase cases[] = {
        {"sometimes", Json::array(), "splitMode"},
        {"EXCLUDE", Json::array(), "splitMode"},
        {true, Json::array(), "splitMode"},
        {"exclude", "org.mozilla.firefox", "splitApps"},
        {"exclude", Json{{"id", "x"}}, "splitApps"},
        {"exclude", Json{"org.mozilla.firefox", 3}, "splitApps[1]"},
        {"exclude", Json{"org.mozilla.firefox", "../../etc/passwd"}, "splitApps[1]"},
        {"exclude", Json{"org.mozilla.firefox.desktop/"}, "splitApps[0]"},
        {"exclude", Json{""}, "splitApps[0]"},
        {"include", Json{"a.b", "c", "a.b"}, "splitApps[2]"},
    };
    for (const auto& c : cases) {
        Json json = older;
        json["splitMode"] = c.splitMode;
        json["splitApps"] = c.splitApps;
        EXPECT_EQ(failingKey([&] { return Preferences::fromJson(json); }), c.key) << json.dump();
    }
    // A command carrying bad preferences names the path through it.
    Json command{{"operation", "preferences"}, {"preferences", older}};
    // The space makes the ID invalid; the command puts its own key in front of the list's, giving
    // preferences.splitApps[0].
    command["preferences"]["splitApps"] = Json{"bad id"};
    EXPECT_EQ(failingKey([&] { return Command::fromJson(command); }), "preferences.splitApps[0]");
}

}  // namespace
}  // namespace quorvane
