/*
 * Checks how settings text becomes a Settings value: text without assignments gives the defaults,
 * assignments replace them one by one, and a refused line raises a ClientError that gives its line
 * number.
 */
#include "core/records/settings.hpp"

#include <gtest/gtest.h>

#include "core/records/errors.hpp"

namespace quorvane {
namespace {

TEST(SettingsTest, DefaultsAreHttpsWithTheApiPath) {
    const Settings defaults;
    EXPECT_TRUE(defaults.api.starts_with("https://"));
    EXPECT_TRUE(defaults.api.ends_with("/api"));
    EXPECT_TRUE(defaults.website.starts_with("https://"));
    EXPECT_FALSE(defaults.caFile);
    EXPECT_FALSE(defaults.journal);
    EXPECT_EQ(Settings::parse(""), defaults);
    EXPECT_EQ(Settings::parse("# nothing here\n\n   \n"), defaults);
}

TEST(SettingsTest, OverridesEveryKey) {
    // The sample mixes the spacing the parser has to accept: none or several blanks around "=",
    // blanks at either end, and one CRLF ending, whose carriage return must not end up in website.
    const Settings settings = Settings::parse(
        "# sandbox\n"
        "api = https://127.0.0.1:8443/api\n"
        "website=https://localhost:8443\r\n"
        "  gateway-domain   =  sandbox.test  \n"
        "ca-file = /var/lib/quorvane-sandbox/ca.pem\n"
        "journal = on\n");
    EXPECT_EQ(settings.api, "https://127.0.0.1:8443/api");
    EXPECT_EQ(settings.website, "https://localhost:8443");
    EXPECT_EQ(settings.gatewayDomain, "sandbox.test");
    EXPECT_EQ(settings.caFile, "/var/lib/quorvane-sandbox/ca.pem");
    EXPECT_TRUE(settings.journal);
    // Off is also the default, so this shows that the word is accepted, not that it changes the
    // value.
    EXPECT_FALSE(Settings::parse("journal = off").journal);
}

TEST(SettingsTest, RejectsBadLinesNamingThem) {
    struct Case {
        const char* text;
        const char* quoted;  // must appear in the message
    } const cases[] = {
        {"api https://x/api", "line 1: \"api https://x/api\""},
        {"\nproxy = http://p", "line 2: \"proxy = http://p\""},
        {"api = http://insecure.example/api", "line 1"},
        {"api = https://host.example/v2", "line 1"},
        {"api = https:///api", "line 1"},
        {"api = https://host.example:99999/api", "line 1"},
        {"website = https://host.example/path", "line 1"},
        {"website = ", "line 1"},
        {"gateway-domain = Example.COM", "line 1"},
        {"gateway-domain = bad..name", "line 1"},
        {"gateway-domain = .name", "line 1"},
        {"ca-file = relative.pem", "line 1"},
        {"journal = yes", "line 1"},
        {"website = https://a.example\nwebsite = https://b.example", "line 2"},
    };
    for (const auto& c : cases) {
        try {
            Settings::parse(c.text);
            // Reached when parse() accepts the text. ADD_FAILURE records that and lets the
            // remaining rows run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ClientError& error) {
            EXPECT_NE(std::string(error.what()).find(c.quoted), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace quorvane
