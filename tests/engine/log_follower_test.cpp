/*
 * Checks how LogFollower turns a log file that grows, shrinks or is missing into whole lines. Each
 * test changes the file and then calls the poll or finish helper, which gathers what one call
 * hands out so that it can be compared as a list. What a follower remembers between calls matters
 * as much as the lines, so many tests poll the same one repeatedly.
 */
#include "helper/engine/log_follower.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/store/temp_root.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The way the runtime writes its log: appends through a descriptor of its own.
void append(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

Lines poll(LogFollower& follower) {
    Lines lines;
    // Each line is copied into a string, so the result does not depend on how long the view stays
    // valid.
    follower.poll([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

Lines finish(LogFollower& follower) {
    Lines lines;
    follower.finish([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

class LogFollowerTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    // Built from root, which therefore has to be declared first.
    fs::path log = root / "openvpn.log";
};

TEST_F(LogFollowerTest, ALineWrittenInTwoPiecesComesOnceAndWhole) {
    LogFollower follower(log);
    append(log, "first line\n2026-01-01 00:00:00 Initialization Seq");
    EXPECT_EQ(poll(follower), Lines{"first line"});
    EXPECT_EQ(poll(follower), Lines{});
    append(log, "uence Completed\nnext");
    EXPECT_EQ(poll(follower), Lines{"2026-01-01 00:00:00 Initialization Sequence Completed"});
    append(log, "\n\nlast\n");
    // The held-back "next" is ended by the first newline; the second one ends an empty line, which
    // is handed out too.
    EXPECT_EQ(poll(follower), (Lines{"next", "", "last"}));
    EXPECT_EQ(poll(follower), Lines{});
}

TEST_F(LogFollowerTest, ALineWithoutEndIsHandedOutInPiecesOfTheLimit) {
    LogFollower follower(log, 8);
    append(log, std::string(20, 'x'));
    // With a limit of 8, the 20 bytes give two pieces of 8, and the remaining 4 wait for more.
    EXPECT_EQ(poll(follower), (Lines{"xxxxxxxx", "xxxxxxxx"}));
    append(log, "yy\nzzzzzzzz\n");
    // The waiting "xxxx" is joined by "yy". A line of exactly 8 bytes comes once, with no empty
    // piece after it.
    EXPECT_EQ(poll(follower), (Lines{"xxxxyy", "zzzzzzzz"}));
}

TEST_F(LogFollowerTest, ReadsInChunksBeyondItsBuffer) {
    LogFollower follower(log);
    std::string text;
    Lines expected;
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("line " + std::to_string(i));
        text += expected.back() + "\n";
    }
    // The text is 48890 bytes long, and its lines have different lengths, so chunk borders can
    // fall inside a line.
    append(log, text);
    EXPECT_EQ(poll(follower), expected);
}

TEST_F(LogFollowerTest, ATruncatedFileIsReadFromItsStart) {
    LogFollower follower(log);
    append(log, "one\ntwo\nhalf");
    EXPECT_EQ(poll(follower), (Lines{"one", "two"}));
    // The file shrinks from 12 bytes to 4. The kept "half" has to go with the old contents, or the
    // next line would be "halfnew".
    testing::writeFile(log, "new\n");
    EXPECT_EQ(poll(follower), Lines{"new"});
}

TEST_F(LogFollowerTest, AMissingFileGivesNothingUntilItAppears) {
    LogFollower follower(log);
    EXPECT_EQ(poll(follower), Lines{});
    append(log, "late\n");
    EXPECT_EQ(poll(follower), Lines{"late"});
}

TEST_F(LogFollowerTest, ALinkIsNotFollowed) {
    append(root / "elsewhere", "planted\n");
    fs::create_symlink(root / "elsewhere", log);
    LogFollower follower(log);
    EXPECT_EQ(poll(follower), Lines{});
}

TEST_F(LogFollowerTest, FinishHandsOutTheUnfinishedLastLine) {
    LogFollower follower(log);
    append(log, "done\nOptions error: half");
    EXPECT_EQ(finish(follower), (Lines{"done", "Options error: half"}));
    // The unfinished line was given up by the first call, so a second one has nothing left.
    EXPECT_EQ(finish(follower), Lines{});
}

}  // namespace
}  // namespace quorvane::helper
