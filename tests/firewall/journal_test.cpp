// The system-change journal: strict decoding, crash-safe writes and the
// files it refuses to trust.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "helper/firewall/system_journal.hpp"
#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

namespace fs = std::filesystem;

// A policy that mixes both address families, both protocols and a split part, so a codec that
// loses one of these shapes fails the equality checks. systemResolvers stays empty, which makes an
// empty list part of the round trip too.
FirewallPolicy samplePolicy() {
    FirewallPolicy policy;
    policy.gateway = Endpoint{.address = "203.0.113.7", .port = 1194, .protocol = "udp"};
    policy.service = {Endpoint{.address = "2001:db8::5", .port = 443, .protocol = "tcp"}};
    policy.tunnelResolvers = {"1.1.1.1", "9.9.9.9"};
    policy.tunnelInterface = "tun0";
    policy.localSubnets = {
        LocalSubnet{.interfaceName = "eth0", .network = "fd00:1::", .prefix = 64}};
    policy.allowLAN = false;
    policy.lockdown = true;
    // The first cgroup is a long real-looking path with '@', dots and dashes, the second a short
    // one. Both must pass the same cgroup check that refuses "../../etc" and a path holding a
    // quote in the DamagedJournal cases.
    policy.split =
        SplitPolicy{.mode = "exclude",
                    .cgroups = {"user.slice/user-1000.slice/user@1000.service/app.slice/"
                                "app-flatpak-org.mozilla.firefox-4711.scope",
                                "quorvane-run/bypass-77"},
                    .outside = OutsideRoute{.gateway = "192.168.1.1", .device = "wlp2s0"},
                    .resolvers = {"192.168.1.1"}};
    return policy;
}

JournalEntries everything() {
    JournalEntries entries;
    entries.firewall = samplePolicy();
    entries.dns = true;
    entries.tunnelDirectory = "/var/lib/quorvane/tunnel";
    // notBefore lies 7 ticks before startTime, so the two fields hold different values and
    // swapping them in the codec would break the comparison.
    entries.tunnelProcess = TunnelProcess{.pid = 4321,
                                          .startTime = 998877,
                                          .notBefore = 998870,
                                          .executable = "/var/lib/quorvane/bin/openvpn",
                                          .device = 2049,
                                          .inode = 131};
    entries.hostRoute =
        HostRoute{.destination = "203.0.113.7", .gateway = "192.168.1.1", .device = "wlp2s0"};
    entries.intent = Intent{.tunnel = "ams-1", .lockdown = true};
    return entries;
}

TEST(JournalCodec, EveryChangeAndTheWishSurviveTheRoundTrip) {
    const auto entries = everything();
    // Compares whole JournalEntries, so a field the encoder drops or the decoder misreads shows up
    // without a check of its own.
    EXPECT_EQ(decodeJournal(encodeJournal(entries)), entries);
    EXPECT_EQ(decodeJournal(encodeJournal(JournalEntries{})), JournalEntries{});
    // An empty "changes" object with no "intent" is the smallest text accepted here. It decodes to
    // an empty journal, unlike a missing "changes", which is refused as NoChanges.
    EXPECT_TRUE(decodeJournal(R"({"version":1,"changes":{}})").empty());
    // The two wishes cover what everything() does not: a wish without a tunnel, and a tunnel
    // wanted while lockdown is off.
    for (const Intent& intent : {Intent{.tunnel = std::nullopt, .lockdown = true},
                                 Intent{.tunnel = "fra-1", .lockdown = false}}) {
        JournalEntries wish;
        wish.intent = intent;
        EXPECT_EQ(decodeJournal(encodeJournal(wish)).intent, intent);
        // A wish counts as content even with no change recorded beside it. If empty() looked at
        // the changes alone, a journal holding just a wish would pass for one with nothing in it.
        EXPECT_FALSE(wish.empty());
    }
}

// What a helper from before the wish was kept wrote is read as it was
// meant: nothing wanted beyond what its policy says.
TEST(JournalCodec, AJournalWithoutTheWishStillDecodes) {
    const auto entries = decodeJournal(
        R"({"version":1,"changes":{"dns":true,"firewall":{"gateway":null,"service":[],)"
        R"("systemResolvers":[],"tunnelResolvers":[],"resolverUsers":[0],"allowLAN":true,)"
        R"("lockdown":true}}})");
    EXPECT_TRUE(entries.dns);
    ASSERT_TRUE(entries.firewall);
    EXPECT_TRUE(entries.firewall->lockdown);
    // The policy's lockdown flag is not copied into the wish: the policy says true while the wish
    // stays at its default. Code that decides whether to keep a block therefore has to look at
    // both, as the LockdownOfAnOlderJournal case of RestoreWish does.
    EXPECT_EQ(entries.intent, Intent{});
}

// A block journaled by the release before the rules named the tunnel and the
// connected subnets (and admitted resolvers by uid) still holds after an
// upgrade: the helper must not refuse to start over it.
TEST(JournalCodec, ABlockOfTheEarlierReleaseIsStillRead) {
    // The text has no "tunnelInterface", "localSubnets" or "split" and still carries
    // "resolverUsers". Absent newer keys must decode to nothing or to an empty list, and the old
    // key must be tolerated, or the strict decoder would throw here.
    const auto entries = decodeJournal(R"({"version":1,"changes":{"firewall":{
        "gateway":null,"service":[{"address":"192.0.2.10","port":443,"protocol":"tcp"}],
        "systemResolvers":["192.0.2.53"],"tunnelResolvers":["1.1.1.1"],"resolverUsers":[0,102],
        "allowLAN":true,"lockdown":true}}})");
    ASSERT_TRUE(entries.firewall);
    EXPECT_TRUE(entries.firewall->lockdown);
    EXPECT_FALSE(entries.firewall->tunnelInterface);
    EXPECT_TRUE(entries.firewall->localSubnets.empty());
    EXPECT_EQ(entries.firewall->service.size(), 1U);
}

// One text the decoder must refuse. GoogleTest finds PrintTo by argument-dependent lookup and
// prints the short name in place of the struct's raw bytes.
struct DamagedCase {
    const char* name;
    std::string text;
    friend void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedJournal : public ::testing::TestWithParam<DamagedCase> {};

// The exception has to be a JournalError. Another type, such as one escaping from the JSON parser,
// fails the test. The text is streamed in because the case name alone does not show which value
// got through.
TEST_P(DamagedJournal, IsRefused) {
    EXPECT_THROW(decodeJournal(GetParam().text), JournalError) << GetParam().text;
}

// Inserts value verbatim as JSON, so a caller passing a string must bring its own quotes. For
// example, withChange("dns", "false") gives {"version":1,"changes":{"dns":false}}.
std::string withChange(const std::string& name, const std::string& value) {
    return R"({"version":1,"changes":{")" + name + R"(":)" + value + "}}";
}

// A block with split tunnelling whose split part holds `members`, the rest
// of it well-formed.
std::string withSplit(const std::string& members) {
    std::string split = R"({"mode":"exclude","cgroups":[],"outside":null,"resolvers":[])";
    split = "{" + members;
    // Adds the keys that members leaves out, so a refusal comes from what the caller wrote and not
    // from a gap. With members "mode":"exclude","cgroups":["../../etc"], the loop appends
    // "outside":null and "resolvers":[]. The mode is not filled in, so callers must give it.
    for (const char* key : {"cgroups", "outside", "resolvers"}) {
        if (members.find(std::string{"\""} + key + "\"") == std::string::npos) {
            // outside is an object or null, the other two are arrays. The wrong empty value would
            // make the frame itself malformed.
            split +=
                std::string{",\""} + key + "\":" + (std::string{key} == "outside" ? "null" : "[]");
        }
    }
    split += "}";
    return withChange("firewall", R"({"gateway":null,"service":[],"systemResolvers":[],)"
                                  R"("tunnelResolvers":[],"allowLAN":true,"lockdown":true,)"
                                  R"("split":)" +
                                      split + "}");
}

// The control for the Split cases of DamagedJournal. If withSplit's frame were refused by itself,
// those cases would pass without testing their damaged member.
TEST(JournalCodec, TheSplitPartOfABlockIsReadAsWritten) {
    // withSplit's frame decodes when its split part is sound.
    const auto entries = decodeJournal(withSplit(R"("mode":"include")"));
    // A fatal assertion, because the next lines dereference both optionals.
    ASSERT_TRUE(entries.firewall && entries.firewall->split);
    EXPECT_EQ(entries.firewall->split->mode, "include");
    EXPECT_FALSE(entries.firewall->split->outside);
}

// The texts range from broken JSON to well-formed JSON with a value out of bounds: prefix 33 is
// one more than an IPv4 address has bits, and "dns":false is refused because a change is recorded
// by being present. Several cases carry quotes, spaces or semicolons that would alter a rule or a
// command if they reached one. The lambda turns the case name into the test name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Journal, DamagedJournal,
    ::testing::Values(
        DamagedCase{"Empty", ""}, DamagedCase{"Truncated", R"({"version":1,"chan)"},
        DamagedCase{"NotAnObject", "[]"},
        DamagedCase{"OtherVersion", R"({"version":2,"changes":{}})"},
        DamagedCase{"VersionAsText", R"({"version":"1","changes":{}})"},
        DamagedCase{"NoChanges", R"({"version":1})"},
        DamagedCase{"UnknownChange", withChange("routes", "true")},
        DamagedCase{"HostRouteToAName",
                    withChange("hostRoute", R"({"destination":"gw.example","gateway":"10.0.0.1",
                                   "device":"eth0"})")},
        DamagedCase{"HostRouteAcrossFamilies",
                    withChange("hostRoute", R"({"destination":"203.0.113.7","gateway":"fe80::1",
                                   "device":"eth0"})")},
        DamagedCase{"HostRouteDeviceWithSpace",
                    withChange("hostRoute", R"({"destination":"203.0.113.7","gateway":"10.0.0.1",
                                   "device":"eth0 table 5"})")},
        DamagedCase{"SplitModeUnknown", withSplit(R"("mode":"sometimes")")},
        DamagedCase{"SplitCgroupLeavesTheTree",
                    withSplit(R"("mode":"exclude","cgroups":["../../etc"])")},
        DamagedCase{"SplitCgroupEndsTheRuleString",
                    withSplit(R"("mode":"exclude","cgroups":["a\" accept"])")},
        DamagedCase{"SplitDeviceWithSpace",
                    withSplit(R"("mode":"include","outside":{"gateway":null,"device":"eth0 x"})")},
        DamagedCase{"SplitResolverAName", withSplit(R"("mode":"include","resolvers":["dns.x"])")},
        DamagedCase{"IntentNotAnObject", R"({"version":1,"changes":{},"intent":true})"},
        DamagedCase{"IntentTunnelNotText",
                    R"({"version":1,"changes":{},"intent":{"tunnel":7,"lockdown":false}})"},
        DamagedCase{"IntentTunnelControlCharacter",
                    R"({"version":1,"changes":{},"intent":{"tunnel":"a\nb"}})"},
        DamagedCase{"IntentLockdownNotBoolean",
                    R"({"version":1,"changes":{},"intent":{"lockdown":"yes"}})"},
        DamagedCase{"UnknownIntent", R"({"version":1,"changes":{},"intent":{"split":true}})"},
        DamagedCase{"DnsFalse", withChange("dns", "false")},
        DamagedCase{"RelativeDirectory", withChange("tunnelDirectory", R"("tunnel")")},
        DamagedCase{"DirectoryClimbing",
                    withChange("tunnelDirectory", R"("/var/lib/quorvane/../../etc")")},
        DamagedCase{"NegativePid",
                    withChange("tunnelProcess",
                               R"({"pid":-1,"startTime":1,"notBefore":0,"executable":"/x",
                                   "device":1,"inode":1})")},
        DamagedCase{"HugePid", withChange("tunnelProcess",
                                          R"({"pid":99999999,"startTime":1,"notBefore":0,
                                   "executable":"/x","device":1,"inode":1})")},
        DamagedCase{"ProcessWithoutExecutable",
                    withChange("tunnelProcess",
                               R"({"pid":5,"startTime":1,"notBefore":0,"device":1,"inode":1})")},
        DamagedCase{"GatewayName", withChange("firewall",
                                              R"({"gateway":{"address":"gw.example","port":1194,
                                   "protocol":"udp"},"service":[],"systemResolvers":[],
                                   "tunnelResolvers":[],"resolverUsers":[0],"allowLAN":true,"lockdown":false})")},
        DamagedCase{"RuleTextInAnAddress", withChange("firewall",
                                                      R"({"gateway":null,"service":[],
                                   "systemResolvers":["1.1.1.1 accept; flush ruleset"],
                                   "tunnelResolvers":[],"resolverUsers":[0],"allowLAN":true,"lockdown":false})")},
        DamagedCase{"PortZero",
                    withChange("firewall",
                               R"({"gateway":{"address":"10.0.0.1","port":0,"protocol":"udp"},
                                   "service":[],"systemResolvers":[],"tunnelResolvers":[],"resolverUsers":[0],
                                   "allowLAN":true,"lockdown":false})")},
        DamagedCase{"RuleTextInTheTunnelInterface",
                    withChange("firewall",
                               R"({"gateway":null,"service":[],"systemResolvers":[],
                                   "tunnelResolvers":[],"tunnelInterface":"tun0\" accept",
                                   "allowLAN":true,"lockdown":false})")},
        DamagedCase{"SubnetPrefixTooLong",
                    withChange("firewall",
                               R"({"gateway":null,"service":[],"systemResolvers":[],
                                   "tunnelResolvers":[],"localSubnets":[{"interface":"eth0",
                                   "network":"10.0.0.0","prefix":33}],
                                   "allowLAN":true,"lockdown":false})")},
        DamagedCase{"LockdownMissing",
                    withChange("firewall",
                               R"({"gateway":null,"service":[],"systemResolvers":[],
                                   "tunnelResolvers":[],"resolverUsers":[0],"allowLAN":true})")}),
    [](const auto& test) { return std::string{test.param.name}; });

// Tests of the journal as a file on disk, each with its own directory. They need root, because the
// owner of the file is part of what open checks.
class JournalFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root the files created here would belong to another user and open would refuse
        // even the good ones. A skip in SetUp keeps the test body from running.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the journal trusts only root's files";
        }
    }
    fs::path file() const { return dir_.path() / "journal.json"; }
    // The helper's own runtime copy beside the journal, and a record of it.
    TunnelProcess ownRuntime() const {
        // Calling this twice gives equal records: create_directories accepts an existing
        // directory, and reopening the stream truncates the same file without changing its inode.
        // AFileOthersCouldHaveWrittenIsRefused relies on that when it builds the expected entries
        // a second time.
        const auto runtime = dir_.path() / "bin" / "openvpn";
        fs::create_directories(runtime.parent_path());
        std::ofstream{runtime} << "runtime";
        struct stat info {};
        ::stat(runtime.c_str(), &info);
        // Device and inode come from stat, because open compares the record with the file that is
        // really there. Invented numbers would be refused as damage.
        return TunnelProcess{.pid = 4321,
                             .startTime = 998877,
                             .notBefore = 998870,
                             .executable = runtime.string(),
                             .device = static_cast<std::uint64_t>(info.st_dev),
                             .inode = static_cast<std::uint64_t>(info.st_ino)};
    }
    // Replaces the process of everything(), whose executable is not the runtime copy beside this
    // journal, so that open can accept the result.
    JournalEntries everythingHere() const {
        auto entries = everything();
        entries.tunnelProcess = ownRuntime();
        return entries;
    }
    // Writes around SystemJournal to plant contents and modes it would not produce. The temporary
    // stream is closed at the end of its statement, so the text is in the file before the mode
    // changes. The explicit chmod makes the mode independent of the umask.
    void writeRaw(const std::string& text, mode_t mode) {
        std::ofstream{file()} << text;
        ::chmod(file().c_str(), mode);
    }
    TempDir dir_;
};

TEST_F(JournalFile, AMissingFileIsAnEmptyJournalAndEachStepIsOnDiskAtOnce) {
    auto journal = SystemJournal::open(file());
    EXPECT_TRUE(journal.entries().empty());

    // Nothing is flushed or closed between these calls and the second open below, so each record
    // call has to finish its own write.
    journal.recordFirewall(samplePolicy());
    journal.recordDNS();
    journal.recordTunnelDirectory("/var/lib/quorvane/tunnel");
    // What a crash right now leaves behind is what the next start reads.
    EXPECT_EQ(SystemJournal::open(file()).entries(), journal.entries());
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so an extra special bit would fail too. 0600 also matters to the next open, which refuses a
    // file that others can write.
    EXPECT_EQ(info.st_mode & 07777, 0600U);

    // Striking the last entry leaves an empty journal file in place. The directory count of 1
    // below depends on the file not being deleted.
    journal.strikeDNS();
    journal.strikeTunnelDirectory();
    journal.strikeFirewall();
    EXPECT_TRUE(SystemJournal::open(file()).entries().empty());
    // Only the journal itself is in the directory: no temporaries left.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_.path()}, fs::directory_iterator{}), 1);
}

TEST_F(JournalFile, ATunnelStartIsOneWriteOfItsDirectoryDNSAndProcess) {
    auto journal = SystemJournal::open(file());
    journal.recordFirewall(samplePolicy());
    // pid and startTime are 0 because the record is written before the process exists. The decoder
    // must accept 0 here although it refuses -1, or a crash during the start would leave a journal
    // nobody can open.
    TunnelProcess spawning = ownRuntime();
    spawning.pid = 0;
    spawning.startTime = 0;
    journal.recordTunnelStart("/var/lib/quorvane/tunnel", spawning);

    const auto read = SystemJournal::open(file()).entries();
    EXPECT_EQ(read, journal.entries());
    EXPECT_TRUE(read.firewall);
    EXPECT_EQ(read.tunnelDirectory, "/var/lib/quorvane/tunnel");
    // recordDNS was not called: recordTunnelStart sets the DNS entry itself. The firewall entry
    // recorded earlier has to survive the same write.
    EXPECT_TRUE(read.dns);
    EXPECT_EQ(read.tunnelProcess, spawning);
}

TEST_F(JournalFile, ADamagedFileIsRefused) {
    // Owner and mode are right, so the cut-off JSON is the sole reason for the refusal.
    writeRaw(R"({"version":1,"changes":{"dns":)", 0600);
    EXPECT_THROW(SystemJournal::open(file()), JournalError);
}

TEST_F(JournalFile, AFileOthersCouldHaveWrittenIsRefused) {
    // The content is valid throughout and just the owner or the mode changes, one at a time. The
    // owner is put back before the mode is loosened to 0622, which gives group and others write
    // permission, so each refusal has one cause.
    writeRaw(encodeJournal(everythingHere()), 0600);
    ASSERT_EQ(::chown(file().c_str(), 4242, 4242), 0);
    EXPECT_THROW(SystemJournal::open(file()), JournalError) << "owned by a user";

    ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
    ::chmod(file().c_str(), 0622);
    EXPECT_THROW(SystemJournal::open(file()), JournalError) << "writable by others";

    ::chmod(file().c_str(), 0600);
    // The control: the same bytes are accepted once owner and mode are right again.
    EXPECT_EQ(SystemJournal::open(file()).entries(), everythingHere());
}

// The orphan rule ends processes of the executable the record names: only
// the helper's own runtime copy may be named, as that very file.
TEST_F(JournalFile, ATunnelProcessOfAnyOtherExecutableIsDamage) {
    const auto own = ownRuntime();
    // Two ways to name the wrong file: another path with the right device and inode, and the right
    // path with the inode off by one, as after the copy was replaced. A check of the path alone
    // would miss the second.
    auto elsewhere = own;
    elsewhere.executable = "/usr/bin/sleep";
    auto replaced = own;
    replaced.inode += 1;
    for (const auto& process : {elsewhere, replaced}) {
        JournalEntries entries;
        entries.tunnelProcess = process;
        writeRaw(encodeJournal(entries), 0600);
        EXPECT_THROW(SystemJournal::open(file()), JournalError) << process.executable;
    }
    // The untouched record must pass, which shows that the loop's refusals came from the one
    // changed field.
    JournalEntries entries;
    entries.tunnelProcess = own;
    writeRaw(encodeJournal(entries), 0600);
    EXPECT_EQ(SystemJournal::open(file()).entries().tunnelProcess, own);
    // A copy that is gone can be run by no process: the record matches none.
    fs::remove(own.executable);
    EXPECT_EQ(SystemJournal::open(file()).entries().tunnelProcess, own);
}

TEST_F(JournalFile, ASymlinkOrADirectoryIsRefused) {
    // The link's target is a valid journal owned by root with mode 0600, so following the link
    // would succeed. The refusal has to come from the link itself.
    const auto real = dir_.path() / "elsewhere.json";
    std::ofstream{real} << encodeJournal(JournalEntries{});
    ::chmod(real.c_str(), 0600);
    fs::create_symlink(real, file());
    EXPECT_THROW(SystemJournal::open(file()), JournalError);
    // Removes the link and not its target, which frees the name for the directory.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_THROW(SystemJournal::open(file()), JournalError);
}

TEST_F(JournalFile, AFileLargerThanTheLimitIsRefused) {
    // One byte past sizeLimit, with good owner and mode.
    writeRaw(std::string(SystemJournal::sizeLimit + 1, ' '), 0600);
    EXPECT_THROW(SystemJournal::open(file()), JournalError);
}

TEST(ProcessFacts, TheStartTimeOfThisProcessIsReadAndIsInThePast) {
    const auto started = processStartTime(::getpid());
    ASSERT_TRUE(started);
    // Both values count clock ticks since boot, so they compare directly. Equality is allowed
    // because the process may have started within the current tick.
    EXPECT_LE(*started, ticksSinceBoot());
    // Pid 0 stands for no process, as in the record written before a spawn, so there is no start
    // time to report.
    EXPECT_FALSE(processStartTime(0));
}

}  // namespace
}  // namespace quorvane::helper::testing
