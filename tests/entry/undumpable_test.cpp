// The installed programs make themselves non-dumpable before anything else,
// so that another process of the same user cannot attach to them. Seen from
// outside: the /proc entries of a non-dumpable process belong to root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/dns/support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr uid_t nobody = 65534;

struct Program {
    const char* name;
    std::vector<std::string> argv;
};

// Starts `program` as nobody with its output on a pipe that is already
// full, so it blocks at its first write (or runs on) instead of ending;
// whether its /proc entry turned root's within a generous bound.
bool becomesUndumpable(const Program& program, const std::filesystem::path& home) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return false;
    }
    ::fcntl(output[1], F_SETPIPE_SZ, 4096);
    ::fcntl(output[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(output[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(output[1], F_SETFL, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        const std::string runtime = "XDG_RUNTIME_DIR=" + home.string();
        const std::string homeVariable = "HOME=" + home.string();
        // A system bus where none listens: the app asks systemd about its
        // unit at start, and this test leaves the host's bus alone.
        const std::string systemBus =
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home.string() + "/no-bus";
        char* environment[] = {const_cast<char*>(runtime.c_str()),
                               const_cast<char*>(homeVariable.c_str()),
                               const_cast<char*>(systemBus.c_str()),
                               const_cast<char*>("QT_QPA_PLATFORM=offscreen"), nullptr};
        std::vector<char*> argv;
        for (const auto& argument : program.argv) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        if (::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0) {
            ::execve(argv[0], argv.data(), environment);
        }
        ::_exit(127);
    }
    ::close(output[1]);
    const std::string status = "/proc/" + std::to_string(child) + "/status";
    bool undumpable = false;
    for (int i = 0; i < 1000 && !undumpable; ++i) {
        struct stat info {};
        if (::stat(status.c_str(), &info) == 0 && info.st_uid == 0) {
            // Before the exec the child is still this test's copy, whose
            // entry is root's too: only the new program's counts.
            std::error_code error;
            const auto exe =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            undumpable = !error && exe == std::filesystem::path(program.argv[0]);
        }
        if (!undumpable) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(output[0]);
    return undumpable;
}

TEST(Undumpable, EveryInstalledProgramMakesItselfNonDumpableAtStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the programs as another user";
    }
    quorvane::testing::TempDir home;
    ::chown(home.path().c_str(), nobody, nobody);
    ::chmod(home.path().c_str(), 0700);
    std::vector<Program> programs{
        {"quorvanectl", {QRV_CLI_BINARY, "status"}},
        {"quorvane-helper", {QRV_HELPER_BINARY}},
        {"quorvane-dns-script", {QRV_SCRIPT_BINARY, "--dns-up"}},
#ifdef QRV_APP_BINARY
        {"quorvane", {QRV_APP_BINARY}},
#endif
    };
    for (const auto& program : programs) {
        EXPECT_TRUE(becomesUndumpable(program, home.path())) << program.name;
    }
}

}  // namespace
