// The kill switch between the controller and the firewall: the policies it
// builds, the journal it keeps, and restoring from that journal.

#include "helper/firewall/kill_switch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/records/errors.hpp"
#include "helper/firewall/restore.hpp"
#include "tests/firewall/recording_firewall.hpp"
#include "tests/firewall/support.hpp"

namespace quorvane::helper::testing {
namespace {

using ::testing::ElementsAre;

// Builds a grant in state "ready" in which the address, port and protocol are the parts a test
// varies. The address is optional and the port 64 bits wide, so a missing address or port 65536
// can be passed in unchanged. The node id stays "de-1" even where a test calls hold with "ams-1",
// because the wish takes its name from hold's third argument.
VPNConnection grantTo(std::optional<std::string> address, std::int64_t port = 1194,
                      std::string protocol = "udp") {
    Node node;
    node.id = "de-1";
    node.address = std::move(address);
    node.port = port;
    node.protocol = std::move(protocol);
    VPNConnection grant;
    grant.nodeId = "de-1";
    grant.state = "ready";
    grant.node = node;
    return grant;
}

// Drives a real KillSwitch and a real journal file against a recording firewall, a clock moved by
// hand and canned DNS answers. Tests compare three views: the policies loaded, the entries in
// memory and the entries on disk.
class KillSwitchTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so resolv.conf does not exist yet when names_ and
    // killSwitch_ are constructed. It has to be read at the time of a lookup or a hold. Of its
    // three nameserver lines two are usable: fe80::1%eth0 loses its scope and not-an-address is
    // dropped.
    KillSwitchTest() {
        std::ofstream{resolvConf_} << "# system\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\n"
                                      "nameserver not-an-address\nsearch lan\n";
    }

    std::filesystem::path journalFile() const { return dir_.path() / "journal.json"; }

    // A ServiceNames whose lookup gives fixed addresses and notes whom it asked. The system
    // resolvers are passed as a function, so the file is read when they are needed.
    std::shared_ptr<ServiceNames> namesAnsweredBy(std::vector<std::string> addresses) {
        return std::make_shared<ServiceNames>(
            clock_,
            ServiceNamesOptions{.tunnelResolvers = {"1.1.1.1", "9.9.9.9"},
                                .systemResolvers = [this] { return systemResolvers(resolvConf_); }},
            [this, addresses](const std::string& host, const std::vector<std::string>& servers) {
                std::string asked = host + " at";
                for (const auto& server : servers) {
                    asked += " " + server;
                }
                lookups_.push_back(asked);
                // The lifetime of 300 s is what the clock steps of 299, 2 and 301 s in the
                // reconnection test are measured against.
                return NameAnswer{.addresses = addresses, .ttl = std::chrono::seconds{300}};
            });
    }

    // Declaration order matters from here on, as members are initialised in that order:
    // resolvConf_ and journal_ need dir_, names_ needs clock_, and killSwitch_ is built from io_,
    // firewall_, journal_ and names_.
    TempDir dir_;
    std::filesystem::path resolvConf_ = dir_.path() / "resolv.conf";
    asio::io_context io_;
    ManualClock clock_;
    RecordingFirewall firewall_;
    SystemJournal journal_ = SystemJournal::open(journalFile());
    std::vector<std::string> lookups_;
    // The kill switch gets these through a function and not as a fixed list, so assigning to the
    // vector acts as a change of the network.
    std::vector<LocalSubnet> subnets_{{"eth0", "192.168.1.0", 24}, {"eth0", "fe80::", 64}};
    std::shared_ptr<ServiceNames> names_ = namesAnsweredBy({"192.0.2.10", "2001:db8::10"});
    // Port 8443 in the URL is what gives the service endpoints their port. The host is a name, so
    // a hold needs an answer from names_ before it can admit the service.
    KillSwitch killSwitch_{io_.get_executor(), firewall_, journal_,
                           KillSwitchOptions{.serviceURL = "https://api.example.test:8443/api",
                                             .resolvConf = resolvConf_,
                                             .tunnelResolvers = {"1.1.1.1", "9.9.9.9"},
                                             .localSubnets = [this] { return subnets_; }},
                           names_};
};

TEST_F(KillSwitchTest, BeforeTheGrantOnlyTheServiceAndTheHelpersOwnLookupsAreReachable) {
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    // Nothing known yet: the block first lets the helper's own lookup out,
    // then admits what it found.
    ASSERT_EQ(firewall_.applied.size(), 2U);
    EXPECT_TRUE(firewall_.applied[0].service.empty());
    EXPECT_THAT(firewall_.applied[0].systemResolvers, ElementsAre("192.0.2.53", "fe80::1"));
    // A single question to both resolvers at once. It comes after the first load, whose policy has
    // no service but already lets these resolvers through.
    EXPECT_THAT(lookups_, ElementsAre("api.example.test at 192.0.2.53 fe80::1"));
    const auto& policy = firewall_.applied[1];
    EXPECT_FALSE(policy.gateway);
    EXPECT_EQ(policy.service,
              (std::vector<Endpoint>{{"192.0.2.10", 8443, "tcp"}, {"2001:db8::10", 8443, "tcp"}}));
    EXPECT_THAT(policy.systemResolvers, ElementsAre("192.0.2.53", "fe80::1"));
    EXPECT_THAT(policy.tunnelResolvers, ElementsAre("1.1.1.1", "9.9.9.9"));
    EXPECT_FALSE(policy.tunnelInterface);
    EXPECT_EQ(policy.localSubnets, subnets_);
    EXPECT_TRUE(policy.allowLAN);
    // The default Preferences give allowLAN on and lockdown off. The test named
    // WithTheGrantTheGatewayJoins... sets both the other way.
    EXPECT_FALSE(policy.lockdown);
}

// The reconnection that found the service waiting ~25 s on DNS through a
// dead tunnel: within the answer's time to live nothing is asked at all,
// past it the question goes out only once the block lets the helper's own
// lookup reach the system's resolvers, never into the tunnel that is gone.
TEST_F(KillSwitchTest, AReconnectionAsksNoOneWithinTheTimeToLiveAndNeverTheDeadTunnel) {
    const auto grant = grantTo("203.0.113.7");
    // A full connection in the order the controller uses: hold without a grant fills the cache,
    // hold with one admits the gateway, tunnelOpened tells names_ that the tunnel is up.
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
    runToEnd(io_, killSwitch_.tunnelOpened("tun3"));
    EXPECT_TRUE(names_->tunnelUp());
    // Forget the connection phase, so that the counts below belong to the reconnection alone.
    lookups_.clear();
    firewall_.applied.clear();

    clock_.advance(std::chrono::seconds{299});
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    EXPECT_TRUE(lookups_.empty());
    // One load where a first hold needs two: the cached addresses go straight into the policy and
    // there is nothing to look up.
    ASSERT_EQ(firewall_.applied.size(), 1U);
    EXPECT_EQ(firewall_.applied[0].service.size(), 2U) << "the addresses kept for their lifetime";
    // Holding without a grant marks the tunnel as down, which is what sends later lookups to the
    // system's resolvers.
    EXPECT_FALSE(names_->tunnelUp());

    runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
    runToEnd(io_, killSwitch_.tunnelOpened("tun3"));
    // 299 + 2 = 301 s since the first answer, one more than its lifetime, so the next resolve has
    // to ask again.
    clock_.advance(std::chrono::seconds{2});
    // Past the lifetime while the tunnel is up: the tunnel's resolvers.
    EXPECT_EQ(names_->resolve("api.example.test").size(), 2U);
    // The answer from the tunnel's resolvers also lives 300 s. 301 s later it has expired too, and
    // the hold below must look the name up once more.
    clock_.advance(std::chrono::seconds{301});
    firewall_.applied.clear();
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    EXPECT_THAT(lookups_, ElementsAre("api.example.test at 1.1.1.1 9.9.9.9",
                                      "api.example.test at 192.0.2.53 fe80::1"));
    ASSERT_FALSE(firewall_.applied.empty());
    EXPECT_EQ(firewall_.applied[0].service.size(), 2U)
        << "the last answer stands in until the new one is there";
    EXPECT_FALSE(firewall_.applied[0].systemResolvers.empty());
}

TEST_F(KillSwitchTest, OnlyTheTunnelsOwnInterfaceOnceTheEngineOpenedItAndNoneAfter) {
    const auto grant = grantTo("203.0.113.7");
    runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
    EXPECT_FALSE(firewall_.inForce()->tunnelInterface) << "none before the engine knows it";
    runToEnd(io_, killSwitch_.tunnelOpened("tun3"));
    EXPECT_EQ(firewall_.inForce()->tunnelInterface, "tun3");
    EXPECT_EQ(firewall_.inForce()->gateway, (Endpoint{"203.0.113.7", 1194, "udp"}));
    // The journal has to follow a reload for the interface as well, since a restart judges the
    // block by its entry.
    EXPECT_EQ(journal_.entries().firewall, firewall_.inForce());
    const auto loads = firewall_.applied.size();
    // Reporting the same name twice must not reload the rules. The load count is compared because
    // the policy in force would look the same either way.
    runToEnd(io_, killSwitch_.tunnelOpened("tun3"));
    EXPECT_EQ(firewall_.applied.size(), loads) << "the same interface again changes nothing";

    runToEnd(io_, killSwitch_.tunnelOpened(std::nullopt));
    EXPECT_FALSE(firewall_.inForce()->tunnelInterface) << "the runtime ended by itself";
    // Losing the interface does not end the block or withdraw the gateway, so the tunnel can still
    // come up again under the same grant.
    EXPECT_TRUE(firewall_.inForce()->gateway);

    // A block without a grant never names a tunnel, even one still open.
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    runToEnd(io_, killSwitch_.tunnelOpened("tun4"));
    EXPECT_FALSE(firewall_.inForce()->tunnelInterface);
}

TEST_F(KillSwitchTest, TheConnectedSubnetsFollowTheInterfacesAddresses) {
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    const auto loads = firewall_.applied.size();
    // A notification without a real difference is compared with the policy in force and dropped,
    // so address events cost no reload.
    runToEnd(io_, killSwitch_.addressesChanged());
    EXPECT_EQ(firewall_.applied.size(), loads) << "unchanged addresses change nothing";
    subnets_ = {{"wlan0", "10.20.0.0", 16}};
    runToEnd(io_, killSwitch_.addressesChanged());
    EXPECT_EQ(firewall_.inForce()->localSubnets, subnets_);
    // The reload starts from the current policy, so the service addresses found earlier stay
    // admitted while the subnets are replaced.
    EXPECT_EQ(firewall_.inForce()->service.size(), 2U);

    runToEnd(io_, killSwitch_.release(Preferences{}));
    subnets_.clear();
    // The subnets do differ now. An update that did not first check for a block in force would
    // load one the user has just released.
    runToEnd(io_, killSwitch_.addressesChanged());
    EXPECT_FALSE(firewall_.inForce()) << "no block, nothing to follow";
}

TEST_F(KillSwitchTest, WithTheGrantTheGatewayJoinsAndDNSGoesOnlyThroughTheTunnel) {
    Preferences preferences;
    preferences.allowLAN = false;
    preferences.blockWhenDisconnected = true;
    const auto grant = grantTo("203.0.113.7", 443, "tcp");
    // No hold without a grant came before, so applied.at(0) is already the policy with the
    // gateway. Port and protocol are taken from the grant, which shows that 1194/udp is not built
    // in.
    runToEnd(io_, killSwitch_.hold(preferences, &grant, "ams-1"));
    const auto& policy = firewall_.applied.at(0);
    EXPECT_EQ(policy.gateway, (Endpoint{"203.0.113.7", 443, "tcp"}));
    // With a grant the system's resolvers are closed, leaving tunnelResolvers as the way to ask
    // DNS.
    EXPECT_TRUE(policy.systemResolvers.empty());
    EXPECT_FALSE(policy.allowLAN);
    EXPECT_TRUE(policy.lockdown);
}

TEST_F(KillSwitchTest, EveryPolicyIsJournaledBeforeItIsLoadedAndStruckAfterItIsLifted) {
    std::vector<bool> journaledAtTheTime;
    // The hook runs just before the fake changes its rules and samples the journal at that moment.
    // It catches a wrong order that the state after the call could not show.
    firewall_.beforeChange = [&] {
        journaledAtTheTime.push_back(journal_.entries().firewall.has_value());
    };
    const auto grant = grantTo("203.0.113.7");
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
    EXPECT_EQ(journal_.entries().firewall, firewall_.inForce());
    runToEnd(io_, killSwitch_.release(Preferences{}));
    // The first hold loads twice, before and after the lookup, the one with the grant loads once,
    // and release lifts.
    EXPECT_THAT(firewall_.calls, ElementsAre("apply", "apply", "apply", "lift"));
    // The last true belongs to the lift: the entry is still there while the rules go. A crash in
    // between leaves an entry to restore from and not a block nobody knows about.
    EXPECT_THAT(journaledAtTheTime, ElementsAre(true, true, true, true));
    EXPECT_FALSE(journal_.entries().firewall);
    EXPECT_FALSE(firewall_.inForce());
}

// The fields have the types of a grant and not of an Endpoint, so values that no Endpoint should
// hold can be written down.
struct BadGateway {
    const char* name;
    std::optional<std::string> address;
    std::int64_t port;
    const char* protocol;
    friend void PrintTo(const BadGateway& c, std::ostream* os) { *os << c.name; }
};

// KillSwitchTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class RefusedGateway : public KillSwitchTest, public ::testing::WithParamInterface<BadGateway> {};

TEST_P(RefusedGateway, BeforeAnyRuleChanges) {
    // Starts from a block in force, so that "nothing changed" is compared with real entries and
    // not with an empty journal.
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    const auto before = journal_.entries();
    firewall_.calls.clear();
    const auto grant = grantTo(GetParam().address, GetParam().port, GetParam().protocol);
    // A try block in place of EXPECT_THROW, because the sentence shown to the user is checked as
    // well. ADD_FAILURE covers the path on which nothing is thrown.
    try {
        runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
        ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
        EXPECT_STREQ(e.what(), "The gateway is not ready.");
    }
    // Validation has to come before the first journal or firewall step. An unchanged journal with
    // no firewall call excludes a policy that was loaded and then rolled back.
    EXPECT_TRUE(firewall_.calls.empty());
    EXPECT_EQ(journal_.entries(), before);
}

// Addresses must be plain numeric ones: a name, a mask, rule text, an empty string and a missing
// value are refused alike. The ports sit just outside 1 to 65535; cut to 16 bits, 65536 would
// become 0. A protocol other than udp or tcp, here icmp, is refused too.
INSTANTIATE_TEST_SUITE_P(KillSwitch, RefusedGateway,
                         ::testing::Values(BadGateway{"Missing", std::nullopt, 1194, "udp"},
                                           BadGateway{"Name", "gw1.vpn.example.test", 1194, "udp"},
                                           BadGateway{"RuleText", "10.0.0.1 accept; flush ruleset",
                                                      1194, "udp"},
                                           BadGateway{"WithMask", "10.0.0.0/8", 1194, "udp"},
                                           BadGateway{"Empty", "", 1194, "udp"},
                                           BadGateway{"PortZero", "10.0.0.1", 0, "udp"},
                                           BadGateway{"PortTooLarge", "10.0.0.1", 65536, "udp"},
                                           BadGateway{"OtherProtocol", "10.0.0.1", 1194, "icmp"}),
                         [](const auto& test) { return std::string{test.param.name}; });

TEST_F(KillSwitchTest, ARefusedLoadKeepsThePreviousRulesAndSaysSoInOneSentence) {
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1"));
    const auto before = firewall_.inForce();
    // Makes the next firewall change fail. By then the new policy is already journaled, so the
    // kill switch has to write the previous one back.
    firewall_.failNext = true;
    const auto grant = grantTo("203.0.113.7");
    try {
        runToEnd(io_, killSwitch_.hold(Preferences{}, &grant, "ams-1"));
        ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
        EXPECT_EQ(std::string{e.what()}, firewallFailed);
    }
    EXPECT_EQ(firewall_.inForce(), before);
    // Leaving the refused policy on record would let a restart act on a gateway that was not
    // admitted.
    EXPECT_EQ(journal_.entries().firewall, before) << "the journal says what is in force";
}

TEST_F(KillSwitchTest, AFirstLoadThatFailsLeavesNothingJournaled) {
    firewall_.failNext = true;
    EXPECT_THROW(runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "ams-1")), ClientError);
    // The whole journal is empty, so the wish is withdrawn together with the policy. Otherwise the
    // next start would see a block wanted that the user was told had failed.
    EXPECT_TRUE(journal_.entries().empty());
}

TEST_F(KillSwitchTest, LockdownKeepsTheDisconnectedBlockAndRestoreLiftsIt) {
    Preferences lockdown;
    lockdown.blockWhenDisconnected = true;
    const auto grant = grantTo("203.0.113.7");
    runToEnd(io_, killSwitch_.hold(lockdown, &grant, "ams-1"));
    // With blockWhenDisconnected set, release replaces the policy and does not lift it: the
    // gateway goes, and the system's resolvers come back so that the service can be looked up.
    runToEnd(io_, killSwitch_.release(lockdown));
    ASSERT_TRUE(firewall_.inForce());
    EXPECT_FALSE(firewall_.inForce()->gateway);
    EXPECT_TRUE(firewall_.inForce()->lockdown);
    EXPECT_FALSE(firewall_.inForce()->systemResolvers.empty()) << "the service can be found";

    // restore takes no preferences and lifts even a lockdown block, along with its entry.
    runToEnd(io_, killSwitch_.restore());
    EXPECT_FALSE(firewall_.inForce());
    EXPECT_FALSE(journal_.entries().firewall);
}

TEST_F(KillSwitchTest, AServiceAtANumericAddressNeedsNoResolverOutsideTheTunnel) {
    // A second kill switch over the same firewall, journal and names; the fixture's own one stays
    // idle. The brackets belong to the URL syntax for IPv6 and must be gone from the endpoint's
    // address.
    KillSwitch numeric{io_.get_executor(), firewall_, journal_,
                       KillSwitchOptions{.serviceURL = "https://[2001:db8::10]:8443/api",
                                         .resolvConf = resolvConf_,
                                         .tunnelResolvers = {"1.1.1.1"}},
                       names_};
    runToEnd(io_, numeric.hold(Preferences{}, nullptr, "ams-1"));
    // One load is enough, as there is no name to look up between a first and a second policy. For
    // the same reason no resolver has to be opened.
    ASSERT_EQ(firewall_.applied.size(), 1U);
    const auto& policy = firewall_.applied.at(0);
    EXPECT_EQ(policy.service, (std::vector<Endpoint>{{"2001:db8::10", 8443, "tcp"}}));
    EXPECT_TRUE(policy.systemResolvers.empty());
    EXPECT_TRUE(lookups_.empty());
}

// systemd-resolved's stub forwards from its own unmarked sockets, which the
// block drops: the helper asks the servers behind the stub itself.
TEST_F(KillSwitchTest, BehindALocalStubTheHelperAsksTheStubsUpstreamServers) {
    const auto stub = dir_.path() / "stub-resolv.conf";
    const auto upstream = dir_.path() / "upstream-resolv.conf";
    std::ofstream{stub} << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
    std::ofstream{upstream} << "nameserver 192.168.1.1\nnameserver 127.0.0.1\n";
    EXPECT_THAT(systemResolvers(stub, upstream), ElementsAre("192.168.1.1"));
    EXPECT_THAT(systemResolvers(stub, dir_.path() / "missing"), ElementsAre("127.0.0.53"))
        << "without the stub's list the stub is still the best guess";
    // Real servers in the first file win, and the upstream file is then not used even though it
    // exists.
    EXPECT_THAT(systemResolvers(resolvConf_, upstream), ElementsAre("192.0.2.53", "fe80::1"));
}

// The wish beside the block: what the next helper acts on when this one
// ends without a release.
TEST_F(KillSwitchTest, TheBlockKeepsTheWishItServesUntilTheUserEndsIt) {
    Preferences lockdown;
    lockdown.blockWhenDisconnected = true;
    const auto grant = grantTo("203.0.113.7");
    // Opens the file anew at each call, so the checks see what a later helper would read and not
    // the state journal_ keeps in memory.
    const auto onDisk = [this] { return SystemJournal::open(journalFile()).entries().intent; };

    runToEnd(io_, killSwitch_.hold(lockdown, nullptr, "de-1"));
    EXPECT_EQ(onDisk(), (Intent{.tunnel = "de-1", .lockdown = true}));
    runToEnd(io_, killSwitch_.hold(lockdown, &grant, "de-1"));
    // The grant changes the policy but not the wish, which was on disk before the gateway was
    // known.
    EXPECT_EQ(onDisk(), (Intent{.tunnel = "de-1", .lockdown = true}));

    runToEnd(io_, killSwitch_.release(lockdown));
    // Disconnecting ends the wish for the tunnel while lockdown stays, so a helper starting now
    // would keep the block but not reconnect.
    EXPECT_EQ(onDisk(), (Intent{.tunnel = std::nullopt, .lockdown = true}));
    EXPECT_TRUE(firewall_.inForce()) << "lockdown keeps the block";

    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "fr-1"));
    // Both parts of the wish are replaced, not merged: the new tunnel comes in and the earlier
    // lockdown does not linger.
    EXPECT_EQ(onDisk(), (Intent{.tunnel = "fr-1", .lockdown = false}));
    runToEnd(io_, killSwitch_.restore());
    EXPECT_TRUE(SystemJournal::open(journalFile()).entries().empty()) << "the way out forgets it";
}

TEST_F(KillSwitchTest, ABlockThatCannotBeLoadedLeavesTheWishAsItWas) {
    runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "de-1"));
    firewall_.failNext = true;
    // The wish has to be rolled back with the policy. With "fr-1" left on record, a restart would
    // connect to a node whose block was never in force.
    EXPECT_THROW(runToEnd(io_, killSwitch_.hold(Preferences{}, nullptr, "fr-1")), ClientError);
    EXPECT_EQ(SystemJournal::open(journalFile()).entries().intent.tunnel, "de-1");
}

TEST(Nameservers, OnlyNumericAddressesWithoutScopeOnce) {
    EXPECT_THAT(nameservers("nameserver 10.0.0.1\n  nameserver   10.0.0.1\n#nameserver 10.9.9.9\n"
                            "nameserver fe80::1%wlan0\nnameserver resolver.lan\noptions edns0\n"),
                ElementsAre("10.0.0.1", "fe80::1"));
}

// Restoring from the journal with the test backend; the processes are real.
class Restore : public KillSwitchTest {
protected:
    // Actions that count or record their calls and report success. A test that needs a failure
    // replaces one member of the returned struct.
    RestoreActions countingActions() {
        return RestoreActions{
            .removeDNS = [this] { ++dnsRemovals_; },
            .removeTunnelDirectory = [this] { ++directoryRemovals_; },
            .serviceResolvers = [] { return std::vector<std::string>{"192.0.2.53"}; },
            .removeHostRoute =
                [this](const HostRoute& route) {
                    removedRoutes_.push_back(route);
                    return true;
                },
            .localSubnets = [] { return std::vector<LocalSubnet>{heldLan()}; },
            .setSrcValidMark =
                [this](int value) {
                    srcValidMark_ = value;
                    return true;
                }};
    }
    // -1 means the action has not run. 0 would not do, because it is the value the tests expect to
    // see put back.
    int srcValidMark_ = -1;
    // The network the computer is on when the block is held again.
    static LocalSubnet heldLan() {
        // Differs from the eth0 subnet in connectedPolicy, so a test can tell whether the subnets
        // were read anew or copied from the old policy.
        return LocalSubnet{.interfaceName = "wlan0", .network = "192.168.7.0", .prefix = 24};
    }
    std::vector<HostRoute> removedRoutes_;
    // The policy of a connected tunnel: DNS through the tunnel alone.
    static FirewallPolicy connectedPolicy(bool lockdown) {
        // systemResolvers stays empty, as for a live tunnel. A held block built from this policy
        // without adding resolvers could not look its service up.
        FirewallPolicy policy;
        policy.gateway = Endpoint{"203.0.113.7", 1194, "udp"};
        policy.service = {Endpoint{"198.51.100.4", 443, "tcp"}};
        policy.tunnelResolvers = {"10.8.0.1"};
        policy.tunnelInterface = "tun0";
        policy.localSubnets = {
            LocalSubnet{.interfaceName = "eth0", .network = "10.1.0.0", .prefix = 16}};
        policy.lockdown = lockdown;
        return policy;
    }
    int dnsRemovals_ = 0;
    int directoryRemovals_ = 0;
};

TEST_F(Restore, LiftsTheBlockAndUndoesEveryChangeOfACrashedRun) {
    FirewallPolicy policy;
    policy.gateway = Endpoint{"203.0.113.7", 1194, "udp"};
    journal_.recordFirewall(policy);
    journal_.recordDNS();
    journal_.recordTunnelDirectory("/var/lib/quorvane/tunnel");
    // A tunnel process that has already gone (reaped here).
    const pid_t gone = ::fork();
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // buffers. waitpid then reaps it, as an unreaped child would still exist as a zombie under
    // that pid.
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    // Even if the system hands the pid out again, a newcomer would not have start time 1, one tick
    // after boot, so the record does not describe it.
    journal_.recordTunnelProcess(TunnelProcess{.pid = gone,
                                               .startTime = 1,
                                               .notBefore = 0,
                                               .executable = "/bin/true",
                                               .device = 1,
                                               .inode = 1});

    // With neither a wish nor the policy's lockdown flag on record, keepWanted finds nothing to
    // keep and lifts the block too.
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::keepWanted));
    EXPECT_THAT(firewall_.calls, ElementsAre("lift"));
    EXPECT_EQ(dnsRemovals_, 1);
    EXPECT_EQ(directoryRemovals_, 1);
    EXPECT_TRUE(journal_.entries().empty());
}

// The runtime and the helper killed together leave the runtime's host route
// to its gateway: it goes once the process is gone, and only then.
TEST_F(Restore, TheTunnelsHostRouteGoesOnceItsProcessIsGone) {
    const HostRoute route{.destination = "203.0.113.7", .gateway = "10.0.0.1", .device = "eth0"};
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    // The optional last argument puts the route into the same write as the directory, DNS and
    // process, so a crash after the spawn finds them together.
    journal_.recordTunnelStart("/var/lib/quorvane/tunnel",
                               TunnelProcess{.pid = gone,
                                             .startTime = 1,
                                             .notBefore = 0,
                                             .executable = "/bin/true",
                                             .device = 1,
                                             .inode = 1},
                               route);
    ASSERT_EQ(journal_.entries().hostRoute, route);

    // Just the route's removal fails. The result is false and the entry stays, so the next run
    // tries again and does not forget a route that is still in the system.
    auto failing = countingActions();
    failing.removeHostRoute = [](const HostRoute&) { return false; };
    EXPECT_FALSE(restoreNetwork(journal_, firewall_, failing, RestoreScope::everything));
    EXPECT_EQ(journal_.entries().hostRoute, route) << "kept for the next try";

    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    // Exactly one removal is recorded, because the failing action did not note its call.
    EXPECT_THAT(removedRoutes_, ElementsAre(route));
    EXPECT_TRUE(journal_.entries().empty());
}

TEST_F(Restore, LockdownIsAppliedAgainWithoutTheGatewayUnlessEverythingIsAskedFor) {
    FirewallPolicy policy;
    policy.gateway = Endpoint{"203.0.113.7", 1194, "udp"};
    policy.tunnelInterface = "tun0";
    policy.lockdown = true;
    journal_.recordFirewall(policy);

    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::keepWanted));
    // calls is not cleared in this test, so the later list shows both runs. An "apply" without a
    // "lift" means the block was replaced and not opened for a moment.
    ASSERT_THAT(firewall_.calls, ElementsAre("apply"));
    EXPECT_FALSE(firewall_.inForce()->gateway);
    EXPECT_FALSE(firewall_.inForce()->tunnelInterface) << "the ended tunnel's name is not ours";
    EXPECT_EQ(journal_.entries().firewall, firewall_.inForce());

    // The scope overrides the lockdown that the previous call honoured; the journal still held it.
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    EXPECT_THAT(firewall_.calls, ElementsAre("apply", "lift"));
    EXPECT_TRUE(journal_.entries().empty());
}

// kept is the expected outcome: the block stays if the wish names a tunnel, if the wish has
// lockdown, or if the policy has it.
struct WishCase {
    const char* name;
    Intent intent;
    bool policyLockdown;  // the recorded policy's own flag (journals before the wish was kept)
    bool kept;
    friend void PrintTo(const WishCase& c, std::ostream* os) { *os << c.name; }
};

class RestoreWish : public Restore, public ::testing::WithParamInterface<WishCase> {};

// Start-up and the unit's stop undo only what is no longer wanted; what is
// kept is a block the next helper can reconnect through, not the policy of
// the tunnel that is gone.
TEST_P(RestoreWish, KeepsAHeldBlockExactlyWhileTheTunnelOrLockdownIsWanted) {
    const auto& wish = GetParam();
    // recordBlock stores policy and wish together, which is how hold leaves them on disk.
    journal_.recordBlock(connectedPolicy(wish.policyLockdown), wish.intent);

    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::keepWanted));
    if (!wish.kept) {
        EXPECT_THAT(firewall_.calls, ElementsAre("lift"));
        EXPECT_FALSE(journal_.entries().firewall);
        return;
    }
    ASSERT_THAT(firewall_.calls, ElementsAre("apply"));
    const auto held = *firewall_.inForce();
    EXPECT_FALSE(held.gateway) << "the tunnel is gone";
    EXPECT_THAT(held.systemResolvers, ElementsAre("192.0.2.53"))
        << "the helper can look its service up again";
    // The addresses already known stay admitted, so the service can be reached even before a new
    // lookup succeeds.
    EXPECT_EQ(held.service, connectedPolicy(false).service);
    EXPECT_FALSE(held.tunnelInterface) << "the tunnel's interface went with it";
    EXPECT_THAT(held.localSubnets, ElementsAre(heldLan())) << "the network of now";
    // Either source is enough. For LockdownOfAnOlderJournal the wish is empty and the policy's
    // flag alone keeps lockdown on.
    EXPECT_EQ(held.lockdown, wish.intent.lockdown || wish.policyLockdown);
    EXPECT_EQ(journal_.entries().firewall, held);
    EXPECT_EQ(journal_.entries().intent, wish.intent) << "the next helper reconnects";

    // The package's removal: everything goes, the wish first.
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    EXPECT_THAT(firewall_.calls, ElementsAre("apply", "lift"));
    EXPECT_TRUE(journal_.entries().empty());
}

// Rows give the wish, the policy's flag and whether the block stays. NothingWanted is the one row
// that lifts. TunnelWanted shows that a wanted tunnel keeps the block even with lockdown off.
INSTANTIATE_TEST_SUITE_P(
    Restore, RestoreWish,
    ::testing::Values(
        WishCase{"NothingWanted", Intent{}, false, false},
        WishCase{"TunnelWanted", Intent{.tunnel = "ams-1", .lockdown = false}, false, true},
        WishCase{"TunnelWantedInLockdown", Intent{.tunnel = "ams-1", .lockdown = true}, true, true},
        WishCase{"LockdownAlone", Intent{.tunnel = std::nullopt, .lockdown = true}, true, true},
        WishCase{"LockdownOfAnOlderJournal", Intent{}, true, true}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST_F(Restore, TheBootBlockLoadsTheHeldBlockOnlyForAWishAndTouchesNothingElse) {
    // An entry that a restoration would undo. It must still be there at the end, since the boot
    // block neither acts on it nor strikes it.
    journal_.recordDNS();
    EXPECT_TRUE(loadBootBlock(journal_, firewall_, countingActions()));
    EXPECT_TRUE(firewall_.calls.empty()) << "nothing wanted: the network comes up as usual";

    journal_.recordBlock(connectedPolicy(true), Intent{.tunnel = "ams-1", .lockdown = true});
    EXPECT_TRUE(loadBootBlock(journal_, firewall_, countingActions()));
    ASSERT_THAT(firewall_.calls, ElementsAre("apply"));
    EXPECT_FALSE(firewall_.inForce()->gateway);
    EXPECT_THAT(firewall_.inForce()->systemResolvers, ElementsAre("192.0.2.53"));
    EXPECT_EQ(dnsRemovals_, 0) << "the helper's start-up undoes the rest";
    EXPECT_TRUE(journal_.entries().dns);
    EXPECT_EQ(journal_.entries().intent.tunnel, "ams-1");

    // A failed load is reported through the return value and not as an exception.
    firewall_.failNext = true;
    EXPECT_FALSE(loadBootBlock(journal_, firewall_, countingActions()));
}

// Early in a boot the journal may not be writable yet: a block on record
// is loaded all the same (whoever restores lifts it whatever its rules),
// and without one nothing is.
TEST_F(Restore, TheBootBlockLoadsABlockOnRecordEvenWhenTheJournalCannotBeWritten) {
    // A journal whose directory is gone cannot be written, even by root.
    const auto state = dir_.path() / "state";
    const auto other = dir_.path() / "other";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(other);
    // Both journals are opened and filled while their directories exist. The objects keep their
    // entries in memory afterwards, so removing the directories takes away just the ability to
    // write.
    auto recorded = SystemJournal::open(state / "journal.json");
    recorded.recordBlock(connectedPolicy(true), Intent{.tunnel = "ams-1", .lockdown = true});
    auto wishOnly = SystemJournal::open(other / "journal.json");
    // Has a wish but no policy, so a held block would first have to be journaled, which can no
    // longer be done.
    wishOnly.recordIntent(Intent{.tunnel = "ams-1", .lockdown = false});
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(other);

    EXPECT_TRUE(loadBootBlock(recorded, firewall_, countingActions()));
    ASSERT_THAT(firewall_.calls, ElementsAre("apply"));
    EXPECT_FALSE(firewall_.inForce()->gateway);
    // The journal error comes out before the firewall is touched: the list of calls below is
    // unchanged. The cast marks the result as deliberately dropped.
    EXPECT_THROW((void)loadBootBlock(wishOnly, firewall_, countingActions()), JournalError);
    EXPECT_THAT(firewall_.calls, ElementsAre("apply"));
}

TEST_F(Restore, EverythingLiftsEvenWithoutAnEntry) {
    // The scope everything does not depend on the journal, so rules left behind without an entry
    // go as well. keepWanted acts on entries and makes no call on an empty journal.
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    EXPECT_THAT(firewall_.calls, ElementsAre("lift"));
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::keepWanted));
    EXPECT_THAT(firewall_.calls, ElementsAre("lift")) << "nothing to do without an entry";
}

TEST_F(Restore, ALiftThatFailsKeepsItsEntryForTheNextTry) {
    journal_.recordFirewall(FirewallPolicy{});
    // The flag spends itself on one change, so the first lift fails and the second, otherwise
    // identical call succeeds.
    firewall_.failNext = true;
    EXPECT_FALSE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    EXPECT_TRUE(journal_.entries().firewall);
    EXPECT_TRUE(restoreNetwork(journal_, firewall_, countingActions(), RestoreScope::everything));
    EXPECT_FALSE(journal_.entries().firewall);
}

// The reverse-path setting for marks: on while a block with a split part
// is in force, the system's own value back afterwards, journaled so a
// crash puts it back too.
class ReversePaths : public Restore {
protected:
    // Shares firewall_, journal_ and names_ with the fixture's killSwitch_, which these tests
    // leave idle. The service has a numeric address, so a hold makes no lookup. The callbacks use
    // system_ and writes_, which are declared further down and initialised later, so they must not
    // run while splitting_ is being constructed.
    KillSwitch splitting_{
        io_.get_executor(), firewall_, journal_,
        KillSwitchOptions{.serviceURL = "https://192.0.2.10/api",
                          .resolvConf = resolvConf_,
                          .tunnelResolvers = {"1.1.1.1"},
                          .localSubnets = [] { return std::vector<LocalSubnet>{}; },
                          .splitCgroups =
                              [](const Preferences&) {
                                  return std::vector<std::string>{"a/app-x-org.x.Y-1.scope"};
                              },
                          .outsideRoute =
                              [] {
                                  return OutsideRoute{"10.0.0.1", "eth0"};
                              },
                          .outsideRoute6 = [] { return std::nullopt; },
                          .readSrcValidMark = [this] { return std::optional{system_}; },
                          .writeSrcValidMark =
                              [this](int value) {
                                  system_ = value;
                                  ++writes_;
                                  return true;
                              }},
        names_};
    // The app id org.x.Y matches the scope name that the splitCgroups callback returns for
    // whatever preferences it is given.
    static Preferences splitIn(SplitMode mode) {
        Preferences preferences;
        preferences.splitMode = mode;
        preferences.splitApps = {"org.x.Y"};
        return preferences;
    }
    // Stands in for the kernel's setting: the callbacks read and write it. writes_ also reveals a
    // write of the value already there, which system_ alone would hide.
    int system_ = 0;
    int writes_ = 0;
};

TEST_F(ReversePaths, AreOnWhileSplitTunnellingIsInForceAndTheSystemsOwnAfterwards) {
    for (const auto mode : {SplitMode::exclude, SplitMode::include}) {
        SCOPED_TRACE(std::string{splitModeName(mode)});
        const auto grant = grantTo("203.0.113.7");
        runToEnd(io_, splitting_.hold(splitIn(mode), &grant, "de-1"));
        EXPECT_EQ(system_, 1);
        // The journal keeps the value found before the change, 0, and not the 1 now in force.
        // Recording the new one would leave nothing to put back after a crash.
        EXPECT_EQ(SystemJournal::open(journalFile()).entries().srcValidMark, 0);
        // Split tunnelling turned off with the tunnel up.
        runToEnd(io_, splitting_.preferencesChanged(Preferences{}));
        EXPECT_EQ(system_, 0);
        // The entry goes once the value is back. If it stayed, a later restoration would overwrite
        // whatever the system had set since.
        EXPECT_FALSE(SystemJournal::open(journalFile()).entries().srcValidMark);
        // On again, then the block lifted.
        runToEnd(io_, splitting_.preferencesChanged(splitIn(mode)));
        EXPECT_EQ(system_, 1);
        // Release has to undo the setting along with the block. The second pass of the loop starts
        // from the same point: 0 in the system and an empty journal.
        runToEnd(io_, splitting_.release(Preferences{}));
        EXPECT_FALSE(firewall_.inForce());
        EXPECT_EQ(system_, 0);
        EXPECT_TRUE(SystemJournal::open(journalFile()).entries().empty());
    }
}

TEST_F(ReversePaths, ASystemThatHasThemOnKeepsThemOn) {
    system_ = 1;
    runToEnd(io_, splitting_.hold(splitIn(SplitMode::exclude), nullptr, "de-1"));
    runToEnd(io_, splitting_.release(Preferences{}));
    EXPECT_EQ(system_, 1);
    // A value that is already 1 is neither written nor journaled. Otherwise release would have an
    // entry to undo and might touch a setting that is the system's own.
    EXPECT_EQ(writes_, 0);
    EXPECT_TRUE(SystemJournal::open(journalFile()).entries().empty());
}

TEST_F(ReversePaths, ABlockThatCannotBeLoadedLeavesThemAsTheyWere) {
    firewall_.failNext = true;
    EXPECT_THROW(runToEnd(io_, splitting_.hold(splitIn(SplitMode::exclude), nullptr, "de-1")),
                 ClientError);
    // The failed hold must leave both the system's value and the journal as they were, with no
    // entry for a change that is not in force.
    EXPECT_EQ(system_, 0);
    EXPECT_FALSE(journal_.entries().srcValidMark);
}

// After a crash no helper watches the scopes: the held block holds every
// app, bypassing ones too, and the system's own value is back.
TEST_F(ReversePaths, ACrashedRunsHeldBlockHasNoSplitPartAndPutsThemBack) {
    const auto grant = grantTo("203.0.113.7");
    runToEnd(io_, splitting_.hold(splitIn(SplitMode::include), &grant, "de-1"));
    ASSERT_TRUE(firewall_.inForce()->split);
    // Opening the file a second time plays the next process, which knows nothing but what is on
    // disk. The new firewall starts without rules, so what it holds afterwards comes from the
    // restoration.
    auto crashed = SystemJournal::open(journalFile());
    RecordingFirewall fresh;

    // The wish for "de-1" is on record, so keepWanted holds the block and does not lift it.
    EXPECT_TRUE(restoreNetwork(crashed, fresh, countingActions(), RestoreScope::keepWanted));
    ASSERT_TRUE(fresh.inForce());
    EXPECT_FALSE(fresh.inForce()->split);
    EXPECT_FALSE(crashed.entries().firewall->split) << "the journal says what is in force";
    // The recorded 0 reached the action. The value is seen in srcValidMark_ and not in system_,
    // because countingActions has its own callback.
    EXPECT_EQ(srcValidMark_, 0);
    EXPECT_FALSE(crashed.entries().srcValidMark);

    // The boot block as well: the scopes of a session that ended are gone.
    auto booted = SystemJournal::open(journalFile());
    EXPECT_TRUE(loadBootBlock(booted, fresh, countingActions()));
    EXPECT_FALSE(fresh.inForce()->split);
    // Calls heldBlock directly on the policy in firewall_, which still carries its split part, so
    // dropping that part is shown to be heldBlock's own work.
    EXPECT_FALSE(heldBlock(*firewall_.inForce(), {}, std::nullopt, false).split);
}

TEST_F(ReversePaths, ARestorationThatCannotPutThemBackKeepsTheEntry) {
    // No grant is needed for the entry to exist: a block held before the gateway is known has its
    // split part too.
    runToEnd(io_, splitting_.hold(splitIn(SplitMode::exclude), nullptr, "de-1"));
    auto crashed = SystemJournal::open(journalFile());
    RecordingFirewall fresh;
    auto actions = countingActions();
    actions.setSrcValidMark = [](int) { return false; };
    EXPECT_FALSE(restoreNetwork(crashed, fresh, actions, RestoreScope::everything));
    // A failed write keeps the entry with its value, so the second run still knows to put back 0.
    EXPECT_EQ(crashed.entries().srcValidMark, 0);
    EXPECT_TRUE(restoreNetwork(crashed, fresh, countingActions(), RestoreScope::everything));
    EXPECT_TRUE(crashed.entries().empty());
}

}  // namespace
}  // namespace quorvane::helper::testing
