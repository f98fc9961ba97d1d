/*
 * Checks how the helper reads the files it starts from: the signing metadata in the plist, the
 * owner record, the login uid range and the settings. The parsers take bytes and need no
 * privileges, while loading settings looks at ownership and mode and so needs root. Malformed
 * metadata or owner records end in a ClientError with one fixed message per kind, whereas unusable
 * login.defs entries fall back to defaults.
 */
#include "helper/daemon/install_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/records/errors.hpp"
#include "tests/daemon/plists.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace testing;

// The same three keys must come out of both plist encodings.
TEST(SigningMetadata, ReadsTheThreeKeysFromXmlAndBinaryLists) {
    const auto xml = parseSigningMetadata(keys("ABCDE12345", std::string(64, '!')));
    EXPECT_EQ(xml.team, "ABCDE12345");
    EXPECT_EQ(xml.runtimeSHA256, std::string(64, '!')) << "only the length is checked here";
    EXPECT_EQ(xml.helperSHA256, digest);
    EXPECT_EQ(parseSigningMetadata(binaryPlist("ZZZZZ00000")).team, "ZZZZZ00000");
}

TEST(SigningMetadata, RefusesEveryOtherShape) {
    // A team is exactly ten capitals or digits, and a digest exactly 64 characters, hence the
    // lengths 9, 11, 63 and 65. The integer 1234567890 has ten valid digits but is the wrong type,
    // and the last entry is a valid list cut off after 200 bytes.
    const std::string cases[] = {
        keys("ABCDE1234"),
        keys("ABCDE123456"),
        keys("abcde12345"),
        keys("ABCDE-2345"),
        keys("ABCDE12345", std::string(63, 'a')),
        keys("ABCDE12345", digest, std::string(65, 'a')),
        xmlPlist("<dict><key>QRVTeamIdentifier</key><integer>1234567890</integer>"
                 "<key>QRVRuntimeSHA256</key><string>" +
                 digest + "</string><key>QRVHelperSHA256</key><string>" + digest +
                 "</string></dict>"),
        xmlPlist("<dict><key>QRVTeamIdentifier</key><string>ABCDE12345</string></dict>"),
        xmlPlist("<array><string>ABCDE12345</string></array>"),
        binaryPlist(std::string{"ABCDE\0FGHI", 10}),
        "not a property list",
        "",
        keys("ABCDE12345").substr(0, 200),
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(messageOf<ClientError>([&] { parseSigningMetadata(bytes); }), badMetadataMessage)
            << bytes;
    }
}

TEST(Owner, TakesAnUnsignedUidOfALoginAccount) {
    const LoginUids debian;  // 1000..60000
    // Both ends of the range are included. 500 passes below only because that range starts there.
    EXPECT_EQ(parseOwner(R"({"uid":1000})", debian), 1000u);
    EXPECT_EQ(parseOwner(R"({"uid":60000,"gid":20})", debian), 60000u);
    EXPECT_EQ(parseOwner(R"({"uid":500})", LoginUids{.min = 500, .max = 60000}), 500u);
    // Written by a helper that took any uid from 500 (a system account):
    // refused like any other bad owner.
    for (const std::string bytes :
         {R"({"uid":500})", R"({"uid":999})", R"({"uid":60001})", R"({"uid":65534})",
          R"({"uid":0})", R"({"uid":4294967295})", R"({"uid":"1000"})",
          R"({"uid":1000,"name":"ann"})", R"({"uid":1000,"gid":-1})", R"({"uid":4294967296})",
          R"({"uid":1000.0})", R"({"gid":1000})", R"({"uid":null})", R"([1000])", "not json", ""}) {
        // 4294967296 is 2^32 and would become 0, root, if cut to 32 bits. Unknown keys, a negative
        // gid and 1000.0 are refused as well, although the uid looks right.
        EXPECT_EQ(messageOf<ClientError>([&] { parseOwner(bytes, debian); }), badOwnerMessage)
            << bytes;
    }
}

TEST(Owner, LoginAccountsAreUidMinToUidMaxOfLoginDefsAndNeverNobody) {
    TempDir dir;
    const auto defs = dir.path() / "login.defs";
    // Comment lines and SYS_UID_MIN do not count as UID_MIN. A value with trailing letters, no
    // value or a negative one leaves the default, and each bound falls back by itself.
    const struct {
        const char* text;
        uid_t min;
        uid_t max;
    } cases[] = {
        {"", 1000, 60000},
        {"# UID_MIN 5\nUID_MIN\t\t 2000\nUID_MAX 70000\nSYS_UID_MIN 100\n", 2000, 70000},
        {"UID_MIN 1000x\nUID_MAX\nUID_MAX -5\n", 1000, 60000},
        {"UID_MAX 30000\n", 1000, 30000},
    };
    for (const auto& c : cases) {
        writeText(defs, c.text);
        const auto uids = readLoginUids(defs);
        EXPECT_EQ(uids.min, c.min) << c.text;
        EXPECT_EQ(uids.max, c.max) << c.text;
    }
    const auto absent = readLoginUids(dir.path() / "missing");
    EXPECT_EQ(absent.min, 1000u);
    EXPECT_EQ(absent.max, 60000u);
    // Past UID_MAX only where an administrator raised it, and nobody still not.
    const LoginUids wide{.min = 1000, .max = 100000};
    // 65533 and 65534 are both inside this range, so nobody is refused by name and not by the
    // limits; the same goes for 0 below.
    EXPECT_TRUE(wide.contains(65533));
    EXPECT_FALSE(wide.contains(LoginUids::nobody));
    EXPECT_FALSE((LoginUids{.min = 0, .max = 60000}.contains(0)));
}

class RootFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the files must be root's";
        }
    }
    TempDir dir;
};

TEST_F(RootFiles, SettingsComeFromTheFileWhenThereIsOne) {
    // An absent file is normal and gives the defaults, but one that others may write throws
    // instead of falling back to them.
    EXPECT_EQ(loadSettings(dir / "absent.conf"), Settings{});
    writeText(dir / "quorvane.conf", "api = https://127.0.0.1:8443/api\n", 0644);
    EXPECT_EQ(loadSettings(dir / "quorvane.conf").api, "https://127.0.0.1:8443/api");
    writeText(dir / "loose.conf", "api = https://127.0.0.1:8443/api\n", 0666);
    EXPECT_THROW(loadSettings(dir / "loose.conf"), ClientError);
}

}  // namespace
}  // namespace quorvane::helper
