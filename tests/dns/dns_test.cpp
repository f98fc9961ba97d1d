// The DNS backends on real files in temp dirs and against a stand-in
// resolved on a private bus. Nothing here needs root.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helper/dns/linux/resolved_backend.hpp"
#include "helper/dns/resolv_conf_backend.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "tests/dns/support.hpp"

namespace quorvane::helper {
namespace {

using namespace testing;

// A valid name is "tun" and one to four ASCII digits, with nothing before or after: tun1234
// passes, tun12345 does not. The last row ends in a digit of another script, which a locale-aware
// or Unicode digit test could let through.
TEST(VPNDNS, AcceptsOnlyTunnelInterfaceNames) {
    const struct {
        const char* dev;
        bool valid;
    } cases[] = {{"tun0", true},   {"tun1234", true}, {"tun12345", false}, {"tun", false},
                 {"utun3", false}, {"tap0", false},   {"tun0 ", false},    {"tun-1", false},
                 {"TUN0", false},  {"xtun0", false},  {"tun0\n", false},   {"tun1a", false},
                 {"", false},      {"tun९", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(VPNDNS::validInterface(c.dev), c.valid) << c.dev;
    }
}

class ResolvConf : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "resolv.conf";
    ResolvConfBackend backend{file};

    // plan() comes first because it records what is there before apply() replaces it. The returned
    // record is what revert() later needs.
    nlohmann::json install() {
        auto state = backend.plan("tun0", nullptr);
        backend.apply(state);
        return state;
    }
};

TEST_F(ResolvConf, ReplacesTheFileAndPutsTheOriginalBackByteForByte) {
    // A carriage return, two bytes that are not valid UTF-8 and no final newline: handling the
    // file as lines, or putting it into JSON text unencoded, would lose or reject some of this.
    const std::string original = "# odd\r\nnameserver 10.0.0.1\n\xff\xfe no newline";
    // The mode differs from the 0644 of an installed file, so the check at the end proves that the
    // mode is put back too.
    writeText(file, original, 0640);
    const auto state = install();
    EXPECT_EQ(readText(file), ResolvConfBackend::contents());
    EXPECT_EQ(ResolvConfBackend::contents().find("nameserver 1.1.1.1\nnameserver 9.9.9.9\n") !=
                  std::string::npos,
              true);
    backend.revert(state);
    EXPECT_EQ(readText(file), original);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ResolvConf, WrittenFileIsReadableByEveryone) {
    writeText(file, "nameserver 10.0.0.1\n", 0644);
    // Under this mask a file created with 0644 would end up as 0600, unreadable to other users'
    // programs. The mask belongs to the whole process, so it is restored right after the install.
    const auto oldMask = ::umask(077);
    install();
    ::umask(oldMask);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ResolvConf, ASymlinkIsReplacedAndComesBackAsTheSameLink) {
    const auto target = dir / "managed-elsewhere.conf";
    writeText(target, "nameserver 10.9.9.9\n");
    // The link is relative on purpose: the check at the end compares the stored link text, which
    // an absolute path to the same file would not match.
    std::filesystem::create_symlink("managed-elsewhere.conf", file);
    const auto state = install();
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readText(file), ResolvConfBackend::contents());
    EXPECT_EQ(readText(target), "nameserver 10.9.9.9\n") << "the link's target is not ours";
    backend.revert(state);
    ASSERT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(std::filesystem::read_symlink(file), "managed-elsewhere.conf");
}

TEST_F(ResolvConf, AFileThatWasAbsentIsRemovedAgain) {
    // The record has to tell an absent file from an empty one, or the revert would leave an empty
    // file behind.
    const auto state = install();
    EXPECT_EQ(readText(file), ResolvConfBackend::contents());
    backend.revert(state);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ResolvConf, AFileSomeoneElseRewroteSinceIsLeftAlone) {
    writeText(file, "nameserver 10.0.0.1\n");
    const auto state = install();
    // The file no longer holds what was installed, so putting the original back would destroy
    // somebody's newer settings.
    writeText(file, "nameserver 192.168.1.1\n");
    backend.revert(state);
    EXPECT_EQ(readText(file), "nameserver 192.168.1.1\n");
}

TEST_F(ResolvConf, ASecondPlanKeepsTheOriginalTheFirstSaved) {
    writeText(file, "nameserver 10.0.0.1\n");
    const auto first = install();
    const auto second = backend.plan("tun1", first);
    backend.apply(second);
    EXPECT_EQ(second.at("original"), first.at("original"));
    backend.revert(second);
    EXPECT_EQ(readText(file), "nameserver 10.0.0.1\n");
}

TEST_F(ResolvConf, ARecordWithBrokenContentIsRefused) {
    writeText(file, "nameserver 10.0.0.1\n");
    auto state = install();
    // The content in the record is stored as base64. If it cannot be decoded, the revert has to
    // fail before it touches the file, as the unchanged contents below show.
    state["installed"] = "not base64!";
    EXPECT_THROW(backend.revert(state), DNSBackendError);
    EXPECT_EQ(readText(file), ResolvConfBackend::contents());
}

class Resolved : public ::testing::Test {
protected:
    PrivateBus bus;
    // The loopback link serves as the tunnel here, as it is there without creating a device, which
    // would need root.
    const int loopback = static_cast<int>(if_nametoindex("lo"));
};

TEST_F(Resolved, IsAvailableOnlyWhileTheServiceOwnsItsName) {
    ResolvedBackend backend{bus.address()};
    EXPECT_FALSE(backend.available());
    {
        ResolvedStandIn resolved{bus.address()};
        EXPECT_TRUE(backend.available());
    }
    EXPECT_FALSE(backend.available());
    TempDir nowhere;
    // With no bus at the address the answer is a plain no, not an exception.
    EXPECT_FALSE(ResolvedBackend{"unix:path=" + (nowhere / "none").string()}.available());
}

TEST_F(Resolved, SetsTheLinkResolversRoutingDomainAndDefaultRouteThenRevertsIt) {
    ResolvedStandIn resolved{bus.address()};
    ResolvedBackend backend{bus.address()};
    const auto state = backend.plan("lo", nullptr);
    EXPECT_EQ(state.at("ifindex"), loopback);
    backend.apply(state);
    const auto index = std::to_string(loopback);
    EXPECT_EQ(resolved.calls(), resolvedInstallCalls(index));
    backend.revert(state);
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + index);
}

TEST_F(Resolved, ARefusedCallFailsTheInstallAndRevertsTheLink) {
    ResolvedStandIn resolved{bus.address()};
    // The install takes several calls, and one failing midway could leave the link half
    // configured. The last call seen must therefore be the revert, made by apply() itself before
    // the error reaches the caller.
    resolved.refuse("SetLinkDomains");
    ResolvedBackend backend{bus.address()};
    EXPECT_THROW(backend.apply(backend.plan("lo", nullptr)), DNSBackendError);
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + std::to_string(loopback));
}

TEST_F(Resolved, ALinkThatIsGoneOrRenumberedIsNotReverted) {
    ResolvedStandIn resolved{bus.address()};
    ResolvedBackend backend{bus.address()};
    EXPECT_THROW(backend.plan("tun9876", nullptr), DNSBackendError);
    // This interface does not exist, so there is nothing to revert, and that is no error.
    backend.revert({{"interface", "tun9876"}, {"ifindex", 4}});
    // The name exists but its index is not the recorded one, for example 1 against 1001. Such a
    // link is not the one that was configured, and reverting it would wipe settings made by
    // others.
    backend.revert({{"interface", "lo"}, {"ifindex", loopback + 1000}});
    EXPECT_TRUE(resolved.calls().empty());
}

}  // namespace
}  // namespace quorvane::helper
