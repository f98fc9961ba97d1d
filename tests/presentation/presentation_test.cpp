// What a snapshot says in a language, against the project's own
// translation files (the build tree's locales/).

#include "core/presentation/presentation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/presentation/counted.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace presentation;

// Checks what users read about a connection: the tests build a Snapshot, pass it with a language
// or Phrasebook to the presentation functions, and compare the exact text or Protection that comes
// back. Most snapshots come from snapshotIn, which fills in nodes made by node; a test then
// changes just the fields its case is about. Phrasebooks made here read the project's own
// translations, so rewording one of those can fail a test. Times are passed in as fixed values,
// which keeps session lengths exact.
Phrasebook phrasesIn(const std::string& language) {
    return Phrasebook(language, std::nullopt, Translations::module());
}

// Nodes are available and not for testing unless the caller says otherwise, so a case names only
// what it depends on.
Node node(std::string id, std::string name, std::string countryCode, bool testing = false) {
    return Node{.id = std::move(id),
                .name = std::move(name),
                .countryCode = std::move(countryCode),
                .available = true,
                .testing = testing,
                .address = "192.0.2.1"};
}

// Lists one ordinary node, which is selected, and one testing node. Cases that select "t-1" or an
// id missing from this list rely on exactly these two.
Snapshot snapshotIn(std::string state, bool active = true) {
    Snapshot snapshot;
    snapshot.state = std::move(state);
    snapshot.active = active;
    snapshot.nodes = {node("de-1", "Frankfurt", "DE"), node("t-1", "Lab", "AT", true)};
    snapshot.selectedNodeId = "de-1";
    return snapshot;
}

TEST(Phrasebook, FallsBackToEnglishThenTheKey) {
    // The process id in the folder name keeps test processes running at the same time from
    // overwriting each other's files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("qrv-phrasebook-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the Phrasebook is made.
    std::ofstream(folder / "de.json") << R"({"a": "A auf Deutsch"})";
    std::ofstream(folder / "en.json") << R"({"a": "A", "b": "B"})";
    // With no translation module given, the answers can come only from the two files: "a" is in
    // the German one, "b" only in the English one, and "c" in neither, so it comes back as the
    // key.
    const Phrasebook german("de", folder, std::nullopt);
    EXPECT_EQ(german.language(), "de");
    EXPECT_EQ(german("a"), "A auf Deutsch");
    EXPECT_EQ(german("b"), "B");
    EXPECT_EQ(german("c"), "c");
    EXPECT_EQ(Phrasebook()("state.connected"), "state.connected");
    // The checks above are EXPECT, which carries on after a failure, so the folder is removed even
    // when one of them fails.
    std::filesystem::remove_all(folder);
}

// One row of the description table. The snapshot's own state and the state on screen are separate
// fields because the app can show "connecting" while the snapshot still says "disconnected".
struct DescriptionCase {
    std::string language;
    std::string state;
    std::string shown;  // the app's overlay, or the state itself
    bool active;
    std::string selected;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DescriptionCase. It names the failing row in readable form.
void PrintTo(const DescriptionCase& c, std::ostream* out) {
    *out << c.language << ' ' << c.state << " shown " << c.shown << (c.active ? "" : " no plan")
         << ' ' << c.selected;
}

class Description : public testing::TestWithParam<DescriptionCase> {};

TEST_P(Description, ReadsAsThePagesWordIt) {
    const auto& c = GetParam();
    auto snapshot = snapshotIn(c.state, c.active);
    // Replaces the selection made by snapshotIn, which lets a row pick the testing node or
    // "gone-1", an id that no listed node has.
    snapshot.selectedNodeId = c.selected;
    EXPECT_EQ(description(phrasesIn(c.language), snapshot, c.shown), c.text);
}

// The rows fix an order of precedence: an inactive plan wins even over "connected", then the shown
// state decides. The testing node reads "Internal test location" and not its own name, "Lab".
INSTANTIATE_TEST_SUITE_P(
    States, Description,
    testing::Values(
        DescriptionCase{"en", "connected", "connected", true, "de-1", "Connected to Frankfurt"},
        DescriptionCase{"de", "connected", "connected", true, "de-1", "Verbunden mit Frankfurt"},
        DescriptionCase{"ar", "connected", "connected", true, "de-1",
                        "\u0645\u062a\u0635\u0644 \u0628\u0640 Frankfurt"},
        DescriptionCase{"en", "connected", "connected", true, "t-1",
                        "Connected to Internal test location"},
        // No plan outweighs every state.
        DescriptionCase{"en", "connected", "connected", false, "de-1",
                        "Your account needs attention. Check your plan on your account page."},
        // On the way somewhere: the state on screen, the app's overlay included.
        DescriptionCase{"en", "disconnected", "connecting", true, "de-1", "Connecting"},
        DescriptionCase{"en", "connected", "switching", true, "de-1", "Switching"},
        DescriptionCase{"de", "connected", "cancelling", true, "de-1", "Wird abgebrochen"},
        DescriptionCase{"ar", "reconnecting", "reconnecting", true, "de-1",
                        "\u062c\u0627\u0631\u064d \u0625\u0639\u0627\u062f\u0629 "
                        "\u0627\u0644\u0627\u062a\u0635\u0627\u0644"},
        DescriptionCase{"de", "disconnecting", "disconnecting", true, "de-1", "Wird getrennt"},
        // Connected to a node the snapshot does not list, or not connected.
        DescriptionCase{"en", "connected", "connected", true, "gone-1", "Ready to connect"},
        DescriptionCase{"en", "disconnected", "disconnected", true, "de-1", "Ready to connect"},
        DescriptionCase{"de", "attention", "attention", true, "de-1", "Bereit zum Verbinden"}));

TEST(Description, NamesTheCityAsTheCallerChooses) {
    const auto snapshot = snapshotIn("connected");
    // The callback receives the selected node itself, and its result takes the place of the city
    // name.
    EXPECT_EQ(description(phrasesIn("en"), snapshot, "connected",
                          [](const Node& n) { return "<" + n.id + ">"; }),
              "Connected to <de-1>");
}

// The service's text is written out, and a name that itself reads "{0}"
// is put in once, not searched again.
TEST(Description, ServiceNamesStayAsTheyAre) {
    auto snapshot = snapshotIn("connected");
    snapshot.nodes[0].name = "{0}\x1b[2J";
    EXPECT_EQ(description(phrasesIn("en"), snapshot, "connected"), "Connected to {0}\\u001B[2J");
}

TEST(StateText, IsTheStatesKey) {
    EXPECT_EQ(stateText(phrasesIn("en"), "connected"), "Connected");
    EXPECT_EQ(stateText(phrasesIn("de"), "disconnected"), "Getrennt");
    EXPECT_EQ(stateText(phrasesIn("ar"), "connected"), "\u0645\u062a\u0635\u0644");
    // An unknown state has no entry in any table, so the Phrasebook's last fallback returns the
    // full key, prefix included.
    EXPECT_EQ(stateText(phrasesIn("en"), "sideways"), "state.sideways");
}

TEST(SessionTime, CountsFromTheTunnelComingUp) {
    // An arbitrary fixed moment, late enough to subtract the longest session below. As a worked
    // case, 3725 seconds is 1 hour, 2 minutes and 5 seconds, and 90061 seconds is 25 hours, 1
    // minute and 1 second.
    const SystemTime now = SystemTime{} + 1'000'000s;
    struct Case {
        std::optional<SystemTime> connectedAt;
        std::string text;
    } const cases[] = {
        {std::nullopt, "\u2014"},
        {now, "00:00:00"},
        {now - 3'725s, "01:02:05"},
        // Not wrapped at a day; a clock that went back reads zero.
        {now - 90'061s, "25:01:01"},
        {now + 10s, "00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionTime(c.connectedAt, now), c.text);
}

TEST(LocalDigits, FollowTheLanguagesNumberingSystem) {
    // The digits follow the language's default numbering system, not its script: Hindi keeps 0 to
    // 9 while Arabic changes them. The colons stay as they are, and an unknown language leaves the
    // text unchanged.
    struct Case {
        std::string language, text;
    } const cases[] = {
        {"en", "01:02:05"},
        {"de", "01:02:05"},
        {"hi", "01:02:05"},
        {"ar", "\u0660\u0661:\u0660\u0662:\u0660\u0665"},
        {"no-such-language", "01:02:05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localDigits("01:02:05", c.language), c.text) << c.language;
    // The dash that sessionTime gives for no session has no digits, so it must pass through
    // untouched.
    EXPECT_EQ(localDigits("\u2014", "ar"), "\u2014");
}

TEST(Traffic, BothCountersInTheLanguage) {
    Snapshot snapshot;
    // Any set value marks a tunnel as up, even the epoch; the counters are shown because the field
    // is filled. 1536 bytes is 1.5 times 1024.
    snapshot.connectedAt = SystemTime{};
    snapshot.download = 1536;
    snapshot.upload = 0;
    EXPECT_EQ(traffic(snapshot, "en"), (Traffic{"1.5 kB", "0 bytes"}));
    EXPECT_EQ(traffic(snapshot, "de").download, "1,5 kB");
    EXPECT_EQ(traffic(snapshot, "ar").download,
              "\u0661\u066b\u0665 \u0643\u064a\u0644\u0648\u0628\u0627\u064a\u062a");
}

// The helper keeps the last session's counts; with no session they are
// not shown as if they were this one's.
TEST(Traffic, NoneWithoutATunnel) {
    // connectedAt stays unset here, so both counters must read as a dash although they are not
    // zero.
    Snapshot snapshot;
    snapshot.download = 1536;
    snapshot.upload = 20;
    EXPECT_EQ(traffic(snapshot, "en"), (Traffic{"\u2014", "\u2014"}));
}

// The helper's notice of a block that outlived the tunnel, word for word.
constexpr const char* blockNotice =
    "Traffic is blocked until the VPN is back. Disconnect to lift the block.";

// One row of the protection table: the snapshot fields that decide the outcome, and the state,
// reason key and blocked flag expected from them.
struct ProtectionCase {
    std::string name;
    std::string state;
    std::string message;
    bool autoReconnect;
    bool lockdown;
    bool device;
    Protection expected;
};

void PrintTo(const ProtectionCase& c, std::ostream* out) {
    *out << c.name;
}

class Protections : public testing::TestWithParam<ProtectionCase> {};

TEST_P(Protections, ReadFromTheSnapshot) {
    const auto& c = GetParam();
    auto snapshot = snapshotIn(c.state);
    snapshot.message = c.message;
    snapshot.preferences.autoReconnect = c.autoReconnect;
    snapshot.preferences.blockWhenDisconnected = c.lockdown;
    // The device stays unset otherwise, which is how the row without a device differs from the
    // plain lockdown row.
    if (c.device)
        snapshot.device = Device{.id = "d-1", .name = "Laptop", .platform = "linux"};
    EXPECT_EQ(protection(snapshot), c.expected);
}

// The message is compared for what it says, not just for being present: the block notice gives
// "blocked", while another message under lockdown still gives "lockdown". The notice counts only
// while disconnected, since the reconnecting row carries it and is not blocked.
INSTANTIATE_TEST_SUITE_P(
    States, Protections,
    testing::Values(
        ProtectionCase{"connected", "connected", "", true, true, true,
                       Protection{"connected", "", false}},
        ProtectionCase{"ready", "disconnected", "", true, false, true,
                       Protection{"disconnected", "", false}},
        // The tunnel dropped and the helper holds the block: it tries again
        // only with automatic reconnection on.
        ProtectionCase{"dropped, retrying",
                       "disconnected",
                       blockNotice,
                       true,
                       false,
                       true,
                       {.state = "blocked", .reasonKey = "blocked.retrying", .blocked = true}},
        ProtectionCase{"dropped, no retry",
                       "disconnected",
                       blockNotice,
                       false,
                       false,
                       true,
                       {.state = "blocked", .reasonKey = "blocked.stopped", .blocked = true}},
        // The drop's block comes first; lockdown is what stays after it.
        ProtectionCase{"dropped in lockdown",
                       "disconnected",
                       blockNotice,
                       false,
                       true,
                       true,
                       {.state = "blocked", .reasonKey = "blocked.stopped", .blocked = true}},
        ProtectionCase{"lockdown",
                       "disconnected",
                       "",
                       true,
                       true,
                       true,
                       {.state = "lockdown", .reasonKey = "blocked.lockdown", .blocked = true}},
        ProtectionCase{"lockdown after a failed try",
                       "disconnected",
                       "The gateway is not ready.",
                       true,
                       true,
                       true,
                       {.state = "lockdown", .reasonKey = "blocked.lockdown", .blocked = true}},
        // No device: no tunnel and no lockdown to speak of.
        ProtectionCase{"lockdown without a device", "disconnected", "", true, true, false,
                       Protection{"disconnected", "", false}},
        // On the way back the helper's own state says it.
        ProtectionCase{"reconnecting", "reconnecting", blockNotice, true, false, true,
                       Protection{"reconnecting", "", false}}),
    [](const testing::TestParamInfo<ProtectionCase>& param) {
        // Test names may not contain spaces or punctuation, so these become underscores: "dropped,
        // retrying" turns into "dropped__retrying". Names must still differ after this, because
        // GoogleTest rejects duplicates in a suite.
        std::string name;
        // The cast below matters because isalnum is undefined for negative values, which a plain
        // char can hold for bytes outside ASCII.
        for (const char c : param.param.name)
            name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        return name;
    });

TEST(Description, ABlockSaysWhyAndWhatComesNext) {
    auto snapshot = snapshotIn("disconnected");
    snapshot.message = blockNotice;
    snapshot.preferences.autoReconnect = false;
    // Compared with the phrase looked up by key, so the test fixes which reason is chosen and
    // leaves its wording free to change.
    EXPECT_EQ(description(phrasesIn("en"), snapshot, "blocked"),
              phrasesIn("en")("blocked.stopped"));
    // The notice has to go first, because a drop's block takes precedence over lockdown. Lockdown
    // then needs both the preference and a device, so both are set.
    snapshot.message.clear();
    snapshot.preferences.blockWhenDisconnected = true;
    snapshot.device = Device{.id = "d-1", .name = "Laptop", .platform = "linux"};
    EXPECT_EQ(description(phrasesIn("de"), snapshot, "lockdown"),
              phrasesIn("de")("blocked.lockdown"));
}

TEST(CityNames, FromTheLocaleDataWhereAZoneIsNamedAfterTheCity) {
    // One object serves every row, so remembered answers carry over between them. "Amsterdam" in
    // Arabic is asked first for NL and later for FR, with different results, so an answer must not
    // be reused across countries, nor across languages.
    const CityNames cities;
    struct Case {
        Node node;
        std::string language, text;
    } const cases[] = {
        {node("nl-1", "Amsterdam", "NL"), "en", "Amsterdam"},
        {node("nl-1", "Amsterdam", "NL"), "ar", "\u0623\u0645\u0633\u062a\u0631\u062f\u0627\u0645"},
        {node("nl-1", "Amsterdam", "NL"), "ja", "\u30a2\u30e0\u30b9\u30c6\u30eb\u30c0\u30e0"},
        {node("us-1", "New York", "US"), "de", "New York"},
        // No zone of its own, or none of that country: the service's name.
        {node("de-1", "Frankfurt", "DE"), "ar", "Frankfurt"},
        {node("fr-1", "Amsterdam", "FR"), "ar", "Amsterdam"},
        {node("x-1", "Evil\x1b[2J", "DE"), "en", "Evil\\u001B[2J"},
    };
    // Each row is asked twice, since a remembered answer must equal the one first worked out,
    // including the service's name used as a fallback and its escaped form.
    for (const auto& c : cases) {
        EXPECT_EQ(cities(c.node, c.language), c.text) << c.node.name << " in " << c.language;
        // Asked again, from memory.
        EXPECT_EQ(cities(c.node, c.language), c.text);
    }
}

// Counts by each language's own plural rules, in its own digits.
struct CountedCase {
    const char* language;
    // An ICU message pattern: the count picks the plural branch, and "#" inside it becomes the
    // count in the language's digits.
    const char* pattern;
    std::int64_t count;
    const char* text;
};

class Counted : public testing::TestWithParam<CountedCase> {};

TEST_P(Counted, FollowsTheLanguagesPluralRules) {
    const auto& c = GetParam();
    EXPECT_EQ(counted(c.pattern, c.count, c.language), c.text);
}

constexpr const char* englishApps = "{0, plural, one {# app} other {# apps}}";
// Russian picks by the last digits, not by size: 21 takes "one" like 1, 3 takes "few" and 5 takes
// "many". The "other" branch must be there even though whole numbers don't reach it.
constexpr const char* russianApps =
    "{0, plural, one {# приложение} few {# приложения} many {# приложений} other {# приложения}}";

// French counts 0 as "one", hence the singular, and the apostrophe in "qu'on" must survive
// although ICU patterns also use it for quoting. The last pattern lacks the required "other"
// branch, so the result is empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Counted,
    testing::Values(CountedCase{"en", englishApps, 1, "1 app"},
                    CountedCase{"en", englishApps, 0, "0 apps"},
                    CountedCase{"en", englishApps, 3, "3 apps"},
                    CountedCase{"ru", russianApps, 1, "1 приложение"},
                    CountedCase{"ru", russianApps, 3, "3 приложения"},
                    CountedCase{"ru", russianApps, 5, "5 приложений"},
                    CountedCase{"ru", russianApps, 21, "21 приложение"},
                    CountedCase{"ar", "{0, plural, few {# تطبيقات} other {# تطبيق}}", 3,
                                "٣ تطبيقات"},
                    CountedCase{"fr", "{0, plural, one {# appli} other {# applis}} qu'on voit", 0,
                                "0 appli qu'on voit"},
                    CountedCase{"en", "{0, plural, one {# app}", 2, ""}));

TEST(CountedKey, ReadsTheLanguagesTable) {
    // Without tables, the key itself, as for every text.
    const Phrasebook none;
    EXPECT_EQ(counted(none, "split.count", 4), "split.count");
    // The exact wording is left open: the text must contain the count and differ from the English
    // one, which shows that the German table was used and not the English fallback.
    const auto german = counted(phrasesIn("de"), "split.count", 1);
    EXPECT_NE(german.find('1'), std::string::npos) << german;
    EXPECT_NE(german, counted(phrasesIn("en"), "split.count", 1));
}

}  // namespace
}  // namespace quorvane
