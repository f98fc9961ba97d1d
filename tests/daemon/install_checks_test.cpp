/*
 * Checks how the daemon's start-up inputs are read: the signing metadata in the property list, the
 * owner file and the settings file. The first two parsers are given bytes directly, so their tests
 * need neither files nor root. Refused input has to raise a ClientError with one fixed message per
 * parser, whatever was wrong with it. Settings are loaded from real files, which must belong to
 * root, so that test skips for other users.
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

TEST(SigningMetadata, ReadsTheThreeKeysFromXmlAndBinaryLists) {
    // The second argument of keys() ends up as the runtime digest; the helper digest falls back to
    // `digest`.
    const auto xml = parseSigningMetadata(keys("ABCDE12345", std::string(64, '!')));
    EXPECT_EQ(xml.team, "ABCDE12345");
    EXPECT_EQ(xml.runtimeSHA256, std::string(64, '!')) << "only the length is checked here";
    EXPECT_EQ(xml.helperSHA256, digest);
    EXPECT_EQ(parseSigningMetadata(binaryPlist("ZZZZZ00000")).team, "ZZZZZ00000");
}

TEST(SigningMetadata, RefusesEveryOtherShape) {
    // Most entries differ from a valid list in one respect: a team of 9 or 11 characters, a digest
    // of 63 or 65, or a team given as an integer although it has ten digits. The last one is a
    // valid list cut off after 200 bytes.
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

// The accepted range runs from 500 to 4294967295, the largest 32-bit value; 4294967296 must be
// refused, not wrapped to 0. An unknown key, a negative gid and 500.0 are refused as well, even
// beside an otherwise good uid.
TEST(Owner, TakesAnUnsignedUidOf500OrMore) {
    EXPECT_EQ(parseOwner(R"({"uid":500})"), 500u);
    EXPECT_EQ(parseOwner(R"({"uid":1000,"gid":20})"), 1000u);
    EXPECT_EQ(parseOwner(R"({"uid":4294967295})"), 4294967295u);
    for (const std::string bytes :
         {R"({"uid":499})", R"({"uid":"500"})", R"({"uid":500,"name":"ann"})",
          R"({"uid":500,"gid":-1})", R"({"uid":4294967296})", R"({"uid":500.0})", R"({"gid":500})",
          R"({"uid":null})", R"([500])", "not json", ""}) {
        EXPECT_EQ(messageOf<ClientError>([&] { parseOwner(bytes); }), badOwnerMessage) << bytes;
    }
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
    // A missing file is no error and gives the defaults, whereas a file that others may write is
    // refused although its text is the same as the accepted one.
    EXPECT_EQ(loadSettings(dir / "absent.conf"), Settings{});
    writeText(dir / "quorvane.conf", "api = https://127.0.0.1:8443/api\n", 0644);
    EXPECT_EQ(loadSettings(dir / "quorvane.conf").api, "https://127.0.0.1:8443/api");
    writeText(dir / "loose.conf", "api = https://127.0.0.1:8443/api\n", 0666);
    EXPECT_THROW(loadSettings(dir / "loose.conf"), ClientError);
}

}  // namespace
}  // namespace quorvane::helper
