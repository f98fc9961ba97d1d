#include "helper/entry/set_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing one shows up as a failed comparison.
std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SetOwner : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs; remove_all
        // accepts a directory that was never made.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "writes owner.json as root only";
        }
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    const fs::path dir =
        fs::temp_directory_path() / ("qrv-set-owner-" + std::to_string(::getpid()));
    // SetUp does not create "state", so setOwner has to make it.
    const fs::path file = dir / "state" / "owner.json";
};

TEST_F(SetOwner, WritesThePersonsUidRootsAndReadableByAll) {
    const auto result = setOwner("1000", file, dir / "login.defs");
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(readAll(file), "{\"uid\":1000}\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

TEST_F(SetOwner, RefusesSystemAccountsAndUnknownUsersAndKeepsTheOwner) {
    ASSERT_EQ(setOwner("1000", file, dir / "login.defs").status, 0);
    const struct {
        const char* who;
        const char* message;
    } cases[] = {
        {"499", "uid 499 is a system account"},
        {"999",
         "uid 999 is a system account; the owner must be a person's login account (uid "
         "1000 to 60000, from "},
        {"60001", "uid 60001 is a system account"},
        {"65534", "uid 65534 is a system account"},
        {"0", "uid 0 is a system account"},
        {"root", "uid 0 is a system account"},
        {"no-such-user-qrv", "there is no user `no-such-user-qrv'"},
        {"-5", "there is no user `-5'"},
    };
    for (const auto& c : cases) {
        const auto result = setOwner(c.who, file, dir / "login.defs");
        EXPECT_EQ(result.status, 1) << c.who;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    }
    EXPECT_EQ(readAll(file), "{\"uid\":1000}\n");
}

TEST_F(SetOwner, TakesTheLoginAccountsLoginDefsNames) {
    const auto defs = dir / "login.defs";
    std::ofstream{defs} << "UID_MIN 2000\nUID_MAX 3000\n";
    const auto refused = setOwner("1000", file, defs);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.message.find("(uid 2000 to 3000, from " + defs.string() + ")"),
              std::string::npos)
        << refused.message;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(setOwner("2500", file, defs).status, 0);
    EXPECT_EQ(readAll(file), "{\"uid\":2500}\n");
}

}  // namespace
}  // namespace quorvane::helper
