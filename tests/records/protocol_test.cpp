/*
 * Pins the JSON of the protocol: commands going in, replies coming back, and the snapshot a reply
 * carries, with its preferences and plan summary inside. Values are built, encoded and decoded
 * again, or a JSON object is altered by a key and fed to fromJson, with failingKey reporting which
 * key the decode blames. Two rules run through the cases: a required key must be present even
 * where the type has an initial value, while an optional key may be missing but not mistyped.
 * Times are written as seconds from the 2001 reference date.
 */
#include "core/records/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include "tests/records/failing_key.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

const SystemTime referenceDate = SystemTime{std::chrono::seconds{referenceDateUnixSeconds}};

// Collects the keys in a set, so a comparison ignores their order in the object and catches a
// surplus key as well as a missing one.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

TEST(SnapshotTest, InitialSnapshotEncodesExactlyTheInitialKeys) {
    // Read back with a plain parse, so the keys checked are those in the text, not those the
    // decoder knows.
    const Json json = Json::parse(encode(Snapshot{}));
    EXPECT_EQ(keysOf(json),
              (std::set<std::string>{"state", "message", "active", "nodes", "download", "upload",
                                     "preferences", "reauthRequired", "version"}));
    EXPECT_EQ(json["state"], "unactivated");
    EXPECT_EQ(json["message"], "");
    EXPECT_EQ(json["active"], false);
    EXPECT_EQ(json["nodes"], Json::array());
    EXPECT_EQ(json["download"], 0);
    EXPECT_EQ(json["upload"], 0);
    EXPECT_EQ(json["reauthRequired"], false);
    EXPECT_EQ(json["version"], "0.1.1");
    EXPECT_EQ(json["preferences"], (Json{{"autoReconnect", true},
                                         {"ipv4Only", false},
                                         {"startWithMac", false},
                                         {"allowLAN", true},
                                         {"blockWhenDisconnected", false},
                                         {"connectAtStart", false},
                                         {"splitMode", "off"},
                                         {"splitApps", Json::array()}}));
}

TEST(SnapshotTest, EncodingIsCompact) {
    const std::string text = encode(Snapshot{});
    // The initial values contain no spaces or line breaks themselves, so one found here would come
    // from formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(SnapshotTest, ConnectedAtIsSecondsSinceTheReferenceDate) {
    Snapshot snapshot;
    snapshot.connectedAt = referenceDate + 100s;
    const std::string text = encode(snapshot);
    // The trailing comma makes sure the number ends there: 100.0 or 1000 would not match.
    EXPECT_NE(text.find("\"connectedAt\":100,"), std::string::npos) << text;
    EXPECT_EQ(decode<Snapshot>(text).connectedAt, referenceDate + 100s);
}

TEST(SnapshotTest, EveryRequiredKeyIsRequiredEvenWithAnInitialValue) {
    const Json full = Snapshot{}.toJson();
    for (const char* key : {"state", "message", "active", "nodes", "download", "upload",
                            "preferences", "reauthRequired", "version"}) {
        // Each pass drops one key from a complete copy. The error must name that key; the initial
        // value a fresh Snapshot has for it must not fill the gap.
        Json json = full;
        json.erase(key);
        EXPECT_EQ(failingKey([&] { return Snapshot::fromJson(json); }), key);
    }
}

TEST(SnapshotTest, FullSnapshotRoundTrips) {
    Snapshot snapshot;
    snapshot.state = std::string(states::connected);
    snapshot.device = Device{"d", "Laptop", "Linux"};
    snapshot.active = true;
    snapshot.nodes.push_back(Node{.id = "n1",
                                  .locationId = "l1",
                                  .name = "Oslo",
                                  .country = "Norway",
                                  .countryCode = "NO",
                                  .region = "Oslo",
                                  .hostname = "osl1.vpn.quorvane.com",
                                  .port = 443,
                                  .protocol = "tcp",
                                  .available = true,
                                  .testing = false,
                                  .address = "198.51.100.2"});
    snapshot.selectedNodeId = "n1";
    // A quarter of a second is exact in binary, so 820000000.25 survives the trip through a JSON
    // number without rounding.
    snapshot.connectedAt = referenceDate + 820'000'000s + 250ms;
    // Beyond the 32-bit maximum of 4294967295, so a narrower counter would not come back equal.
    snapshot.download = 9'000'000'000;
    snapshot.upload = 3;
    snapshot.preferences.lastNodeId = "n1";
    snapshot.reauthRequired = true;
    snapshot.suggestedDeviceName = "Laptop";
    snapshot.plan = PlanSummary{.status = "active",
                                .periodEnd = referenceDate + 830'000'000s,
                                .cancelAtEnd = true,
                                .complimentaryUntil = referenceDate + 820'500'000s};
    // Compares whole snapshots. A new field needs a value above that differs from its initial one,
    // or its loss in the JSON would go unnoticed.
    EXPECT_EQ(decode<Snapshot>(encode(snapshot)), snapshot);
}

// The account service counts from 1970, the protocol from 2001.
TEST(PlanSummaryTest, TakesTheAccountsPlanAndComplimentaryPeriodAsPointsInTime) {
    const Account account{.device = Device{"d", "Laptop", "Linux"},
                          .active = true,
                          .plan = Plan{.status = "past_due",
                                       .periodEnd = 1'798'761'600,  // 2027-01-01
                                       .cancelAtEnd = true,
                                       .failedPayments = 2},
                          .service = Entitlement{.complimentaryUntil = 1'801'440'000}};
    // The summary holds the account's Unix seconds as instants; the shift to the reference date
    // appears when it is written as JSON.
    const PlanSummary summary = PlanSummary::of(account);
    EXPECT_EQ(summary.status, "past_due");
    EXPECT_EQ(summary.periodEnd, SystemTime{1'798'761'600s});
    EXPECT_TRUE(summary.cancelAtEnd);
    EXPECT_EQ(summary.complimentaryUntil, SystemTime{1'801'440'000s});
    const Json json = summary.toJson();
    // 1798761600 - 978307200 = 820454400 seconds after the reference date.
    EXPECT_EQ(json["periodEnd"], 1'798'761'600 - referenceDateUnixSeconds);
    EXPECT_EQ(PlanSummary::fromJson(json), summary);

    // Without a plan or a standing: an empty summary, which still says the
    // account answered.
    const PlanSummary none = PlanSummary::of(Account{.active = true});
    EXPECT_EQ(none, PlanSummary{});
    // cancelAtEnd is written even when false, while the empty status and the two absent dates
    // leave no key.
    EXPECT_EQ(none.toJson(), (Json{{"cancelAtEnd", false}}));
    // An instant no clock can hold is left out, not wrapped.
    const PlanSummary far = PlanSummary::of(
        Account{.plan = Plan{.periodEnd = std::numeric_limits<std::int64_t>::max()}});
    EXPECT_FALSE(far.periodEnd);
}

// A helper from before the plan sends no "plan"; a peer may know only some
// of its keys. Both decode; a key of the wrong type still fails.
TEST(PlanSummaryTest, OlderAndPartialSnapshotsDecode) {
    Json older = Snapshot{}.toJson();
    older.erase("plan");
    EXPECT_FALSE(Snapshot::fromJson(older).plan);

    Json partial = older;
    // With the date alone given, status falls back to an empty string and cancelAtEnd to false.
    partial["plan"] = Json{{"periodEnd", 100}};
    const auto plan = Snapshot::fromJson(partial).plan;
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->periodEnd, referenceDate + 100s);
    EXPECT_EQ(plan->status, "");
    EXPECT_FALSE(plan->cancelAtEnd);
    EXPECT_FALSE(plan->complimentaryUntil);

    partial["plan"] = Json{{"cancelAtEnd", "yes"}};
    // The path shows that an error from the plan's own decode gets the key it sits under as a
    // prefix.
    EXPECT_EQ(failingKey([&] { return Snapshot::fromJson(partial); }), "plan.cancelAtEnd");
}

TEST(SnapshotTest, StatesAreTheNineOfTheProtocol) {
    // Copied into a set so that a name listed twice would lower the count.
    const std::set<std::string_view> all(states::all.begin(), states::all.end());
    EXPECT_EQ(all.size(), 9u);
    EXPECT_TRUE(all.contains(Snapshot{}.state));
}

TEST(PreferencesTest, InitialValuesAndEquality) {
    const Preferences initial;
    EXPECT_TRUE(initial.autoReconnect);
    EXPECT_FALSE(initial.ipv4Only);
    EXPECT_FALSE(initial.startWithMac);
    EXPECT_FALSE(initial.lastNodeId);
    Preferences other = initial;
    // Setting the optional id alone must make the two unequal, so the comparison has to cover it.
    other.lastNodeId = "n";
    EXPECT_NE(initial, other);
}

// The initial values do not stand in for these three: a record lacking one fails instead of having
// a choice made for it.
TEST(PreferencesTest, RequiresTheThreeBooleans) {
    for (const char* key : {"autoReconnect", "ipv4Only", "startWithMac"}) {
        Json json = Preferences{}.toJson();
        json.erase(key);
        EXPECT_THROW(Preferences::fromJson(json), DecodingError) << key;
    }
}

// Files and apps from before the kill switch carry neither key.
TEST(PreferencesTest, TheKillSwitchKeysAreOptionalButTyped) {
    // Holds the three required keys and nothing else. autoReconnect is false here, unlike its
    // initial value, so the check below shows that the record was really read.
    const Json older{{"autoReconnect", false}, {"ipv4Only", false}, {"startWithMac", false}};
    const Preferences decoded = Preferences::fromJson(older);
    EXPECT_TRUE(decoded.allowLAN);
    EXPECT_FALSE(decoded.blockWhenDisconnected);
    EXPECT_FALSE(decoded.autoReconnect);

    EXPECT_FALSE(decoded.connectAtStart);

    Preferences chosen;
    // Each of the three is set opposite to its initial value, so a key lost on the way would come
    // back as the default and break the equality.
    chosen.allowLAN = false;
    chosen.blockWhenDisconnected = true;
    chosen.connectAtStart = true;
    EXPECT_EQ(Preferences::fromJson(chosen.toJson()), chosen);

    for (const char* key : {"allowLAN", "blockWhenDisconnected", "connectAtStart"}) {
        Json wrong = older;
        // A number is not taken for a boolean: the key may be absent, but when present it must
        // have the right type.
        wrong[key] = 1;
        EXPECT_THROW(Preferences::fromJson(wrong), DecodingError) << key;
    }
}

// A row with a command demands equality, so fields its text leaves out must be absent from the
// result as well.
struct CommandCase {
    const char* text;
    std::optional<Command> expected;  // nullopt: must fail
};

TEST(CommandTest, DecodingTable) {
    // Decoding checks shape, not meaning: the operation "bogus" passes, so whoever runs a command
    // has to deal with unknown names. Unknown keys such as "extra" are ignored and a null nodeId
    // reads as absent, while a null operation fails. The Preferences initializer below is
    // positional: autoReconnect, ipv4Only, startWithMac, lastNodeId. Reordering those fields would
    // change what the row expects.
    const CommandCase cases[] = {
        {R"({"operation":"status"})", Command{.operation = "status"}},
        {R"({"operation":"connect","nodeId":null})", Command{.operation = "connect"}},
        {R"({"operation":"connect","nodeId":"n1","extra":[1,2]})",
         Command{.operation = "connect", .nodeId = "n1"}},
        {R"({"operation":"bogus"})", Command{.operation = "bogus"}},
        {R"({"operation":"activate","activationCode":"ABCD-1234","deviceName":"Work"})",
         Command{.operation = "activate", .activationCode = "ABCD-1234", .deviceName = "Work"}},
        {R"({"operation":"preferences","preferences":{"autoReconnect":false,"ipv4Only":true,
            "startWithMac":true,"lastNodeId":"n2"}})",
         Command{.operation = "preferences", .preferences = Preferences{false, true, true, "n2"}}},
        {R"({"operation":"preferences","preferences":{"autoReconnect":true,"ipv4Only":true}})",
         std::nullopt},
        {R"({"operation":7})", std::nullopt},
        {R"({"operation":null})", std::nullopt},
        {R"({"nodeId":"n1"})", std::nullopt},
        {R"({"operation":"connect","nodeId":5})", std::nullopt},
        {R"(["operation","status"])", std::nullopt},
        {R"("status")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(decode<Command>(c.text), *c.expected) << c.text;
        } else {
            EXPECT_THROW(decode<Command>(c.text), DecodingError) << c.text;
        }
    }
}

TEST(CommandTest, AbsentFieldsAreLeftOut) {
    // Unset optional fields get no key at all, not a null.
    EXPECT_EQ(encode(Command{.operation = "status"}), R"({"operation":"status"})");
    const Command connect{.operation = "connect", .nodeId = "n1"};
    EXPECT_EQ(decode<Command>(encode(connect)), connect);
}

TEST(ReplyTest, CancelledReplyRoundTripsUnchanged) {
    // A cancelled operation is reported as ok, with a code but no error text, so a code alone does
    // not mean failure.
    const Reply reply{.ok = true, .snapshot = Snapshot{}, .code = std::string(codes::cancelled)};
    const Reply back = decode<Reply>(encode(reply));
    EXPECT_EQ(back, reply);
    EXPECT_FALSE(back.error);
    EXPECT_FALSE(Json::parse(encode(reply)).contains("error"));
}

TEST(ReplyTest, RequiresOkAndSnapshot) {
    const Json snapshot = Snapshot{}.toJson();
    EXPECT_THROW(Reply::fromJson(Json{{"snapshot", snapshot}}), DecodingError);
    EXPECT_THROW(Reply::fromJson(Json{{"ok", true}}), DecodingError);
    EXPECT_THROW(Reply::fromJson(Json{{"ok", 1}, {"snapshot", snapshot}}), DecodingError);
    Json badSnapshot = snapshot;
    // The reply decodes its snapshot in full, so a missing key inside it fails the whole reply,
    // under the path snapshot.version.
    badSnapshot.erase("version");
    EXPECT_EQ(failingKey([&] {
                  return Reply::fromJson(Json{{"ok", true}, {"snapshot", badSnapshot}});
              }),
              "snapshot.version");
    // A failed reply still carries a snapshot, and its null code reads as absent.
    const Reply failed = Reply::fromJson(Json{
        {"ok", false}, {"snapshot", snapshot}, {"error", "Unknown command."}, {"code", nullptr}});
    EXPECT_EQ(failed.error, "Unknown command.");
    EXPECT_FALSE(failed.code);
}

}  // namespace
}  // namespace quorvane
