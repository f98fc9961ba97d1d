/*
 * Runs awaitsOwner over the four combinations of an Info.plist in a root directory and an owner
 * file beside that root, and expects true only when the plist exists and the owner file does not.
 */
#include "core/system/installation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(AwaitsOwner, OnlyAnInstallationWithoutAnOwnerFileAwaitsOne) {
    const fs::path dir = fs::temp_directory_path() / ("qrv-owner-" + std::to_string(::getpid()));
    fs::create_directories(dir / "root");
    const auto owner = dir / "owner.json";
    const struct {
        bool installed;
        bool owned;
        bool awaits;
    } cases[] = {
        {true, false, true},
        {true, true, false},
        // Not installed there (a test's or a developer's root): nothing to say.
        {false, false, false},
        {false, true, false},
    };
    for (const auto& c : cases) {
        // The cases share one directory, so each first removes what the one before left;
        // fs::remove on a missing path returns false without an error.
        fs::remove(dir / "root" / "Info.plist");
        fs::remove(owner);
        if (c.installed) {
            std::ofstream(dir / "root" / "Info.plist") << "<plist/>";
        }
        if (c.owned) {
            std::ofstream(owner) << "{\"uid\":1000}\n";
        }
        EXPECT_EQ(awaitsOwner(dir / "root", owner), c.awaits)
            << "installed " << c.installed << ", owned " << c.owned;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane
