/*
 * Checks how the account records are read from JSON and written back: nodes and locations,
 * devices, accounts, connection grants and tokens. Tests start from a complete object, change or
 * remove a key, and expect either a record or an error that names the path of the offending key,
 * such as `locations[1].testing`. Round trips through `toJson` and `fromJson` show that nothing is
 * lost and that absent values stay absent. The token tests also pass in the time of decoding, from
 * which the expiry is worked out once.
 */
#include "core/records/account.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/records/failing_key.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A fixed point in time, so the expected expiry values can be written as plain numbers.
const SystemTime referenceDate = SystemTime{std::chrono::seconds{referenceDateUnixSeconds}};

// Sets the optional `address` and `ipv6` too, so a test can remove them. Returns a new object on
// each call, which callers may edit freely.
Json nodeJson() {
    return Json::parse(R"({
        "id": "de-fra-1", "locationId": "de-fra", "name": "Frankfurt", "country": "Germany",
        "countryCode": "DE", "region": "Hesse", "hostname": "fra1.vpn.quorvane.com",
        "port": 1194, "protocol": "udp", "available": true, "testing": false,
        "address": "203.0.113.7", "ipv6": true
    })");
}

Node sampleNode() {
    return Node::fromJson(nodeJson());
}

// One decode per row: `mutate` edits a valid object; `key` is the key the
// error must name, or empty when the decode must succeed.
struct NodeCase {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*mutate)(Json&);
    const char* failingKey;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; otherwise a
// failure would show the raw bytes of the struct.
void PrintTo(const NodeCase& row, std::ostream* out) {
    *out << row.what;
}

class NodeDecoding : public testing::TestWithParam<NodeCase> {};

TEST_P(NodeDecoding, FollowsTheJsonRules) {
    Json json = nodeJson();
    GetParam().mutate(json);
    // An empty `failingKey` stands for success and is swapped for `decoded`, the value compared
    // with when nothing fails.
    const std::string expected = GetParam().failingKey[0] == '\0' ? decoded : GetParam().failingKey;
    EXPECT_EQ(failingKey([&] { return Node::fromJson(json); }), expected);
}

// Types are strict: 1 isn't a bool, "1194" isn't a number, and even 1194.0 is refused for the port
// because it's written as a floating-point value. Null is fine for an optional key but not for a
// required one, and unknown keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeDecoding,
    testing::Values(NodeCase{"complete", [](Json&) {}, ""},
                    NodeCase{"address null", [](Json& j) { j["address"] = nullptr; }, ""},
                    NodeCase{"optionals missing",
                             [](Json& j) {
                                 j.erase("address");
                                 j.erase("ipv6");
                             },
                             ""},
                    NodeCase{"unknown key", [](Json& j) { j["flag"] = "x"; }, ""},
                    NodeCase{"testing missing", [](Json& j) { j.erase("testing"); }, "testing"},
                    NodeCase{"testing null", [](Json& j) { j["testing"] = nullptr; }, "testing"},
                    NodeCase{"available as 1", [](Json& j) { j["available"] = 1; }, "available"},
                    NodeCase{"port as text", [](Json& j) { j["port"] = "1194"; }, "port"},
                    NodeCase{"port fractional", [](Json& j) { j["port"] = 1194.5; }, "port"},
                    NodeCase{"port 1194.0", [](Json& j) { j["port"] = 1194.0; }, "port"},
                    NodeCase{"id as number", [](Json& j) { j["id"] = 7; }, "id"},
                    NodeCase{"ipv6 as text", [](Json& j) { j["ipv6"] = "yes"; }, "ipv6"},
                    NodeCase{"key case matters",
                             [](Json& j) {
                                 // Moves the value to a key that differs only in case. It is then
                                 // just an unknown key, and the error names the missing
                                 // `hostname`.
                                 j["Hostname"] = j["hostname"];
                                 j.erase("hostname");
                             },
                             "hostname"}),
    [](const testing::TestParamInfo<NodeCase>& row) {
        // Test names may hold only letters, digits and underscores, so "port 1194.0" becomes
        // "port_1194_0". Names must still differ after that, so two rows can't be told apart by
        // punctuation alone.
        std::string name = row.param.what;
        for (auto& c : name) {
            // The cast matters because `isalnum` is undefined for negative values, which a plain
            // char can have.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(NodeTest, NodesInsideLocationsFailTheWholeList) {
    Json json{{"locations", Json::array({nodeJson(), nodeJson()})}};
    // The first node stays valid, yet no shortened list comes back: one bad node fails the whole
    // decode, and the index in the path tells which.
    json["locations"][1].erase("testing");
    EXPECT_EQ(failingKey([&] { return Locations::fromJson(json); }), "locations[1].testing");
}

TEST(NodeTest, EmptyLocationsDecodeToAnEmptyList) {
    // Only an array under `locations` will do. Empty is a valid answer, while null, an object or a
    // bare array is an error and not taken as empty.
    EXPECT_TRUE(Locations::fromJson(Json::parse(R"({"locations":[]})")).locations.empty());
    EXPECT_THROW(Locations::fromJson(Json::parse(R"({"locations":null})")), DecodingError);
    EXPECT_THROW(Locations::fromJson(Json::parse(R"({"locations":{}})")), DecodingError);
    EXPECT_THROW(Locations::fromJson(Json::parse(R"([])")), DecodingError);
}

TEST(NodeTest, EqualityIsFieldByFieldIdentityIsById) {
    Node a = sampleNode();
    Node b = a;
    EXPECT_EQ(a, b);
    // A changed availability makes the records unequal, yet they are still the same location,
    // since `sameLocation` goes by `id`.
    b.available = false;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.sameLocation(b));
    b.id = "other";
    EXPECT_FALSE(a.sameLocation(b));
}

TEST(NodeTest, AbsentOptionalsAreLeftOutWhenEncoding) {
    Node node = sampleNode();
    node.address.reset();
    node.ipv6.reset();
    const Json out = node.toJson();
    // The keys are left out altogether, not written as null, and decoding the result gives an
    // equal node.
    EXPECT_FALSE(out.contains("address"));
    EXPECT_FALSE(out.contains("ipv6"));
    EXPECT_EQ(Node::fromJson(out), node);
}

TEST(DeviceTest, ConstructorOrderAndEquality) {
    const Device a{"d1", "Laptop", "Linux"};
    EXPECT_EQ(a.id, "d1");
    EXPECT_EQ(a.name, "Laptop");
    EXPECT_EQ(a.platform, "Linux");
    // The inner parentheses are needed: the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(a, (Device{"d1", "Laptop", "Linux"}));
    EXPECT_NE(a, (Device{"d1", "Laptop", "macOS"}));
    EXPECT_EQ(Device::fromJson(a.toJson()), a);
}

TEST(AccountTest, PlanAndServiceAreOptionalActiveIsNot) {
    const Json device{{"id", "d"}, {"name", "n"}, {"platform", "p"}};
    const Account bare = Account::fromJson(Json{{"device", device}, {"active", true}});
    EXPECT_FALSE(bare.plan);
    EXPECT_FALSE(bare.service);
    // Comparing the whole object shows that an absent plan or service adds no key, not even a null
    // one.
    EXPECT_EQ(bare.toJson(), (Json{{"device", device}, {"active", true}}));

    EXPECT_THROW(Account::fromJson(Json{{"device", device}}), DecodingError);
    EXPECT_THROW(Account::fromJson(Json{{"active", true}}), DecodingError);
}

TEST(AccountTest, CarriesPlanAndEntitlementUnchanged) {
    const Json json = Json::parse(R"({
        "device": {"id": "d", "name": "n", "platform": "p"}, "active": false,
        "plan": {"status": "past_due", "periodEnd": 1767225600, "cancelAtEnd": true,
                 "failedPayments": 2},
        "service": {"suspended": true, "complimentaryUntil": null}
    })");
    const Account account = Account::fromJson(json);
    ASSERT_TRUE(account.plan);
    EXPECT_EQ(account.plan->periodEnd, 1767225600);
    EXPECT_EQ(account.plan->failedPayments, 2);
    ASSERT_TRUE(account.service);
    // An explicit null reads the same as a missing value.
    EXPECT_FALSE(account.service->complimentaryUntil);
    EXPECT_EQ(Account::fromJson(account.toJson()), account);

    // Edits a copy. `plan` may be missing, but once it's there it must be complete, and the error
    // path goes down into it.
    Json badPlan = json;
    badPlan["plan"].erase("cancelAtEnd");
    EXPECT_EQ(failingKey([&] { return Account::fromJson(badPlan); }), "plan.cancelAtEnd");
}

TEST(VPNConnectionTest, OnlyStateIsRequired) {
    const auto grant = VPNConnection::fromJson(Json{{"state", "switching"}});
    // With only `state` given, every other field must equal its default, so nothing is made up for
    // missing keys.
    EXPECT_EQ(grant, (VPNConnection{.state = "switching"}));
    EXPECT_EQ(grant.toJson(), (Json{{"state", "switching"}}));
    EXPECT_THROW(VPNConnection::fromJson(Json{{"connectionId", "c"}}), DecodingError);
}

TEST(VPNConnectionTest, ExpiresAtIsUnixSecondsAndRoundTrips) {
    Json json = Json::parse(R"({
        "connectionId": "c-1", "nodeId": "de-fra-1", "state": "ready",
        "expiresAt": 1767225600, "renewAfter": 1767225300, "credential": "secret",
        "username": "u", "profile": "<ca>x</ca>", "ipv4Only": false
    })");
    json["node"] = nodeJson();
    const auto grant = VPNConnection::fromJson(json);
    EXPECT_EQ(grant.expiresAt, 1767225600);
    EXPECT_EQ(grant.node, sampleNode());
    // Optional keys are all filled in here, so any key lost or renamed on the way would break the
    // equality.
    EXPECT_EQ(grant.toJson(), json);

    // A fraction of a second is refused, not rounded.
    json["expiresAt"] = 1767225600.5;
    EXPECT_THROW(VPNConnection::fromJson(json), DecodingError);
}

TEST(TokensTest, ExpiryIsFixedAtDecodingAndKeptAfterwards) {
    const SystemTime t = referenceDate + 800'000'000s;
    const Json service =
        Json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
    const Tokens tokens = Tokens::fromJson(service, t);
    // The expiry is the decoding time plus `expires_in`, here 3600 seconds after `t`.
    EXPECT_EQ(tokens.expiresAt, t + 3600s);
    EXPECT_FALSE(tokens.device);

    const Json stored = tokens.toJson();
    // Stored as seconds since the reference date, not Unix time: 800,000,000 + 3,600 =
    // 800,003,600.
    EXPECT_EQ(stored["expiresAt"], 800'003'600);
    EXPECT_FALSE(stored.contains("device"));
    // The three keys the service sends plus `expiresAt`.
    EXPECT_EQ(stored.size(), 4u);

    // Reads the stored form at later times and at an earlier one. The stored `expiresAt` must win
    // over `expires_in`, or each reload would push the expiry further out.
    for (const SystemTime later : {t, t + 1h, t + 24h * 400, referenceDate}) {
        EXPECT_EQ(Tokens::fromJson(stored, later).expiresAt, t + 3600s);
    }
    EXPECT_EQ(decode<Tokens>(encode(tokens), t + 99h), tokens);
}

TEST(TokensTest, ServiceKeysAreRequiredExactly) {
    struct Case {
        const char* text;
        const char* failingKey;
    } const cases[] = {
        {R"({"accessToken":"a","refresh_token":"r","expires_in":3600})", "access_token"},
        {R"({"access_token":"a","expires_in":3600})", "refresh_token"},
        {R"({"access_token":"a","refresh_token":"r"})", "expires_in"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", "expires_in"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})", "expires_in"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"expiresAt":"x"})",
         "expiresAt"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"device":{"id":"d"}})",
         "device.name"},
        {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})",
         "expires_in"},
    };
    // The last row holds the largest signed 64-bit integer. It parses as an integer but can't be
    // added to the current time, so it must be refused by name and not overflow. An `expiresAt` of
    // the wrong type is also an error, though `expires_in` alone would do.
    for (const auto& c : cases) {
        EXPECT_EQ(failingKey([&] { return Tokens::fromJson(Json::parse(c.text), referenceDate); }),
                  c.failingKey)
            << c.text;
    }
}

TEST(TokensTest, NullExpiresAtIsDerivedAndDeviceIsKept) {
    const Json json = Json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":60,
        "expiresAt":null,"device":{"id":"d","name":"n","platform":"p"}})");
    const Tokens tokens = Tokens::fromJson(json, referenceDate);
    // Null counts as absent, so the expiry is derived as for a fresh answer from the service: the
    // reference date plus 60 seconds.
    EXPECT_EQ(tokens.expiresAt, referenceDate + 60s);
    EXPECT_EQ(tokens.device, (Device{"d", "n", "p"}));
    EXPECT_EQ(tokens.toJson()["device"], json["device"]);
}

}  // namespace
}  // namespace quorvane
