#include "helper/daemon/install_checks.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/records/errors.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using testing::TempDir;
using testing::writeText;

const std::string digest(64, 'a');

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

std::string keys(const std::string& team, const std::string& runtime = digest,
                 const std::string& helper = digest) {
    return xmlPlist("<dict><key>QRVTeamIdentifier</key><string>" + team +
                    "</string><key>QRVRuntimeSHA256</key><string>" + runtime +
                    "</string><key>QRVHelperSHA256</key><string>" + helper + "</string></dict>");
}

// The same dictionary in the binary format. `team` may hold NUL bytes: a
// binary list stores a string with its length, so the bytes are patched in
// after writing.
std::string binaryPlist(const std::string& team) {
    const std::string placeholder(team.size(), 'Q');
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "QRVTeamIdentifier", plist_new_string(placeholder.c_str()));
    plist_dict_set_item(dict, "QRVRuntimeSHA256", plist_new_string(digest.c_str()));
    plist_dict_set_item(dict, "QRVHelperSHA256", plist_new_string(digest.c_str()));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string result{bytes, length};
    std::free(bytes);
    plist_free(dict);
    result.replace(result.find(placeholder), team.size(), team);
    return result;
}

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ClientError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(SigningMetadata, ReadsTheThreeKeysFromXmlAndBinaryLists) {
    const auto xml = parseSigningMetadata(keys("ABCDE12345", std::string(64, '!')));
    EXPECT_EQ(xml.team, "ABCDE12345");
    EXPECT_EQ(xml.runtimeSHA256, std::string(64, '!')) << "only the length is checked here";
    EXPECT_EQ(xml.helperSHA256, digest);
    EXPECT_EQ(parseSigningMetadata(binaryPlist("ZZZZZ00000")).team, "ZZZZZ00000");
}

TEST(SigningMetadata, RefusesEveryOtherShape) {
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
        EXPECT_EQ(messageOf([&] { parseSigningMetadata(bytes); }), badMetadataMessage) << bytes;
    }
}

TEST(Owner, TakesAnUnsignedUidOf500OrMore) {
    EXPECT_EQ(parseOwner(R"({"uid":500})"), 500u);
    EXPECT_EQ(parseOwner(R"({"uid":1000,"gid":20})"), 1000u);
    EXPECT_EQ(parseOwner(R"({"uid":4294967295})"), 4294967295u);
    for (const std::string bytes :
         {R"({"uid":499})", R"({"uid":"500"})", R"({"uid":500,"name":"ann"})",
          R"({"uid":500,"gid":-1})", R"({"uid":4294967296})", R"({"uid":500.0})", R"({"gid":500})",
          R"({"uid":null})", R"([500])", "not json", ""}) {
        EXPECT_EQ(messageOf([&] { parseOwner(bytes); }), badOwnerMessage) << bytes;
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
    EXPECT_EQ(loadSettings(dir / "absent.conf"), Settings{});
    writeText(dir / "quorvane.conf", "api = https://127.0.0.1:8443/api\n", 0644);
    EXPECT_EQ(loadSettings(dir / "quorvane.conf").api, "https://127.0.0.1:8443/api");
    writeText(dir / "loose.conf", "api = https://127.0.0.1:8443/api\n", 0666);
    EXPECT_THROW(loadSettings(dir / "loose.conf"), ClientError);
}

}  // namespace
}  // namespace quorvane::helper
