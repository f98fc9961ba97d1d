// The one way the helper and quorvanectl start a child, against a probe
// that reports what it inherited.

#include "core/system/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dns/support.hpp"

namespace quorvane {
namespace {

using testing::TempDir;

// The probe's lines sorted by their first word. Descriptors and signals are sets because their
// order does not matter; the environment is a vector, so order and duplicates count in a
// comparison.
struct Report {
    std::set<int> fds;
    std::vector<std::string> environment;
    std::string stdinIs;
    std::string stdoutIs;
    std::string stderrIs;
    std::set<int> blocked;
    std::set<int> ignored;
};

Report parse(const std::string& text) {
    Report report;
    std::istringstream lines{text};
    std::string key;
    while (lines >> key) {
        std::string value;
        // Drops the one space after the key, so getline keeps the value's own spaces: "env A=two
        // words" gives "env" and "A=two words".
        lines.get();
        std::getline(lines, value);
        if (key == "fd") {
            report.fds.insert(std::stoi(value));
        } else if (key == "env") {
            report.environment.push_back(value);
        } else if (key == "stdin") {
            report.stdinIs = value;
        } else if (key == "stdout") {
            report.stdoutIs = value;
        } else if (key == "stderr") {
            report.stderrIs = value;
        } else if (key == "blocked") {
            report.blocked.insert(std::stoi(value));
        } else if (key == "ignored") {
            report.ignored.insert(std::stoi(value));
        }
    }
    return report;
}

// Device and inode in the form the probe prints, so equal strings mean both processes hold the
// same file or pipe.
std::string identity(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Waits again when a signal interrupts the wait. A child ended by a signal gives -1, which no exit
// status (0 to 255) can equal.
int exitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Spawn : public ::testing::Test {
protected:
    // Runs the probe and reads its report.
    Report probe(const ChildOptions& options) {
        const pid_t pid = spawnChild({QRV_SPAWN_PROBE, reportFile.string()}, options);
        EXPECT_GT(pid, 0) << std::strerror(errno);
        // The probe writes its report just before it exits, so the wait has to come before the
        // read.
        EXPECT_EQ(exitStatus(pid), 0);
        return parse(testing::readText(reportFile));
    }

    // Declared before reportFile, whose initializer uses it.
    TempDir dir;
    std::filesystem::path reportFile = dir / "report";
};

TEST_F(Spawn, TheChildInheritsNothingButWhatItIsGiven) {
    // What a careless parent holds: descriptors without close-on-exec, one of
    // them far up, a signal ignored and one blocked.
    const int loose = ::open("/dev/null", O_RDONLY);
    // Below 3 it would be a standard stream, which the child is expected to have.
    ASSERT_GE(loose, 3);
    ASSERT_EQ(::dup2(loose, 200), 200);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    sigset_t block;
    sigset_t mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    // An ignored signal and the blocked mask both survive exec, unlike a handler, so the child has
    // neither only if the spawn resets them. The old values are kept to restore this process after
    // the probe has run.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &mask), 0);

    const Report report = probe(
        {.environment = {"PATH=/usr/bin:/bin", "A=two words", "EMPTY="}, .output = pipeFds[1]});

    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    // The pipe's write end reaches the child only as 1 and 2; its original number must be gone, as
    // must 200.
    EXPECT_EQ(report.fds, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(report.environment,
              (std::vector<std::string>{"PATH=/usr/bin:/bin", "A=two words", "EMPTY="}));
    EXPECT_EQ(report.stdinIs, "null");
    EXPECT_EQ(report.stdoutIs, identity(pipeFds[1]));
    EXPECT_EQ(report.stderrIs, identity(pipeFds[1]));
    EXPECT_EQ(report.blocked, std::set<int>{});
    EXPECT_EQ(report.ignored, std::set<int>{});
    for (const int fd : {loose, 200, pipeFds[0], pipeFds[1]}) {
        ::close(fd);
    }
}

TEST_F(Spawn, WithoutAnOutputTheChildWritesWhereTheCallerDoes) {
    const Report report = probe({.environment = {}});
    // An empty environment means none at all, not the caller's.
    EXPECT_EQ(report.environment, std::vector<std::string>{});
    EXPECT_EQ(report.stdinIs, "null");
    EXPECT_EQ(report.stdoutIs, identity(1));
    EXPECT_EQ(report.stderrIs, identity(2));
}

TEST(SpawnFailure, IsReportedWithTheReason) {
    // Cleared before each call so that an errno left by an earlier one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(spawnChild({"/nonexistent/program"}, {}), -1);
    EXPECT_EQ(errno, ENOENT);
    // A name alone is not looked up in PATH.
    errno = 0;
    EXPECT_EQ(spawnChild({"true"}, {.environment = {"PATH=/usr/bin:/bin"}}), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(spawnChild({}, {}), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace quorvane
