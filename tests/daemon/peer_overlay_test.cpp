// The peer check on a root like a live system's: an overlay whose lower and
// upper layers lie on two different filesystems (two tmpfs), without xino,
// in a private mount namespace. There lstat() and /proc/<pid>/maps name the
// same file by different devices; the check must still admit the installed
// program and still refuse what it refuses elsewhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "helper/daemon/peer.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;

constexpr uid_t owner = 4242;

class OverlayRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounts an overlay in its own mount namespace";
        }
        ASSERT_EQ(testing::isolate(false), "");
        for (const auto& layer : {lowerFs, upperFs, root}) {
            fs::create_directories(layer);
        }
        ASSERT_EQ(testing::mountTmpfs(lowerFs), "");
        ASSERT_EQ(testing::mountTmpfs(upperFs), "");
        fs::create_directories(lowerFs / "lower/bin");
        fs::create_directories(upperFs / "upper");
        fs::create_directories(upperFs / "work");
        // The installed program: a copy of sleep, root's and 0755, in the
        // lower layer as a live system's image holds it.
        fs::copy_file("/bin/sleep", lowerFs / "lower/bin/sleep");
        ASSERT_EQ(::chmod((lowerFs / "lower/bin/sleep").c_str(), 0755), 0);
        const std::string options = "lowerdir=" + (lowerFs / "lower").string() +
                                    ",upperdir=" + (upperFs / "upper").string() +
                                    ",workdir=" + (upperFs / "work").string() + ",xino=off";
        ASSERT_EQ(::mount("overlay", root.c_str(), "overlay", 0, options.c_str()), 0)
            << std::strerror(errno);
    }

    // Runs `program` from the overlay until the test is done with it.
    pid_t run(const fs::path& program) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Running once its maps name the program: the exe link is there
        // before exec has mapped anything.
        for (int tries = 0; tries < 500; ++tries) {
            const auto maps = testing::readText("/proc/" + std::to_string(child) + "/maps");
            if (maps.find(" " + program.string() + "\n") != std::string::npos) {
                return child;
            }
            ::usleep(2000);
        }
        ADD_FAILURE() << "the child never ran " << program;
        return child;
    }

    static void end(pid_t child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    bool admitted(pid_t child) const {
        const PeerPolicy policy{owner, "ABCDE12345", root / "bin"};
        return policy.admitsProcess(Peer{.uid = owner, .pid = child, .pidfd = -1});
    }

    testing::TempDir dir;
    fs::path lowerFs = dir / "lower-fs";
    fs::path upperFs = dir / "upper-fs";
    fs::path root = dir / "root";
};

TEST_F(OverlayRoot, LstatAndTheMapsNameTheSameFileByDifferentDevices) {
    // What the check has to bridge, so that the cases below test it.
    const pid_t child = run(root / "bin/sleep");
    struct stat named {};
    ASSERT_EQ(::lstat((root / "bin/sleep").c_str(), &named), 0);
    const auto maps = testing::readText("/proc/" + std::to_string(child) + "/maps");
    end(child);
    const std::string shown = " " + std::to_string(named.st_ino) + " ";
    EXPECT_NE(maps.find(shown), std::string::npos) << maps;
    char device[32];
    std::snprintf(device, sizeof device, " %02x:%02x ", major(named.st_dev), minor(named.st_dev));
    if (maps.find(std::string{device} + std::to_string(named.st_ino) + " ") != std::string::npos) {
        GTEST_SKIP() << "this kernel's overlay names the file alike in both";
    }
}

TEST_F(OverlayRoot, TheInstalledProgramIsAdmittedFromEitherLayer) {
    const pid_t lower = run(root / "bin/sleep");
    EXPECT_TRUE(admitted(lower)) << "from the lower layer";
    end(lower);
    // A change of mode copies the file up into the upper layer.
    ASSERT_EQ(::chmod((root / "bin/sleep").c_str(), 0755), 0);
    ASSERT_TRUE(fs::exists(upperFs / "upper/bin/sleep"));
    const pid_t upper = run(root / "bin/sleep");
    EXPECT_TRUE(admitted(upper)) << "from the upper layer";
    end(upper);
}

TEST_F(OverlayRoot, WhatIsRefusedElsewhereIsRefusedThereToo) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& program);
    };
    const Case cases[] = {
        {"the program replaced after it started",
         [](const fs::path& program) {
             fs::copy_file("/bin/sleep", program.string() + ".new");
             ::chmod((program.string() + ".new").c_str(), 0755);
             fs::rename(program.string() + ".new", program);
         }},
        {"the program's owner now the user's",
         [](const fs::path& program) { ASSERT_EQ(::chown(program.c_str(), owner, 0), 0); }},
        {"the program now writable by others",
         [](const fs::path& program) { ASSERT_EQ(::chmod(program.c_str(), 0757), 0); }},
    };
    for (const auto& c : cases) {
        const fs::path program = root / "bin/sleep";
        fs::remove(program);
        fs::copy_file("/bin/sleep", program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        const pid_t child = run(program);
        if (!admitted(child)) {
            end(child);
            FAIL() << c.name << ": not even before";
        }
        c.change(program);
        EXPECT_FALSE(admitted(child)) << c.name;
        end(child);
    }
}

}  // namespace
}  // namespace quorvane::helper
