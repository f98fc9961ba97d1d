// Telling the apps' scopes apart by name, and finding the chosen ones in a
// cgroup tree (here: plain directories named as a session names them).

#include "helper/firewall/app_scopes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

namespace fs = std::filesystem;

struct UnitCase {
    const char* unit;
    std::optional<std::string> app;
};

TEST(AppScopes, UnitNamesGiveTheDesktopFileId) {
    const UnitCase cases[] = {
        {"app-flatpak-org.mozilla.firefox-12345.scope", "org.mozilla.firefox"},
        {"app-gnome-org.gnome.Terminal-6789.scope", "org.gnome.Terminal"},
        {"app-kde-org.kde.konsole-3f2a.scope", "org.kde.konsole"},
        {"app-org.kde.dolphin@8f3a9b.service", "org.kde.dolphin"},
        {"app-gnome-org.gnome.Nautilus@12.service", "org.gnome.Nautilus"},
        {"app-org.kde.kate.service", "org.kde.kate"},
        {"app-gnome-firefox\\x2desr-2468.scope", "firefox-esr"},
        {"app-firefox\\x2desr-2468.scope", "firefox-esr"},
        {"app-gnome-firefox-2468.scope", "firefox"},
        {"app-gnome-7zip-1.scope", "7zip"},
        // Not an app's, or not well-formed.
        {"app.slice", std::nullopt},
        {"session-2.scope", std::nullopt},
        {"app-gnome-firefox-esr-2468.scope", std::nullopt},
        {"app-gnome-org.x\\x2fy-1.scope", std::nullopt},
        {"app-gnome-org.x\\x00-1.scope", std::nullopt},
        {"app-gnome-org.x\\x2-1.scope", std::nullopt},
        {"app--org.x-1.scope", std::nullopt},
        {"app-gnome-org..x-1.scope", std::nullopt},
        {"dbus-:1.2-org.x@0.service", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appIdOfUnit(c.unit), c.app) << c.unit;
    }
}

TEST(AppScopes, CgroupPathsAreOnlyUnitNameCharacters) {
    EXPECT_TRUE(isCgroupPath("user.slice/user-1000.slice/app-gnome-firefox\\x2desr-1.scope"));
    EXPECT_TRUE(isCgroupPath("quorvane-run/bypass-77"));
    for (const char* bad :
         {"", "/user.slice", "a/", "a//b", "a/../b", "..", "a\"b", "a b", "a\nb", "a;b", "a{b"}) {
        EXPECT_FALSE(isCgroupPath(bad)) << bad;
    }
}

class ScopeTree : public ::testing::Test {
protected:
    fs::path make(const fs::path& relative) {
        const auto path = dir_.path() / relative;
        fs::create_directories(path);
        return path;
    }
    fs::path app(const std::string& unit) { return make(appSlice() / unit); }
    fs::path appSlice() const {
        return ownerTree(dir_.path(), 1000).lexically_relative(dir_.path()) / "app.slice";
    }

    TempDir dir_;
};

TEST_F(ScopeTree, OnlyTheChosenAppsOfTheOwnerAreMatchedWhereverTheySit) {
    app("app-flatpak-org.mozilla.firefox-100.scope");
    app("app-gnome-org.mozilla.firefox-101.scope/nested");
    app("app-gnome-org.gnome.Terminal-102.scope");
    make(ownerTree(dir_.path(), 1000).lexically_relative(dir_.path()) / "session.slice" /
         "app-org.mozilla.firefox@x.service");
    // Another user's firefox is not the owner's to route.
    make(ownerTree(dir_.path(), 1001).lexically_relative(dir_.path()) / "app.slice" /
         "app-gnome-org.mozilla.firefox-103.scope");

    const auto found =
        matchScopes(ownerTree(dir_.path(), 1000), {"org.mozilla.firefox"}, dir_.path());
    ASSERT_EQ(found.size(), 3u);
    for (const auto& scope : found) {
        EXPECT_EQ(scope.app, "org.mozilla.firefox");
        EXPECT_TRUE(scope.path.starts_with("user.slice/user-1000.slice/")) << scope.path;
        EXPECT_EQ(scope.path.find("nested"), std::string::npos) << "the scope, not below it";
    }
    EXPECT_TRUE(matchScopes(ownerTree(dir_.path(), 1000), {}, dir_.path()).empty());
    EXPECT_TRUE(matchScopes(ownerTree(dir_.path(), 1000), {"org.mozilla.firefox"},
                            dir_.path() / "elsewhere")
                    .empty())
        << "a tree outside the base cannot be named in a rule";
}

TEST_F(ScopeTree, TheModeDecidesWhichRunCgroupsAreMarked) {
    app("app-gnome-org.example.Chosen-1.scope");
    make("quorvane-run/bypass-10");
    make("quorvane-run/tunnel-11");
    const auto paths = [&](SplitMode mode) {
        std::vector<std::string> out;
        for (const auto& scope :
             markedScopes(mode, {"org.example.Chosen"}, dir_.path(), 1000, dir_.path())) {
            out.push_back(scope.path);
        }
        return out;
    };
    EXPECT_TRUE(paths(SplitMode::off).empty());
    const auto exclude = paths(SplitMode::exclude);
    ASSERT_EQ(exclude.size(), 2u);
    EXPECT_EQ(exclude[1], "quorvane-run/bypass-10");
    const auto include = paths(SplitMode::include);
    ASSERT_EQ(include.size(), 2u);
    EXPECT_EQ(include[1], "quorvane-run/tunnel-11");
}

// The watch follows directories made below the tree (and the tree itself,
// made after the watch began), and calls back once per burst, never for
// its own bookkeeping.
TEST_F(ScopeTree, TheWatchSeesScopesComeAndGoAndIsQuietOtherwise) {
    asio::io_context io;
    int calls = 0;
    ScopeWatch watch{
        io.get_executor(), dir_.path(), {ownerTree(dir_.path(), 1000)}, [&] { ++calls; }};
    ASSERT_TRUE(watch.open());
    asio::co_spawn(io, watch.run(), asio::detached);
    const auto settle = [&] {
        for (int i = 0; i < 20; ++i) {
            io.run_for(std::chrono::milliseconds{10});
        }
    };
    settle();
    EXPECT_EQ(calls, 0);
    const auto scope = app("app-gnome-org.example.Chosen-1.scope");  // tree and all, new
    settle();
    EXPECT_GE(calls, 1);
    const int afterMade = calls;
    fs::create_directory(scope.parent_path() / "app-gnome-org.example.Later-2.scope");
    settle();
    EXPECT_GT(calls, afterMade) << "a directory in a tree made after the watch began";
    const int afterLater = calls;
    fs::remove(scope);
    settle();
    EXPECT_GT(calls, afterLater);
    const int afterRemoved = calls;
    settle();
    EXPECT_EQ(calls, afterRemoved) << "the dropped watch alone is no change";
}

TEST(AppScopes, AProcessOfAnotherUserIsNotPlaced) {
    TempDir dir;
    EXPECT_THROW(placeInRunScope(dir.path(), "bypass", ::getpid(), ::getuid() + 1),
                 std::runtime_error);
    EXPECT_THROW(placeInRunScope(dir.path(), "sideways", ::getpid(), ::getuid()),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(runTree(dir.path()) / ("bypass-" + std::to_string(::getpid()))));
}

TEST(AppScopes, AHierarchyThatIsNotCgroupV2IsRefusedWithTheSentence) {
    TempDir dir;
    EXPECT_EQ(cgroupProblem(dir.path()), std::string{splitTexts::noCgroups});
}

}  // namespace
}  // namespace quorvane::helper::testing
