/*
 * Checks how an installation's identity is made, read and written. Several cases start from one
 * minimal JSON file and drop, add or mistype a key, then expect either a decoded value or a
 * DecodingError. Writing is checked through toJson, where unset optional values must leave no key
 * behind. Tokens get a case of their own because their lifetime arrives as a duration and must be
 * held as a point in time.
 */
#include "core/records/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/records/uuid.hpp"
#include "tests/records/failing_key.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

const SystemTime referenceDate = SystemTime{std::chrono::seconds{referenceDateUnixSeconds}};

constexpr const char* minimalFile = R"({"installationId":"0F8E5C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
    "preferences":{"autoReconnect":true,"ipv4Only":false,"startWithMac":false},
    "needsRecovery":false})";

TEST(IdentityTest, FreshIdentitiesHaveTheInitialValuesAndDistinctIds) {
    const Identity a;
    const Identity b;
    EXPECT_TRUE(isCanonicalUUID(a.installationId)) << a.installationId;
    EXPECT_NE(a.installationId, b.installationId);
    EXPECT_EQ(a.preferences, Preferences{});
    EXPECT_FALSE(a.needsRecovery);
    EXPECT_FALSE(a.lastDeviceName);
    EXPECT_FALSE(a.tokens);
}

TEST(IdentityTest, MinimalFileDecodesWithOptionalsAbsent) {
    const Identity identity = decode<Identity>(minimalFile);
    EXPECT_EQ(identity.installationId, "0F8E5C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_FALSE(identity.lastDeviceName);
    EXPECT_FALSE(identity.tokens);
}

TEST(IdentityTest, RequiredKeysFailTheDecode) {
    for (const char* key : {"installationId", "preferences", "needsRecovery"}) {
        // Parsed afresh on each pass, so exactly one key is missing at a time.
        Json json = Json::parse(minimalFile);
        json.erase(key);
        EXPECT_THROW(Identity::fromJson(json), DecodingError) << key;
    }
    Json mistyped = Json::parse(minimalFile);
    // Zero is a number, not a JSON boolean, and is refused rather than read as false.
    mistyped["needsRecovery"] = 0;
    EXPECT_THROW(Identity::fromJson(mistyped), DecodingError);
}

TEST(IdentityTest, AbsentOptionalsAreNotWritten) {
    Identity identity;
    const Json json = identity.toJson();
    EXPECT_FALSE(json.contains("lastDeviceName"));
    EXPECT_FALSE(json.contains("tokens"));
    // The three are installationId, preferences and needsRecovery; a new key written
    // unconditionally would break this count.
    EXPECT_EQ(json.size(), 3u);
}

// Files written before the sign-out mark existed read as not signed out.
TEST(IdentityTest, TheSignOutMarkIsWrittenOnlyWhenSet) {
    Identity identity = decode<Identity>(minimalFile);
    EXPECT_FALSE(identity.signedOut);
    identity.signedOut = true;
    const Json json = identity.toJson();
    EXPECT_EQ(json["signedOut"], true);
    EXPECT_EQ(Identity::fromJson(json), identity);
    Json mistyped = json;
    mistyped["signedOut"] = "yes";
    EXPECT_THROW(Identity::fromJson(mistyped), DecodingError);
}

TEST(IdentityTest, TokensInsideKeepTheirExpiry) {
    Json json = Json::parse(minimalFile);
    json["lastDeviceName"] = "Laptop";
    json["tokens"] = Json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
    // expires_in counts from the time passed to the decode: 10 s plus 3600 s gives an expiry 3610
    // s past the reference date.
    const Identity identity = Identity::fromJson(json, referenceDate + 10s);
    ASSERT_TRUE(identity.tokens);
    EXPECT_EQ(identity.tokens->expiresAt, referenceDate + 3610s);
    EXPECT_EQ(identity.lastDeviceName, "Laptop");
    // Decoding with a much later time must not move the expiry, so the written form has to carry
    // the instant and not the duration.
    EXPECT_EQ(decode<Identity>(encode(identity), referenceDate + 99999s), identity);
    EXPECT_FALSE(identity.signedOut);

    json["tokens"].erase("refresh_token");
    EXPECT_EQ(failingKey([&] { return Identity::fromJson(json); }), "tokens.refresh_token");
}

}  // namespace
}  // namespace quorvane
