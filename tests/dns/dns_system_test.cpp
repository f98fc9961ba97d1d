// VPNDNS as root, for real: each test moves into its own mount and network
// namespace, bind-mounts a temp file over /etc/resolv.conf there and makes a
// real tun device. The host's own resolver file is never written: the test
// stops unless the bind mount is in place.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "tests/dns/resolver_fixture.hpp"

namespace quorvane::helper {
namespace {

using namespace testing;

// Adds a record path and a bus address to the isolated resolver. Both are built from `dir`, which
// the base class has already constructed by then.
class SystemDNS : public ResolverFixture {
protected:
    SystemDNS()
        : ResolverFixture("# the machine's own\nnameserver 10.255.0.53\nsearch corp.example\n") {}

    // With no argument the bus address leads to a socket that does not exist, which leaves the
    // resolv.conf backend. Every call builds a new VPNDNS on the same paths, so what two of them
    // share is the record on disk.
    VPNDNS dns(const std::string& busAddress = {}) {
        return VPNDNS{DNSLocations{.record = record,
                                   .resolvConf = resolvConf,
                                   .busAddress = busAddress.empty() ? noBus : busAddress}};
    }

    std::filesystem::path record = dir / "dns.json";
    std::string noBus = "unix:path=" + (dir / "no-bus").string();
};

TEST_F(SystemDNS, InstallInstallAgainRemoveRestoresTheBindMountedFile) {
    auto vpn = dns();
    vpn.install("tun0");
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    ASSERT_TRUE(std::filesystem::exists(record));
    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries; what is left must be read and
    // write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The file already holds our own contents here. The second install has to keep the original
    // saved by the first, or the remove below would restore our contents instead.
    vpn.install("tun1");
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());

    EXPECT_TRUE(vpn.remove());
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(vpn.remove()) << "no record is not an error";
    EXPECT_EQ(readText(resolvConf), original);
}

// A tunnel that outlived its helper must not take down the DNS of the one
// that replaced it when it finally ends.
TEST_F(SystemDNS, ADownScriptUndoesOnlyItsOwnTunnelsDNS) {
    auto vpn = dns();
    // The number is part of the tunnel's identity: the second install leaves a record for tun1 and
    // 2222. The pair tun0/1111 matches neither part and tun1/3333 matches the interface alone, so
    // both calls report success and change nothing. Only the full pair tun1/2222 undoes the
    // install.
    vpn.install("tun0", 1111);
    vpn.install("tun1", 2222);  // the new tunnel beside the orphan
    EXPECT_TRUE(vpn.removeOwn("tun0", 1111)) << "the orphan's down script";
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_TRUE(vpn.removeOwn("tun1", 3333)) << "another process on the same interface";
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());

    EXPECT_TRUE(vpn.removeOwn("tun1", 2222));
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemDNS, UpdateReadsTheInterfaceFromDevOnly) {
    auto vpn = dns();
    ::setenv("foreign_option_1", "dhcp-option DNS 10.66.0.1", 1);
    ::setenv("dev", "tun0", 1);
    vpn.update(true);
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    vpn.update(false);
    EXPECT_EQ(readText(resolvConf), original);
    ::unsetenv("dev");
    // With dev unset there is no interface name, and foreign_option_1, which is still set, does
    // not make up for it.
    EXPECT_EQ(messageOf<DNSError>([&] { vpn.update(true); }), dnsInterfaceInvalid);
    ::unsetenv("foreign_option_1");
}

TEST_F(SystemDNS, ABadInterfaceChangesNothing) {
    auto vpn = dns();
    // In turn: a wrong prefix, five digits, no digits and no name at all. Each must fail before
    // the file or the record is touched.
    for (const std::optional<std::string_view> dev :
         {std::optional<std::string_view>{"utun3"}, std::optional<std::string_view>{"tun12345"},
          std::optional<std::string_view>{"tun"}, std::optional<std::string_view>{}}) {
        EXPECT_EQ(messageOf<DNSError>([&] { vpn.install(dev); }), dnsInterfaceInvalid);
    }
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
    // Four digits are accepted. The namespace has no tun1234 device, so this backend does not need
    // the link to exist.
    vpn.install("tun1234");
    vpn.remove();
}

TEST_F(SystemDNS, ARecordLeftByAKilledHelperIsStillUndone) {
    // The child shares the parent's namespaces, so its install changes the same file. SIGKILL runs
    // no destructor or handler, which leaves the record on disk as the sole trace of what to undo.
    const pid_t child = ::fork();
    if (child == 0) {
        auto vpn = dns();
        vpn.install("tun0");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());

    // A new object in another process than the one that installed, so whatever it restores must
    // come from the record.
    auto later = dns();
    EXPECT_TRUE(later.remove());
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemDNS, WithoutRootNothingIsAccessed) {
    auto vpn = dns();
    vpn.install("tun0");
    // Dropping root cannot be taken back, so a child does it and the test process stays able to
    // clean up.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids go first: once the user id is given up, the process may no longer change
        // them. Exit status 3 tells a failed drop from a wrong answer, which gives 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        const bool up = messageOf<DNSError>([&] { vpn.install("tun0"); }) == dnsAccessFailed;
        const bool down = messageOf<DNSError>([&] { vpn.remove(); }) == dnsAccessFailed;
        ::_exit(up && down ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refused remove in the child must have left the root-owned install as it was, so the
    // parent can still undo it.
    EXPECT_TRUE(std::filesystem::exists(record));
    vpn.remove();
    EXPECT_EQ(readText(resolvConf), original);
}

TEST_F(SystemDNS, ARecordThatCannotBeReadIsNotGuessedAt) {
    auto vpn = dns();
    // Install refuses too, not just remove: going on would replace a record that may hold the sole
    // copy of the original.
    writeText(record, "{not json", 0600);
    EXPECT_EQ(messageOf<DNSError>([&] { vpn.install("tun0"); }), dnsAccessFailed);
    EXPECT_EQ(messageOf<DNSError>([&] { vpn.remove(); }), dnsAccessFailed);
    // This record parses as JSON, so the mode 0666 is what gets it refused.
    writeText(record, R"({"backend":"resolv.conf","state":{}})", 0666);
    EXPECT_EQ(messageOf<DNSError>([&] { vpn.remove(); }), dnsAccessFailed)
        << "others could write it";
    EXPECT_EQ(readText(resolvConf), original);
}

TEST_F(SystemDNS, ASymlinkedResolverFileComesBackAsTheLink) {
    // The link lives in the temp dir because /etc/resolv.conf is a mount point here, and a mount
    // point cannot be replaced by another file.
    const auto link = dir / "etc-resolv.conf";
    writeText(dir / "stub.conf", original);
    std::filesystem::create_symlink(dir / "stub.conf", link);
    VPNDNS vpn{DNSLocations{.record = record, .resolvConf = link, .busAddress = noBus}};
    vpn.install("tun0");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(vpn.remove());
    // The link's own target is compared, and then the text behind it, so neither the link nor the
    // file it names may have changed.
    EXPECT_EQ(std::filesystem::read_symlink(link), dir / "stub.conf");
    EXPECT_EQ(readText(dir / "stub.conf"), original);
}

TEST_F(SystemDNS, ResolvedIsUsedWhenItRunsAndTheResolverFileStaysUntouched) {
    PrivateBus bus;
    ResolvedStandIn resolved{bus.address()};
    auto vpn = dns(bus.address());
    vpn.install("tun0");
    // resolved addresses links by number, so the expected calls need the index of the fixture's
    // real tun0.
    const auto index = std::to_string(if_nametoindex("tun0"));
    EXPECT_EQ(resolved.calls(), resolvedInstallCalls(index));
    EXPECT_EQ(readText(resolvConf), original);
    EXPECT_TRUE(vpn.remove());
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + index);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemDNS, ARefusingResolvedFailsTheInstallAndLeavesNoRecord) {
    PrivateBus bus;
    ResolvedStandIn resolved{bus.address()};
    // SetLinkDNS is the first of the three install calls, so the install fails before any setting
    // is accepted.
    resolved.refuse("SetLinkDNS");
    auto vpn = dns(bus.address());
    EXPECT_EQ(messageOf<DNSError>([&] { vpn.install("tun0"); }), dnsEnableFailed);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemDNS, AnInstallThroughAnotherBackendIsUndoneFirst) {
    PrivateBus bus;
    // The bus runs but nobody owns the resolved name yet, so the first install falls back to the
    // file.
    auto vpn = dns(bus.address());
    vpn.install("tun0");
    EXPECT_EQ(readText(resolvConf), ResolvConfBackend::contents());
    {
        // Now the name is owned and the second install picks resolved. It must put the file back
        // first, since the new record will no longer describe that change. Three calls make the
        // install, and the RevertLink from remove() is the fourth.
        ResolvedStandIn resolved{bus.address()};
        vpn.install("tun0");
        EXPECT_EQ(readText(resolvConf), original);
        EXPECT_EQ(resolved.calls().size(), 3u);
        EXPECT_TRUE(vpn.remove());
        EXPECT_EQ(resolved.calls().size(), 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace quorvane::helper
