// End to end: the installed helper daemon and quorvanectl on the lab's
// private machine, against the sandbox account service and real gateways.
// Every case ends with the same checks: no openvpn left, no tunnel
// directory, no DNS record, the resolver file as it was, and no secret in
// any log or in the process list.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "sandbox/lab.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/process.hpp"
#include "tests/e2e/release_build.hpp"
#include "tests/e2e/support.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every case gets a lab of its own, started in SetUp() and examined once more in TearDown(). A
// case that needs other sandbox arguments derives from this class and overrides SetUp(). lab_
// stays null when the case is skipped.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { bringUp({"--release-ms", "300"}); }

    void bringUp(std::vector<std::string> sandboxArguments) {
        // Skipping returns before lab_ is set, and TearDown() takes the null pointer as the sign
        // that there is nothing to check.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (network and mount namespaces)";
        }
        lab_ = std::make_unique<Lab>(
            LabOptions{releaseBuild(), QRV_SOURCE_DIR, std::move(sandboxArguments), 4242, true});
        lab_->startSandbox();
        lab_->install();
        lab_->startHelper();
    }

    // The order matters: the process list is searched while the tunnel may still be up, then the
    // tunnel is disconnected and the helper stopped, and only then can leftovers count as a
    // failure. lab_ goes last because all of these checks use it.
    void TearDown() override {
        if (!lab_) {
            return;
        }
        // Whatever the case left running is looked at before it goes.
        expectNoSecretIn(lab_->control("GET", "/control/state"), processList(), "the process list");
        if (lab_->helperRunning()) {
            command({"disconnect"});
        }
        // Read again after the disconnect, so that the search of the logs also covers tokens and
        // credentials handed out since the first look.
        json state = lab_->control("GET", "/control/state");
        if (lab_->helperRunning()) {
            EXPECT_EQ(lab_->stopHelper(SIGTERM), 0) << "the helper stops cleanly on SIGTERM";
        }
        expectNothingLeft();
        expectNoSecretIn(state, gatherLogs(), "the logs");
        if (HasFailure()) {
            std::cerr << "--- helper log\n" << readOrEmpty(lab_->helperLog()) << "---\n";
        }
        lab_.reset();
    }

    // A stopped tunnel's process ends a moment after its routes and DNS are
    // undone (its device goes with it): true once none is left.
    bool tunnelsEnded() {
        // Up to 100 rounds of 50 ms, about 5 seconds; the final look decides, so a process that
        // ends during the last pause still passes.
        for (int i = 0; i < 100 && !lab_->clientOpenvpn().empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return lab_->clientOpenvpn().empty();
    }

    void expectNothingLeft() {
        EXPECT_TRUE(tunnelsEnded()) << "an openvpn process is left";
        EXPECT_FALSE(fs::exists("/var/lib/quorvane/tunnel")) << "the tunnel directory is left";
        EXPECT_FALSE(fs::exists("/var/lib/quorvane/dns.json")) << "the DNS record is left";
        EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
        // nft fails when asked to list a table that does not exist, so a nonzero status is the
        // good outcome here.
        EXPECT_NE(lab_->inClient({"/usr/sbin/nft", "list", "table", "inet", "quorvane"}).status, 0)
            << "the kill switch's table is left";
    }

    std::string gatherLogs() {
        std::string logs = readOrEmpty(lab_->helperLog());
        for (const auto& entry : fs::directory_iterator(lab_->directory())) {
            // A prefix test: rfind() with position 0 can match only at the start. Logs passed to
            // ctlAsync() need names beginning with "ctl-", like ctl-switch.log, or they are not
            // searched for secrets.
            if (entry.path().filename().string().rfind("ctl-", 0) == 0) {
                logs += readOrEmpty(entry.path());
            }
        }
        return logs;
    }

    // Every token and grant credential the service handed out.
    static std::vector<std::string> secrets(const json& state) {
        // All three lists must be present in the state: indexing a const json with a missing key
        // has no fallback.
        std::vector<std::string> out;
        for (const char* list : {"access", "refresh"}) {
            for (const auto& entry : state[list]) {
                out.push_back(entry["token"].get<std::string>());
            }
        }
        for (const auto& grant : state["grants"]) {
            out.push_back(grant["credential"].get<std::string>());
        }
        return out;
    }

    void expectNoSecretIn(const json& state, const std::string& text, const std::string& where) {
        for (const auto& secret : secrets(state)) {
            // The failure message shows only the place and the position, never the secret itself,
            // so a failing test does not print it. An empty secret would match at position 0 and
            // fail the check.
            EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is in " << where;
        }
    }

    std::string processList() {
        std::string all;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string cmdline = readOrEmpty(entry.path() / "cmdline");
            // The kernel separates the arguments with zero bytes; spaces make the line readable
            // and let a value that spans arguments match. The environment is added too, since a
            // secret can be passed that way as well.
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            all += cmdline + "\n" + readOrEmpty(entry.path() / "environ") + "\n";
        }
        return all;
    }

    CommandResult command(const std::vector<std::string>& arguments,
                          const std::string& input = "") {
        return lab_->ownerCommand(arguments, input);
    }

    json status() {
        // The zero status is expected on every call, so when this is used for polling, one failing
        // status command fails the case even if a later poll succeeds.
        CommandResult result = command({"status", "--json"});
        EXPECT_EQ(result.status, 0) << result.output;
        json snapshot = json::parse(result.output, nullptr, false);
        // Output that does not parse becomes an empty object, so lookups find no state and the
        // comparison fails instead of throwing.
        return snapshot.is_discarded() ? json::object() : snapshot;
    }

    // Polls the snapshot until `ok` holds for it; returns the last one.
    json waitUntil(const std::function<bool(const json&)>& ok, std::chrono::seconds timeout,
                   const std::string& what) {
        // Each poll runs the status command afresh, so a state shorter than the gap between two
        // polls can be missed.
        return pollUntil([this] { return status(); }, ok, timeout, what);
    }

    json waitForState(const std::string& state, std::chrono::seconds timeout = 30s) {
        return waitUntil([&](const json& s) { return s.value("state", "") == state; }, timeout,
                         "state " + state);
    }

    CommandResult activate(const std::string& code, const std::string& name = "Lab computer") {
        // The code travels over standard input rather than as an argument, which keeps it out of
        // the process list.
        return command({"activate", "--name", name}, code + "\n");
    }

    void activated() {
        CommandResult result = activate(lab_->activationCodes().front());
        // A fatal assertion leaves only this helper function, not the case that called it. The
        // same holds for connected().
        ASSERT_EQ(result.status, 0) << result.output;
    }

    void connected(const std::string& node) {
        CommandResult result = command({"connect", node});
        ASSERT_EQ(result.status, 0) << result.output;
        // Success of the command is not taken as proof; the snapshot has to report the connected
        // state as well.
        waitForState("connected", 20s);
    }

    int requests(const std::string& method, const std::string& path) {
        int count = 0;
        json log = lab_->control("GET", "/control/requests");
        for (const auto& r : log["requests"]) {
            // Counts exact matches of both method and path, so a path with anything appended to it
            // is not included.
            count += r["method"] == method && r["path"] == path ? 1 : 0;
        }
        return count;
    }

    std::string page(const std::string& gateway) { return lab_->fetch(gateway, 80, "/", 5s); }

    std::unique_ptr<Lab> lab_;
};

TEST_F(EndToEnd, ActivationRefusesABadCodeAndAcceptsAGoodOne) {
    CommandResult bad = activate("QRV-BAD0-BAD0");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find("This activation code is invalid."), std::string::npos) << bad.output;
    // The refused code must leave the state untouched; the good code is then given to the same
    // running helper.
    EXPECT_EQ(status()["state"], "unactivated");

    activated();
    json snapshot = status();
    EXPECT_EQ(snapshot["state"], "disconnected");
    EXPECT_EQ(snapshot["device"]["name"], "Lab computer");
    EXPECT_EQ(snapshot["active"], true);
    ASSERT_EQ(snapshot["nodes"].size(), 2U);
    CommandResult locations = command({"locations"});
    EXPECT_EQ(locations.status, 0);
    EXPECT_NE(locations.output.find("Amsterdam"), std::string::npos) << locations.output;
}

TEST_F(EndToEnd, ConnectCarriesTrafficAndDNSThroughTheTunnelUntilDisconnect) {
    activated();
    connected("ams-1");
    std::string body = page("10.8.1.1");
    EXPECT_NE(body.find("ams1.vpn.sandbox.quorvane.test"), std::string::npos) << body;
    // The page repeats the client address the gateway saw. One that starts with 10.8.1. shows that
    // the request came through the tunnel and not over the lab's ordinary network.
    EXPECT_NE(body.find("client 10.8.1."), std::string::npos) << "through the tunnel: " << body;
    EXPECT_NE(readOrEmpty("/etc/resolv.conf").find("1.1.1.1"), std::string::npos)
        << readOrEmpty("/etc/resolv.conf");
    EXPECT_TRUE(fs::exists("/var/lib/quorvane/dns.json"));
    EXPECT_EQ(lab_->clientOpenvpn().size(), 1U);
    json state = lab_->control("GET", "/control/state");
    expectNoSecretIn(state, processList(), "the process list");
    // Polled, because the counter need not have caught up with the page fetch in the first
    // snapshot.
    json snapshot = waitUntil([](const json& s) { return s.value("download", 0) > 0; }, 10s,
                              "traffic counters");
    EXPECT_EQ(snapshot["selectedNodeId"], "ams-1");

    CommandResult off = command({"disconnect"});
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_EQ(status()["state"], "disconnected");
    // Checked here and not only in TearDown(), whose own disconnect could otherwise hide something
    // this one left behind.
    expectNothingLeft();
}

TEST_F(EndToEnd, SwitchingLocationWaitsForTheOldGrantAndMovesTheTunnel) {
    // Raised from the 300 ms of SetUp() to 1500 ms, so that the wait for the old grant lasts long
    // enough for a poll to see the switching state.
    lab_->control("POST", "/control/lifetimes", {{"releaseMs", 1500}});
    activated();
    connected("ams-1");
    pid_t first = lab_->clientOpenvpn().at(0);
    // Started in the background, because the switching state has to be observed while the connect
    // command is still running.
    pid_t ctl = lab_->ctlAsync({"connect", "fra-1"}, lab_->directory() / "ctl-switch.log");
    waitForState("switching", 10s);
    auto exit = waitFor(ctl, 60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0) << readOrEmpty(lab_->directory() / "ctl-switch.log");
    json snapshot = waitForState("connected", 20s);
    EXPECT_EQ(snapshot["selectedNodeId"], "fra-1");
    auto now = lab_->clientOpenvpn();
    ASSERT_EQ(now.size(), 1U);
    // A different process id shows that the tunnel was started anew rather than kept.
    EXPECT_NE(now[0], first);
    EXPECT_NE(page("10.8.2.1").find("client 10.8.2."), std::string::npos);
    // Late events of the old tunnel change nothing.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(status()["state"], "connected");
}

TEST_F(EndToEnd, AKilledTunnelReconnectsThreeTimesThenStaysDisconnected) {
    activated();
    connected("ams-1");
    // Rounds 1 to 3 must each end with a new tunnel; the fourth kill must not, and the state has
    // to settle at disconnected.
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        auto pids = lab_->clientOpenvpn();
        ASSERT_EQ(pids.size(), 1U);
        ::kill(pids[0], SIGKILL);
        if (round <= 3) {
            // Back at once: the exit starts the reconnection, so a poll may
            // never see the moment it was down.
            waitUntil(
                [&](const json& s) {
                    const auto now = lab_->clientOpenvpn();
                    // The state alone is not enough: right after the kill a snapshot may still say
                    // connected for the old tunnel. One process with another id proves the
                    // replacement.
                    return s.value("state", "") == "connected" && now.size() == 1 &&
                           now[0] != pids[0];
                },
                30s, "a new tunnel");
        } else {
            waitForState("disconnected", 10s);
        }
    }
    // A further 12 seconds give a late, unwanted reconnection time to show itself.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(status()["state"], "disconnected");
    EXPECT_TRUE(tunnelsEnded());
}

TEST_F(EndToEnd, TheGrantIsRenewedAfterAMinute) {
    activated();
    connected("ams-1");
    EXPECT_EQ(requests("POST", "/api/client/renew"), 0);
    // No renewal is expected early, so the case sleeps 57 s and then allows 12 s more, a window
    // that ends about 69 s after the connect. The condition ignores the snapshot and asks the
    // service's request log instead.
    std::this_thread::sleep_for(57s);
    waitUntil([&](const json&) { return requests("POST", "/api/client/renew") == 1; }, 12s,
              "the renewal");
    EXPECT_EQ(status()["state"], "connected");
}

TEST_F(EndToEnd, ARenewalRefusedWith409EndsTheTunnel) {
    activated();
    connected("ams-1");
    // Set well before the renewal is due, so the first one already meets the refusal.
    lab_->control("POST", "/control/renew", {{"status", 409}});
    std::this_thread::sleep_for(57s);
    json snapshot = waitForState("disconnected", 15s);
    // Exactly one request: the refusal is final and must not be retried.
    EXPECT_EQ(requests("POST", "/api/client/renew"), 1);
    EXPECT_TRUE(tunnelsEnded());
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(status()["state"], "disconnected") << "no reconnection after a lost grant";
}

TEST_F(EndToEnd, AnExpiredGrantNeedsAttention) {
    activated();
    // The short lifetime is set before the connect, so it applies to the grant this connect
    // obtains, which then runs out within the 25 s wait below.
    lab_->control("POST", "/control/lifetimes", {{"grant", 12}});
    connected("ams-1");
    waitForState("attention", 25s);
    EXPECT_TRUE(tunnelsEnded());
}

TEST_F(EndToEnd, AnInactivePlanIsRefusedWith403AndNeedsAttention) {
    activated();
    lab_->control("POST", "/control/plan", {{"active", false}});
    CommandResult refused = command({"connect", "ams-1"});
    EXPECT_NE(refused.status, 0);
    json snapshot = status();
    // The refusal must show as attention, not as a plain disconnect, and the snapshot must carry
    // the plan's new status.
    EXPECT_EQ(snapshot["state"], "attention");
    EXPECT_EQ(snapshot["active"], false);
    EXPECT_TRUE(tunnelsEnded());
}

TEST_F(EndToEnd, ARevokedDeviceAsksForTheCodeAgainAndIsReplaced) {
    activated();
    // Kept from before the revocation, to compare with the record after the second activation.
    std::string device = lab_->control("GET", "/control/state")["devices"][0]["id"];
    lab_->control("POST", "/control/revoke");
    // The refresh makes the helper contact the service, which is how it learns of the revocation;
    // the command therefore has to fail.
    CommandResult refresh = command({"refresh"});
    EXPECT_NE(refresh.status, 0);
    json snapshot = status();
    EXPECT_EQ(snapshot["state"], "unactivated");
    EXPECT_EQ(snapshot["reauthRequired"], true);
    EXPECT_EQ(snapshot["suggestedDeviceName"], "Lab computer");

    std::string code = lab_->control("POST", "/control/codes")["codes"][0];
    // No name is given this time, yet the record must still be called "Lab computer" afterwards:
    // the name suggested in the snapshot is carried over.
    CommandResult again = command({"activate"}, code + "\n");
    ASSERT_EQ(again.status, 0) << again.output;
    json devices = lab_->control("GET", "/control/state")["devices"];
    ASSERT_EQ(devices.size(), 1U) << "replaceExisting reused the record";
    EXPECT_EQ(devices[0]["id"], device);
    EXPECT_EQ(devices[0]["name"], "Lab computer");
    EXPECT_EQ(status()["state"], "disconnected");
}

TEST_F(EndToEnd, CancelDuringAConnectLeavesNothingRunning) {
    activated();
    // Holds the service's answer back for 8 seconds, so the connect is still under way when the
    // cancel arrives.
    lab_->control("POST", "/control/next", {{"stallMs", 8000}});
    fs::path log = lab_->directory() / "ctl-connect.log";
    pid_t ctl = lab_->ctlAsync({"connect", "ams-1"}, log);
    waitForState("connecting", 10s);
    CommandResult cancel = command({"cancel"});
    EXPECT_EQ(cancel.status, 0) << cancel.output;
    auto exit = waitFor(ctl, 30s);
    // Only that the waiting command ends within 30 seconds is checked; its exit status is left
    // open, since its connect was cancelled.
    EXPECT_TRUE(exit.has_value());
    waitForState("disconnected", 15s);
    EXPECT_TRUE(tunnelsEnded());
}

// The service manager's stop is not the user's disconnect: the tunnel goes
// down in order and the next start brings it back.
TEST_F(EndToEnd, SIGTERMWhileConnectedTakesTheTunnelDownAndTheRestartReconnects) {
    activated();
    connected("ams-1");
    EXPECT_EQ(lab_->stopHelper(SIGTERM), 0);
    // Looked at once, without polling: the helper must have ended the tunnel before it exits
    // itself.
    EXPECT_TRUE(lab_->clientOpenvpn().empty());
    EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
    lab_->startHelper();
    // Nothing is activated or connected again after the restart, so both the device and the wish
    // for a tunnel have to come from what the helper stored.
    EXPECT_EQ(waitForState("connected", 30s)["device"]["name"], "Lab computer");
    ASSERT_EQ(command({"disconnect"}).status, 0);
    expectNothingLeft();
}

TEST_F(EndToEnd, AfterSIGKILLTheNextStartClearsTheStaleDNS) {
    activated();
    connected("ams-1");
    // The process ids are noted before the helper dies, because the tunnels are not stopped along
    // with it.
    auto tunnels = lab_->clientOpenvpn();
    lab_->stopHelper(SIGKILL);
    // The orphaned runtime is what a crash leaves; end it like a reboot would.
    for (pid_t pid : tunnels) {
        ::kill(pid, SIGKILL);
    }
    // Waits up to 5 seconds for the old processes to vanish, so that the next helper does not
    // start beside them.
    for (int i = 0; i < 50 && !lab_->clientOpenvpn().empty(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(readOrEmpty("/etc/resolv.conf"), labResolver) << "the crash left the VPN DNS";
    lab_->startHelper();
    // The tunnel was still wanted: the new helper brings it back; its
    // disconnect leaves the system's own DNS.
    waitForState("connected", 30s);
    // The disconnect has to restore the lab's resolver file and not the VPN servers the crash left
    // in it, which the new helper found at its start.
    ASSERT_EQ(command({"disconnect"}).status, 0);
    EXPECT_EQ(readOrEmpty("/etc/resolv.conf"), labResolver);
    EXPECT_FALSE(fs::exists("/var/lib/quorvane/dns.json"));
    // The crashed tunnel's directory goes with the next start of a tunnel.
    connected("ams-1");
}

TEST_F(EndToEnd, ARequestFromAnotherUserIsRefused) {
    CommandResult stranger = lab_->ctl({"status", "--json"}, 4343);
    EXPECT_NE(stranger.status, 0) << stranger.output;
    EXPECT_EQ(command({"status", "--json"}).status, 0);
    // The report is no one else's business either; root may read it.
    CommandResult report = lab_->ctl({"diagnose", "--json"}, 4343);
    // The exact status matters: diagnose also returns 1 when it finds a problem, so a merely
    // nonzero value would not show that the request was refused.
    EXPECT_EQ(report.status, 3) << report.output;
    EXPECT_EQ(report.output.find("\"checks\""), std::string::npos) << report.output;
    EXPECT_NE(lab_->ctl({"diagnose", "--json"}, 0).output.find("\"checks\""), std::string::npos);
}

// One lab, broken one piece at a time: each time the report names that
// piece, and no report ever holds a secret or the computer's own address.
TEST_F(EndToEnd, DiagnoseNamesWhatIsBrokenAndNothingSecret) {
    // Kept in a variable, unlike in activated(), because the reports are searched for it at the
    // end.
    const std::string code = lab_->activationCodes().front();
    ASSERT_EQ(activate(code).status, 0);
    std::string reports;
    // Runs diagnose as JSON and as text, expects the same exit status from both, and adds both
    // outputs to reports for the final search. It returns the checks by name along with the text.
    // A healthy lab gives 0 and a broken one 1.
    const auto diagnose = [&](int expectedStatus) {
        CommandResult asJson = command({"diagnose", "--json"});
        CommandResult text = command({"diagnose"});
        EXPECT_EQ(asJson.status, expectedStatus) << asJson.output;
        EXPECT_EQ(text.status, expectedStatus) << text.output;
        reports += asJson.output + text.output;
        const auto report = json::parse(asJson.output, nullptr, false);
        std::map<std::string, json> checks;
        for (const auto& check : report.is_discarded() ? json::array() : report["checks"]) {
            checks[check["name"].get<std::string>()] = check;
        }
        return std::pair{checks, text.output};
    };
    // Hides the fixture's status() for the rest of this case: from here on the name reads the
    // result of a single check.
    const auto status = [](const json& check) { return check.value("status", "missing"); };

    connected("ams-1");
    auto [healthy, healthyText] = diagnose(0);
    for (const char* name :
         {"helper", "service", "gateway", "grant", "tunnel", "dns", "firewall"}) {
        EXPECT_EQ(status(healthy[name]), "ok") << name << ": " << healthy[name].dump();
    }
    EXPECT_NE(healthyText.find("No problem found."), std::string::npos) << healthyText;
    EXPECT_NE(healthyText.find("disconnected -> connecting"), std::string::npos) << healthyText;

    // DNS changed behind the helper's back, then put back before the
    // tunnel goes (the helper restores only a file it still recognises).
    const auto overwrite = [](const std::string& text) {
        std::ofstream{"/etc/resolv.conf", std::ios::trunc} << text;  // in place: a bind mount
    };
    // The helper's own resolver text is saved so that it can be put back byte for byte before the
    // disconnect.
    const std::string tunnelResolvers = readOrEmpty("/etc/resolv.conf");
    overwrite("nameserver 192.0.2.99\n");
    auto [changed, changedText] = diagnose(1);
    EXPECT_EQ(status(changed["dns"]), "failed") << changed["dns"].dump();
    EXPECT_NE(changedText.find("192.0.2.99"), std::string::npos) << changedText;
    overwrite(tunnelResolvers);
    ASSERT_EQ(command({"disconnect"}).status, 0);

    // The gateway stopped: the connect fails at once, naming it, and so
    // does the report.
    lab_->control("POST", "/control/gateway", {{"nodeId", "ams-1"}, {"running", false}});
    // The sandbox has stopped the gateway, so the connect must fail with a message the user can
    // act on, and the report made afterwards must name the same cause.
    CommandResult refused = command({"connect", "ams-1"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("The gateway did not answer."), std::string::npos)
        << refused.output;
    auto [gatewayDown, gatewayText] = diagnose(1);
    EXPECT_EQ(status(gatewayDown["gateway"]), "failed") << gatewayDown["gateway"].dump();
    EXPECT_NE(gatewayText.find("Problem: The gateway Amsterdam (ams-1), UDP port 1194 did not "
                               "answer"),
              std::string::npos)
        << gatewayText;
    EXPECT_NE(gatewayText.find("The gateway did not answer. Choose another location."),
              std::string::npos);
    lab_->control("POST", "/control/gateway", {{"nodeId", "ams-1"}, {"running", true}});

    // Taken while the service still runs, because the tokens and credentials to search for are
    // lost when it stops.
    json state = lab_->control("GET", "/control/state");
    // The account service down (its state goes with it: last).
    lab_->stopSandbox();
    auto [serviceDown, serviceText] = diagnose(1);
    EXPECT_EQ(status(serviceDown["service"]), "failed") << serviceText;
    // Needed by TearDown(), which asks the service for its state again.
    lab_->startSandbox();

    std::cerr << "--- a report with the gateway stopped\n" << gatewayText << "---\n";
    expectNoSecretIn(state, reports, "a report");
    EXPECT_EQ(reports.find(code), std::string::npos) << "the activation code is in a report";
    for (const auto& grant : state["grants"]) {
        // A grant without a username falls back to searching for "dev_", so the check still looks
        // for something instead of an empty text, which would always be found.
        EXPECT_EQ(reports.find(grant.value("username", "dev_")), std::string::npos);
    }
    EXPECT_EQ(reports.find("10.77.0.2"), std::string::npos) << "the computer's address";
}

class EndToEndShortTokens : public EndToEnd {
protected:
    // Replaces the fixture's arguments and keeps the rest of the setup, including the skip without
    // root. The 300 ms release stays the same.
    void SetUp() override { bringUp({"--release-ms", "300", "--token-lifetime", "65"}); }
};

TEST_F(EndToEndShortTokens, AnAccessTokenCloseToExpiryIsRefreshed) {
    activated();
    EXPECT_EQ(requests("POST", "/api/oauth/token"), 0);
    // With a lifetime of 65, the wait leaves less than 60 s on the token; it has not expired, but
    // it is close enough to the end for the next command to renew it.
    std::this_thread::sleep_for(6s);
    CommandResult refresh = command({"refresh"});
    EXPECT_EQ(refresh.status, 0) << refresh.output;
    // At least one, since the exact number of token requests is not what this case is about;
    // before the wait there must have been none.
    EXPECT_GE(requests("POST", "/api/oauth/token"), 1);
    EXPECT_EQ(status()["state"], "disconnected");
}

}  // namespace
}  // namespace quorvane::sandbox
