// The real quorvane-helper as the daemon, run with no arguments inside a
// private mount namespace whose /opt, /var/lib and /run are tmpfs and whose
// /etc/resolv.conf is a temp file: every start-up failure prints only the
// failure line and exits 1.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/entry/entry.hpp"
#include "tests/daemon/client.hpp"
#include "tests/daemon/plists.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Fixed system paths. Tests can write to them because SetUp mounts a tmpfs over /opt, /var/lib and
// /run inside the private namespace.
const fs::path bundle = "/opt/quorvane";
const fs::path storage = "/var/lib/quorvane";
// What /etc/resolv.conf holds before a test body runs. SetUp compares against it to prove that its
// own mount is in place, and the DNS test to prove that the daemon put it back.
const std::string original = "nameserver 10.255.0.53\n";

// A valid list of exactly `size` bytes: white space before its last line feed.
std::string plistOfSize(std::size_t size) {
    // The text loses its last byte, gains size - n spaces and gets a line feed back: (n - 1) +
    // (size - n) + 1 = size. The size must not be below the unpadded length n, because the
    // unsigned subtraction would wrap round.
    const auto text = testing::keys("ABCDE12345");
    return text.substr(0, text.size() - 1) + std::string(size - text.size(), ' ') + "\n";
}

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        // Has to come before the mounts below, which cover system paths and must stay inside the
        // private namespace. An empty string from these helpers means success; other text is the
        // error that gtest prints.
        ASSERT_EQ(testing::isolate(false), "");
        writeText(dir / "resolv.conf", original);
        ASSERT_EQ(testing::bindMount(dir / "resolv.conf", "/etc/resolv.conf"), "");
        // The DNS test has this path rewritten, so a mount that did not take must end the set-up
        // here: a fatal failure in SetUp keeps the test body from running against the machine's
        // own file.
        ASSERT_EQ(readText("/etc/resolv.conf"), original) << "not our bind mount: stopping";
        // People's accounts as Debian numbers them, whatever this machine says.
        writeText(dir / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        // A bind mount needs an existing target. Where the file is absent, readLoginUids falls
        // back to the same range, 1000 to 60000.
        if (fs::exists("/etc/login.defs")) {
            ASSERT_EQ(testing::bindMount(dir / "login.defs", "/etc/login.defs"), "");
        }
        freshInstallation();
    }

    // A valid installation on fresh tmpfs mounts (over any earlier ones).
    void freshInstallation() {
        // A new tmpfs hides what the previous one held, so a stale socket, a damaged plist or a
        // renamed bundle from an earlier case cannot affect the next one.
        for (const char* mount : {"/opt", "/var/lib", "/run"}) {
            ASSERT_EQ(testing::mountTmpfs(mount), "");
        }
        fs::create_directory(bundle);
        fs::create_directory(bundle / "bin");
        writeText(bundle / "Info.plist", testing::keys("ABCDE12345"), 0644);
        fs::create_directory(storage);
        fs::permissions(storage, fs::perms{0700});
        // 1000 is the lowest uid that the login.defs above admits, so the owner cases 499 and 999
        // fall just outside the range.
        writeText(storage / "owner.json", R"({"uid":1000})", 0600);
    }

    // Runs the daemon until it has either stopped or opened its socket, then
    // stops it; true when it served.
    static bool startAndStop() {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(QRV_HELPER_BINARY, QRV_HELPER_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        // Up to 1000 rounds of 10 ms, so about ten seconds before the daemon is given up and
        // killed.
        for (int i = 0; i < 1000; ++i) {
            // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
            // That call also reaps the child, so no signal may be sent to the pid afterwards.
            if (::waitpid(child, &status, WNOHANG) == child) {
                return false;
            }
            // The socket file is the sign of a finished start-up: the daemon creates it after its
            // checks, and the fresh /run holds none from before.
            if (fs::exists("/run/quorvane/helper.sock")) {
                ::kill(child, SIGTERM);
                ::waitpid(child, &status, 0);
                return true;
            }
            ::usleep(10'000);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        // Neither an exit nor a socket in time counts as not having served, the same as a failed
        // start.
        return false;
    }

    // For runs that are expected to end by themselves, since the result carries an exit status and
    // the collected output. Where the daemon may go on serving, startAndStop is the one to use.
    testing::ProcessResult daemon(uid_t uid = 0) {
        return testing::run({QRV_HELPER_BINARY}, {{"PATH", "/usr/bin:/bin"}}, uid, uid);
    }

    TempDir dir;
};

TEST_F(DaemonProcess, EveryStartUpFailurePrintsOnlyTheFailureLine) {
    // Each case spoils one thing in an otherwise valid installation. Several sit right at a limit:
    // 65,537 bytes is one over the accepted 65,536, teams of 9 and 11 surround the required 10,
    // and 0775 and 0646 each add one write bit. The string with a NUL is given its length of 10
    // explicitly, so its length is right and the NUL alone is wrong.
    const struct {
        const char* name;
        std::function<void()> breakIt;
    } cases[] = {
        {"bundle writable by its group", [] { fs::permissions(bundle, fs::perms{0775}); }},
        {"bundle a symlink",
         [] {
             fs::rename(bundle, "/opt/elsewhere");
             fs::create_directory_symlink("/opt/elsewhere", bundle);
         }},
        {"bundle missing", [] { fs::remove_all(bundle); }},
        {"plist missing", [] { fs::remove(bundle / "Info.plist"); }},
        {"plist 65,537 bytes", [] { writeText(bundle / "Info.plist", plistOfSize(65537)); }},
        {"plist malformed", [] { writeText(bundle / "Info.plist", "<plist><dict><key>"); }},
        {"plist other-writable", [] { fs::permissions(bundle / "Info.plist", fs::perms{0646}); }},
        {"plist string with a NUL",
         [] {
             writeText(bundle / "Info.plist", testing::binaryPlist(std::string{"ABCDE\0FGHI", 10}));
         }},
        {"team of 9", [] { writeText(bundle / "Info.plist", testing::keys("ABCDE1234")); }},
        {"team of 11", [] { writeText(bundle / "Info.plist", testing::keys("ABCDE123456")); }},
        {"team in lower case",
         [] { writeText(bundle / "Info.plist", testing::keys("abcde12345")); }},
        {"owner uid 499", [] { writeText(storage / "owner.json", R"({"uid":499})", 0600); }},
        {"owner a system account",
         [] { writeText(storage / "owner.json", R"({"uid":999})", 0600); }},
        {"owner nobody", [] { writeText(storage / "owner.json", R"({"uid":65534})", 0600); }},
        {"owner uid a string",
         [] { writeText(storage / "owner.json", R"({"uid":"1000"})", 0600); }},
        {"owner file missing", [] { fs::remove(storage / "owner.json"); }},
        {"owner file writable by others",
         [] { fs::permissions(storage / "owner.json", fs::perms{0666}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt before every case, so that a failure comes from this case's damage and not from
        // what an earlier one left.
        freshInstallation();
        c.breakIt();
        const auto result = daemon();
        EXPECT_EQ(result.status, 1);
        // The same line for every cause: the output must not tell which check failed.
        EXPECT_EQ(result.standardError, failureLine);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_FALSE(fs::exists("/run/quorvane")) << "the endpoint opens only after every check";
    }
}

TEST_F(DaemonProcess, WithoutRootItFailsAndCreatesNoFile) {
    const auto result = daemon(65534);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, failureLine);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_FALSE(fs::exists("/run/quorvane"));
    std::size_t entries = 0;
    // Counts what is in the storage directory after the failed run; freshInstallation put one file
    // there, so a second entry would be the daemon's.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{storage}) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "only owner.json";
}

TEST_F(DaemonProcess, DNSLeftByAnEarlierRunIsClearedAtStartUp) {
    {
        // Stands in for the earlier run. The block ends the object's life without undoing the DNS
        // change, as the assertion after it shows. The bus address leads nowhere, so the change
        // goes into resolv.conf.
        VPNDNS dns{DNSLocations{.record = storage / "dns.json",
                                .resolvConf = "/etc/resolv.conf",
                                .busAddress = "unix:path=/nonexistent"}};
        dns.install("tun0");
    }
    // Without this the final comparison would also pass if nothing had been installed in the first
    // place.
    ASSERT_EQ(readText("/etc/resolv.conf"), ResolvConfBackend::contents());
    startAndStop();
    EXPECT_EQ(readText("/etc/resolv.conf"), original);
    EXPECT_FALSE(fs::exists(storage / "dns.json"));
}

TEST_F(DaemonProcess, ATunnelDirectoryLeftByAKilledHelperIsRemovedAtStartUp) {
    const fs::path tunnel = storage / "tunnel";
    fs::create_directory(tunnel);
    fs::permissions(tunnel, fs::perms{0700});
    writeText(tunnel / "auth.txt", "dev_alice\n" + std::string(40, 'c') + "\n", 0600);
    writeText(tunnel / "openvpn.log", "Initialization Sequence Completed\n", 0600);
    writeText(dir / "elsewhere", "keep", 0600);
    // A link out of the directory to be removed: deleting must take the link itself and leave its
    // target alone.
    fs::create_symlink(dir / "elsewhere", tunnel / "status.txt");
    EXPECT_TRUE(startAndStop()) << "the daemon did not start";
    // symlink_status does not follow links, so a dangling link left under this name would still
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tunnel)));
    EXPECT_EQ(readText(dir / "elsewhere"), "keep") << "a link was followed";
}

// Not a test on its own: the client half of the test below, run from a copy
// of this executable inside the install root's bin/, as the app would be.
TEST(ClientMode, AsksForTheStatus) {
    // The variable is set by the parent test alone, so an ordinary run of the whole test binary
    // skips this one.
    const char* socket = std::getenv("QRV_CLIENT_SOCKET");
    if (socket == nullptr) {
        GTEST_SKIP() << "run by ValidInstallationServesUntilSIGTERM";
    }
    const auto reply = testing::request(socket, R"({"operation":"status"})");
    ASSERT_TRUE(reply.has_value());
    // The prefix lets the parent find the reply among gtest's own output.
    std::printf("REPLY %s\n", reply->c_str());
}

TEST_F(DaemonProcess, AValidInstallationServesUntilSIGTERM) {
    // The largest plist accepted; one byte more is among the failures above.
    writeText(bundle / "Info.plist", plistOfSize(65536), 0644);
    writeText(storage / "owner.json", R"({"uid":1000,"gid":20})", 0600);
    // Copies the running test binary. The daemon admits a client by where its executable lies, so
    // the same code is refused from the build tree and answered from bin/.
    fs::copy_file("/proc/self/exe", bundle / "bin" / "client");
    fs::permissions(bundle / "bin" / "client", fs::perms{0755});

    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(QRV_HELPER_BINARY, QRV_HELPER_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path socket = "/run/quorvane/helper.sock";
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) {
        // Stops waiting as soon as the daemon has ended, instead of polling out the ten seconds
        // for a socket that cannot come.
        if (::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
        ::usleep(10'000);
    }
    ASSERT_FALSE(exited) << "start-up failed with " << WEXITSTATUS(status);
    struct stat info {};
    ASSERT_EQ(::stat("/run/quorvane", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    // Anyone may connect as far as file modes go; who gets an answer is decided after the
    // connection, as the next two requests show.
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    EXPECT_EQ(testing::request(socket, R"({"operation":"status"})"), std::nullopt)
        << "this test binary lies outside the install's bin/";
    const auto client = testing::run(
        {(bundle / "bin" / "client").string(), "--gtest_filter=ClientMode.AsksForTheStatus"},
        {{"QRV_CLIENT_SOCKET", socket.string()}});
    EXPECT_NE(client.standardOutput.find("REPLY {\"ok\":true"), std::string::npos)
        << client.standardOutput;
    EXPECT_NE(client.standardOutput.find("\"state\":\"unactivated\""), std::string::npos);

    ::kill(child, SIGINT);
    ::usleep(200'000);
    // 0 means the child is still running 200 ms after the signal.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "SIGINT changes nothing";
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a handled SIGTERM, which ends in a normal exit with 0, from the default action, which
    // would kill the process and leave its socket behind.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace quorvane::helper
