// The real desktop app, running its pages, must pass the helper's check of
// a client's mapped code: a JIT that maps code from an anonymous file would
// have the helper refuse the app's every request.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "helper/daemon/peer.hpp"
#include "tests/dns/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AppAdmitted, TheRunningAppsMappedCodeIsAllRootsFiles) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the build tree's files are root's only in a root build";
    }
    quorvane::testing::TempDir home;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string runtime = "XDG_RUNTIME_DIR=" + home.path().string();
        const std::string homeVariable = "HOME=" + home.path().string();
        const std::string systemBus =
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home.path().string() + "/no-bus";
        char* environment[] = {const_cast<char*>(runtime.c_str()),
                               const_cast<char*>(homeVariable.c_str()),
                               const_cast<char*>(systemBus.c_str()),
                               const_cast<char*>("QT_QPA_PLATFORM=offscreen"), nullptr};
        char* argv[] = {const_cast<char*>(QRV_APP_BINARY), nullptr};
        ::execve(argv[0], argv, environment);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The pages are built and their bindings run within the first moments;
    // a JIT, where one runs, has mapped its code by then. Every sample over
    // a few seconds of the app's polling must pass.
    bool alive = true;
    bool admitted = true;
    for (int sample = 0; sample < 30 && alive && admitted; ++sample) {
        std::this_thread::sleep_for(100ms);
        alive = ::waitpid(child, nullptr, WNOHANG) == 0;
        admitted = !alive || quorvane::helper::mappedCodeIsRoots(child);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(alive) << "the app ended by itself";
    EXPECT_TRUE(admitted) << "the helper would refuse the running app";
}

}  // namespace
