// What the build writes for the installation: the Info.plist passes the
// daemon's own start-up checks and vouches for exactly the binaries built,
// and the unit starts the helper as the daemon.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <string>

#include "helper/daemon/install_checks.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

// Lowercase hex, the form in which the digests are compared with those in the property list.
std::string sha256Hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    // EVP_Digest sets `size` to the bytes it wrote, 32 for SHA-256, so the result has 64
    // characters and the rest of the larger buffer is left out.
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits and the terminating NUL. The 02 in the format keeps a leading zero, so a byte
        // of 10 gives "0a".
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        hex += pair.data();
    }
    return hex;
}

TEST(Packaging, TheBuiltInfoPlistVouchesForTheBuiltBinaries) {
    const auto metadata =
        parseSigningMetadata(testing::readText(QRV_BINARY_DIR "/packaging/Info.plist"));
    EXPECT_EQ(metadata.team, QRV_TEAM);
    // The helper's digest is that of the script the runtime runs.
    EXPECT_EQ(metadata.helperSHA256, sha256Hex(testing::readText(QRV_SCRIPT_BINARY)));
    EXPECT_EQ(metadata.runtimeSHA256, sha256Hex(testing::readText(QRV_RUNTIME)));
}

TEST(Packaging, TheUnitStartsTheHelperAsTheDaemonAndStopsItWithSIGTERM) {
    const auto unit = testing::readText(QRV_BINARY_DIR "/packaging/quorvane-helper.service");
    // The newlines on both sides make each entry match a whole line, so a commented-out or longer
    // setting does not count.
    for (const char* line :
         {"\nExecStart=/opt/quorvane/libexec/quorvane-helper\n", "\nKillSignal=SIGTERM\n",
          "\nKillMode=mixed\n", "\nRuntimeDirectory=quorvane\n", "\nRuntimeDirectoryMode=0755\n",
          "\nDeviceAllow=/dev/net/tun rw\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    // systemd runs a system service as root when no user is named, so the line has to be absent.
    EXPECT_EQ(unit.find("\nUser="), std::string::npos) << "runs as root";
    EXPECT_NE(unit.find("CAP_NET_ADMIN"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::helper
