// The real quorvane-helper as the daemon, run with no arguments inside a
// private mount namespace whose /opt, /var/lib and /run are tmpfs and whose
// /etc/resolv.conf is a temp file: every start-up failure prints only the
// failure line and exits 1.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/entry/entry.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

const fs::path bundle = "/opt/quorvane";
const fs::path storage = "/var/lib/quorvane";
const std::string digest(64, 'a');
const std::string original = "nameserver 10.255.0.53\n";

std::string plist(const std::string& team, const std::string& padding = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>QRVTeamIdentifier</key><string>" +
           team + "</string><key>QRVRuntimeSHA256</key><string>" + digest +
           "</string><key>QRVHelperSHA256</key><string>" + digest + "</string></dict></plist>" +
           padding + "\n";
}

std::string plistOfSize(std::size_t size) {
    auto text = plist("ABCDE12345");
    return plist("ABCDE12345", std::string(size - text.size(), ' '));
}

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        ASSERT_EQ(testing::isolate(false), "");
        writeText(dir / "resolv.conf", original);
        ASSERT_EQ(testing::bindMount(dir / "resolv.conf", "/etc/resolv.conf"), "");
        ASSERT_EQ(readText("/etc/resolv.conf"), original) << "not our bind mount: stopping";
        freshInstallation();
    }

    // A valid installation on fresh tmpfs mounts (over any earlier ones).
    void freshInstallation() {
        for (const char* mount : {"/opt", "/var/lib", "/run"}) {
            ASSERT_EQ(testing::mountTmpfs(mount), "");
        }
        fs::create_directory(bundle);
        fs::create_directory(bundle / "bin");
        writeText(bundle / "Info.plist", plist("ABCDE12345"), 0644);
        fs::create_directory(storage);
        fs::permissions(storage, fs::perms{0700});
        writeText(storage / "owner.json", R"({"uid":1000})", 0600);
    }

    testing::ProcessResult daemon(uid_t uid = 0) {
        return testing::run({QRV_HELPER_BINARY}, {{"PATH", "/usr/bin:/bin"}}, uid, uid);
    }

    TempDir dir;
};

TEST_F(DaemonProcess, EveryStartUpFailurePrintsOnlyTheFailureLine) {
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
        {"team of 9", [] { writeText(bundle / "Info.plist", plist("ABCDE1234")); }},
        {"team of 11", [] { writeText(bundle / "Info.plist", plist("ABCDE123456")); }},
        {"team in lower case", [] { writeText(bundle / "Info.plist", plist("abcde12345")); }},
        {"owner uid 499", [] { writeText(storage / "owner.json", R"({"uid":499})", 0600); }},
        {"owner uid a string",
         [] { writeText(storage / "owner.json", R"({"uid":"1000"})", 0600); }},
        {"owner file missing", [] { fs::remove(storage / "owner.json"); }},
        {"owner file writable by others",
         [] { fs::permissions(storage / "owner.json", fs::perms{0666}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstallation();
        c.breakIt();
        const auto result = daemon();
        EXPECT_EQ(result.status, 1);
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
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{storage}) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "only owner.json";
}

TEST_F(DaemonProcess, DNSLeftByAnEarlierRunIsClearedAtStartUp) {
    {
        VPNDNS dns{DNSLocations{.record = storage / "dns.json",
                                .resolvConf = "/etc/resolv.conf",
                                .busAddress = "unix:path=/nonexistent"}};
        dns.install("tun0");
    }
    ASSERT_EQ(readText("/etc/resolv.conf"), ResolvConfBackend::contents());
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(QRV_HELPER_BINARY, QRV_HELPER_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the daemon to have either stopped or opened its socket.
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        if (fs::exists("/run/quorvane/helper.sock")) {
            ::kill(child, SIGTERM);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(10'000);
    }
    EXPECT_EQ(readText("/etc/resolv.conf"), original);
    EXPECT_FALSE(fs::exists(storage / "dns.json"));
}

}  // namespace
}  // namespace quorvane::helper
