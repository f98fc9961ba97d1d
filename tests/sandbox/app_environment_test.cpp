// What the lab hands a desktop app of the user's: the installed icons found
// before the system's.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sandbox/lab.hpp"

namespace quorvane::sandbox {
namespace {

TEST(AppDataDirs, PutTheInstalledShareBeforeTheUsersOrTheDefault) {
    const std::filesystem::path share = "/run/user/1000/share";
    EXPECT_EQ(appDataDirs(share, std::nullopt), "/run/user/1000/share:/usr/local/share:/usr/share");
    EXPECT_EQ(appDataDirs(share, std::string{}),
              "/run/user/1000/share:/usr/local/share:/usr/share");
    EXPECT_EQ(appDataDirs(share, std::string{"/usr/share/gnome:/usr/share"}),
              "/run/user/1000/share:/usr/share/gnome:/usr/share");
}

}  // namespace
}  // namespace quorvane::sandbox
