// The maintenance tick: expiry, renewal, reconnection and periodic refresh.

#include <gmock/gmock.h>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

// Whole seconds since the epoch, fractions dropped: the form in which grantJson takes expiresAt.
std::int64_t unixSeconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST_F(ControllerTest, ATickDuringACommandReturnsAtOnceAndChangesNothing) {
    // The delayed account answer holds the connect at its first request, so the tick meets a
    // command that is still running.
    transport.queue("GET /client/account", Answer::json(accountJson()).after(5s));
    auto connect = spawn(controller.execute(connectTo("de-1")));
    const std::size_t requests = transport.requests.size();

    auto tick = spawn(controller.tick());
    // No clock has moved since the spawn, so being done here means that the tick returned without
    // waiting for the command.
    EXPECT_TRUE(tick->done);
    EXPECT_EQ(transport.requests.size(), requests);
    EXPECT_EQ(state(), "connecting");
    ASSERT_TRUE(finish(connect));
    EXPECT_TRUE(connect->value->ok);
}

TEST_F(ControllerTest, ACommandDuringATickIsRefusedAsBusy) {
    // Nothing has been refreshed in this fixture yet, so the first tick reads the account and
    // stays busy for these five seconds.
    transport.queue("GET /client/account", Answer::json(accountJson()).after(5s));
    auto tick = spawn(controller.tick());
    EXPECT_FALSE(tick->done);
    const Reply reply = run(op("refresh"));
    EXPECT_EQ(reply.error, "Please finish or cancel the current operation.");
    // Reading the status is allowed while the tick is busy; the refresh above is turned away.
    EXPECT_TRUE(run(op("status")).ok);
    ASSERT_TRUE(finish(tick));
    EXPECT_FALSE(controller.busy());
}

TEST_F(ControllerTest, ATickWithNothingDueDoesNoIO) {
    // Sets the refresh time to now. Ten seconds later the thirty are not over, and without a
    // tunnel there is nothing to renew or reconnect.
    run(op("refresh"));
    const std::size_t requests = transport.requests.size();
    advance(10s);
    tick();
    EXPECT_EQ(transport.requests.size(), requests);
}

// Timeline in seconds after the connect: nothing at 59, first renewal at 61, which succeeds and
// sets the next for 61 + 120 = 181. That one fails and is repeated 10 s later, at 191; it succeeds
// again and the next is due at 311.
TEST_F(ControllerTest, RenewalFollowsItsSchedule) {
    connectedTo("de-1");
    const SystemTime up = clock.now();
    // An hour ahead, far beyond the 191 s this test covers, so expiry never takes part.
    const std::int64_t later = unixSeconds(up) + 3600;
    transport.answer("POST /client/renew",
                     Answer::json(grantJson("ready", "c-1", "de-1", true, later)));
    // The tick also refreshes every 30 s; only renewals count here.
    auto renewalsAt = [&](Duration at) {
        // Times are measured from the connect, not from the previous call, so they must be passed
        // in rising order. The result is the running total of renewals, not those of this step.
        advance(up + at - clock.now());
        tick();
        return transport.count("POST /client/renew");
    };

    EXPECT_EQ(renewalsAt(59s), 0U);
    EXPECT_EQ(renewalsAt(61s), 1U);
    EXPECT_EQ(transport.last("POST /client/renew")->body["connectionId"], "c-1");
    EXPECT_EQ(controller.current()->expiresAt, later);
    EXPECT_EQ(controller.renewAt(), up + 61s + 120s);

    // Replaces the standing answer, so renewals fail until it is replaced again below.
    transport.answer("POST /client/renew", Answer::unreachable());
    EXPECT_EQ(renewalsAt(180s), 1U);
    EXPECT_EQ(renewalsAt(181s), 2U);
    EXPECT_EQ(controller.renewAt(), up + 181s + 10s);
    EXPECT_EQ(state(), "connected") << "a failed renewal changes nothing else";
    EXPECT_TRUE(controller.wanted());

    transport.answer("POST /client/renew", Answer::json(grantJson("ready", "c-1")));
    EXPECT_EQ(renewalsAt(190s), 2U);
    EXPECT_EQ(renewalsAt(191s), 3U);
    // This answer carries no expiry; keeping the old one would let the grant end at a time the
    // service no longer names.
    EXPECT_FALSE(controller.current()->expiresAt) << "an absent expiry is copied too";
    EXPECT_EQ(controller.renewAt(), up + 191s + 120s);
}

// A refusal of the renewal and what the snapshot must show after it: the state, whether the plan
// counts as active and whether a new sign-in is asked for. The table fills the fields by position,
// so their order matters.
struct RenewalRefusal {
    const char* name;
    friend void PrintTo(const RenewalRefusal& c, std::ostream* os) { *os << c.name; }
    Answer answer;
    const char* state;
    bool active;
    bool reauth;
};

class RefusedRenewal : public ControllerTest,
                       public ::testing::WithParamInterface<RenewalRefusal> {};

TEST_P(RefusedRenewal, StopsTheTunnelWithoutReconnecting) {
    const RenewalRefusal& c = GetParam();
    connectedTo("de-1");
    transport.answer("POST /client/renew", c.answer);
    advance(61s);
    // Drops the connect's stop and start, so the first call recorded below is the tick's own and a
    // count of zero starts means no reconnection.
    engine.calls.clear();

    tick();

    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(controller.status().active, c.active);
    EXPECT_EQ(controller.status().reauthRequired, c.reauth);
    EXPECT_FALSE(controller.wanted());
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.calls.front(), "stop");
    // Even a refused grant is given back, once, whichever of the three refusals came.
    EXPECT_EQ(transport.count("POST /client/disconnect"), 1U);

    // Longer than the eight seconds between tries and long enough for the periodic refresh, so a
    // reconnection still planned would show up here.
    advance(30s);
    tick();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 0);
}

// The status code decides how far the damage goes: 409 loses this grant and leaves the plan
// active, 403 takes the plan away, 401 ends the activation and asks for a new sign-in.
INSTANTIATE_TEST_SUITE_P(Answers, RefusedRenewal,
                         ::testing::Values(RenewalRefusal{"GrantLost", Answer::error(409, "Gone."),
                                                          "disconnected", true, false},
                                           RenewalRefusal{"NoPlan", Answer::error(403, "No plan."),
                                                          "attention", false, false},
                                           RenewalRefusal{"SignInRevoked",
                                                          Answer::error(401, "Revoked."),
                                                          "unactivated", false, true}),
                         CaseName{});

TEST_F(ControllerTest, AnExpiredGrantStopsTheTunnelWithoutARenewalInTheSameTick) {
    // The expiry is worked out when the grant is requested, 100 s ahead of the test clock at that
    // moment.
    transport.respond("POST /client/connect", [this](const Request&) {
        return Answer::json(
            grantJson("ready", "c-1", "de-1", true, unixSeconds(clock.now()) + 100));
    });
    connectedTo("de-1");
    advance(100s);  // renewal and refresh are due as well
    engine.calls.clear();
    const std::size_t requests = transport.requests.size();

    tick();

    EXPECT_EQ(state(), "attention");
    EXPECT_FALSE(controller.wanted());
    EXPECT_FALSE(controller.current());
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop"}));
    std::vector<std::string> routes = transport.routes();
    // Cuts off the requests made before the tick. What remains is the return of the grant alone:
    // no renewal of a grant that is over, and no refresh, although both were due.
    routes.erase(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(requests));
    EXPECT_EQ(routes, (std::vector<std::string>{"POST /client/disconnect"}));
}

TEST_F(ControllerTest, AnExitAsksForMaintenanceAndTheNextTickReconnectsToTheSameNode) {
    connectedTo("fr-1");
    auto requested = spawn(controller.maintenanceRequested());
    EXPECT_FALSE(requested->done);
    // The delay makes the "reconnecting" state visible. With an immediate answer the tick would be
    // finished before spawn returned.
    transport.answer("GET /client/account", Answer::json(accountJson()).after(1s));
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_TRUE(requested->done) << "the exit wakes maintenance at once";
    // Read after the exit, so the step of one below belongs to the reconnection and not to the end
    // of the tunnel.
    const std::int64_t before = controller.generation();

    // The clock stands still: the try is due the moment the process ended.
    auto tick = spawn(controller.tick());
    EXPECT_EQ(state(), "reconnecting") << "the user switched nothing";
    EXPECT_EQ(controller.generation(), before + 1);
    ASSERT_TRUE(finish(tick));

    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start fr-1", "stop", "start fr-1"}));
    EXPECT_EQ(state(), "connected");
    // The connect inside the tick sets the count to zero when it succeeds; the tick then writes
    // its own number over it. Otherwise a tunnel that keeps dropping would be brought back without
    // end.
    EXPECT_EQ(controller.retries(), 1) << "the reset on success is overwritten";
    // The dead tunnel's grant, c-1, is given back; the new tunnel runs on a grant of its own.
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
    EXPECT_EQ(transport.last("POST /client/connect")->body["nodeId"], "fr-1");
}

TEST_F(ControllerTest, WithAutomaticReconnectionOffAnExitAsksForNoMaintenance) {
    store.identity.preferences.autoReconnect = false;
    connectedTo("de-1");
    auto requested = spawn(controller.maintenanceRequested());
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_FALSE(requested->done);
    // An explicit request still wakes the same waiter, which shows that it was pending all along
    // and the exit had not reached it.
    controller.requestMaintenance();
    poll();
    EXPECT_TRUE(requested->done);
}

TEST_F(ControllerTest, WithAutomaticReconnectionOffAnExitLeavesDisconnectedAndKeepsRenewing) {
    store.identity.preferences.autoReconnect = false;
    connectedTo("de-1");
    engine.report(EngineEvent::exited());
    poll();

    // Ticks at 30, 60, 90 and 120 s. A renewal falls due about a minute in and the next two
    // minutes after it, so exactly one fits. The grant is kept because the user has not
    // disconnected.
    for (int i = 0; i < 4; ++i) {
        advance(30s);
        tick();
    }
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1"}));
    EXPECT_TRUE(controller.wanted());
    EXPECT_TRUE(controller.current());
    EXPECT_EQ(transport.count("POST /client/renew"), 1U);
}

// A reconnection that succeeds uses up a try just like one that fails, so the limit also holds for
// a tunnel that comes up and drops again. Starts in total: one for the command and three for the
// tries, 4.
TEST_F(ControllerTest, AfterThreeReconnectionsAFourthExitIsNotFollowed) {
    connectedTo("de-1");
    for (int exit = 1; exit <= 4; ++exit) {
        SCOPED_TRACE(exit);
        engine.report(EngineEvent::exited());
        poll();
        advance(8s);
        tick();
        if (exit <= 3) {
            EXPECT_EQ(state(), "connected");
            EXPECT_EQ(controller.retries(), exit);
        }
    }
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.retries(), 3);
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 4);
    EXPECT_TRUE(controller.wanted());

    // A command-started connect grants three more.
    run(connectTo("de-1"));
    // The count returns to zero through a connect command, not through time passing or a tunnel
    // staying up.
    EXPECT_EQ(controller.retries(), 0);
}

// Every try that fails is shown and leaves the tries left; once the last
// has failed the tunnel is down, and the snapshot says why.
TEST_F(ControllerTest, FailedReconnectionsUseEveryTryThenEndDisconnectedWithTheReason) {
    const std::string reason = "The VPN did not connect in time. Try another location.";
    connectedTo("de-1");
    // Set once the tunnel is up, so the first start succeeds and every later one fails.
    engine.failEveryStart = reason;
    engine.report(EngineEvent::exited());
    poll();
    const auto starts = [&] {
        return std::count(engine.calls.begin(), engine.calls.end(), "start de-1");
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The first try is due the moment the process exits; the second and third are due because
        // of the eight seconds at the end of the loop.
        tick();
        EXPECT_EQ(starts(), 1 + attempt);
        EXPECT_EQ(state(), "disconnected");
        EXPECT_EQ(controller.status().message, reason);
        EXPECT_EQ(controller.retries(), attempt);
        EXPECT_TRUE(controller.wanted()) << "the user's wish outlives every try";
        EXPECT_FALSE(controller.current()) << "a failed try gives its grant back";
        // The clock has not moved since the failure, so this tick must leave the engine alone.
        tick();
        EXPECT_EQ(starts(), 1 + attempt) << "the next try waits eight seconds";
        advance(8s);
    }
    // With the last wait of the loop this makes 68 s after the third failure, far more than the
    // gap between tries.
    advance(60s);
    tick();
    EXPECT_EQ(starts(), 4) << "three tries, no more";
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.status().message, reason);
    EXPECT_TRUE(guard.holding) << "given up, the block still holds until the user acts";
}

// An outage long enough to use every try, then the network back: the
// tunnel the user still wants comes back at once, with three tries anew.
TEST_F(ControllerTest, ANetworkThatComesBackAfterTheTriesRanOutBringsTheTunnelBack) {
    connectedTo("de-1");
    engine.failEveryStart = "Check your internet connection and try again.";
    engine.report(EngineEvent::exited());
    poll();
    // Uses up the three tries, at 0, 8 and 16 s after the exit.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        tick();
        advance(8s);
    }
    advance(150s);
    tick();
    ASSERT_EQ(controller.retries(), 3);
    ASSERT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 4);

    // Starts work again from here, but without the network's return no try would be made, since
    // the count stands at three.
    engine.failEveryStart.reset();
    auto requested = spawn(controller.maintenanceRequested());
    controller.networkChanged(Controller::NetworkChange::returned);
    poll();
    EXPECT_TRUE(requested->done) << "the tick comes at once";
    tick();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().message, "");
    // The return set the count back to zero and this try raised it to one, so two more are left
    // for the new network.
    EXPECT_EQ(controller.retries(), 1) << "a try of the new round";
    EXPECT_EQ(transport.last("POST /client/connect")->body["nodeId"], "de-1");
}

// The network came back while the last try of the old one was still
// failing: that failure does not use up the new network's tries.
TEST_F(ControllerTest, ANetworkBackDuringTheLastTryStillGetsTriesOfItsOwn) {
    connectedTo("de-1");
    engine.failEveryStart = "Check your internet connection and try again.";
    engine.report(EngineEvent::exited());
    poll();
    // The first try fails now and the second eight seconds later; the third is the last of the
    // round.
    tick();
    advance(8s);
    tick();
    advance(8s);
    // Five seconds for the start keep the third try running when the network's return is reported.
    engine.startDelay = 5s;
    auto last = spawn(controller.tick());
    controller.networkChanged(Controller::NetworkChange::returned);
    ASSERT_TRUE(finish(last));
    // The failing try still writes its own number, three, when it ends. The return must therefore
    // be remembered apart from the count, or the tick below would find no try left.
    ASSERT_EQ(controller.retries(), 3);
    engine.failEveryStart.reset();
    engine.startDelay = {};
    // No clock moves before this tick: the new round does not wait eight seconds for the failure
    // of the old one.
    tick();
    EXPECT_EQ(state(), "connected");
}

// A tunnel whose engine re-establishes it by itself (its runtime's own
// restart) but never gets there counts as failed after thirty seconds;
// tries that the engine ends at its deadline, as it does for a gateway that
// drops every packet, then end in the given-up state with the reason, well
// within the time the schedule allows.
TEST_F(ControllerTest, ATunnelStuckReEstablishingItselfEndsGivenUpWithTheReasonInBoundedTime) {
    const std::string reason = "The gateway did not answer. Choose another location.";
    connectedTo("de-1");
    const SystemTime lost = clock.now();
    engine.report(EngineEvent::reconnecting());
    poll();
    ASSERT_EQ(state(), "reconnecting");
    // One second short of the limit, so this tick must not step in.
    advance(29s);
    tick();
    // If each such report started the thirty seconds afresh, an engine that restarts over and over
    // would never be counted as failed.
    engine.report(EngineEvent::reconnecting());  // another restart line: the clock runs on
    poll();
    advance(1s);
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 1)
        << "within its thirty seconds the engine is left to it";

    engine.failEveryStart = reason;
    engine.startDelay = 50s;  // the engine's connect deadline
    // The tries start at 30, 88 and 146 s after the loss, each taking 50 s and followed by 8 s of
    // waiting. The bound of six keeps the loop from running for ever if the count stops rising.
    for (int i = 0; i < 6 && controller.retries() < 3; ++i) {
        tick();
        advance(8s);
    }
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 4);
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.status().message, reason);
    EXPECT_TRUE(guard.holding);
    EXPECT_FALSE(engine.running());
    // The sum is 204 s: 30 for the engine's own attempt, 150 for three starts and 24 for the
    // waits.
    EXPECT_LE(clock.now() - lost, 30s + 3 * 50s + 3 * 8s);
}

// With no try left (three automatic reconnections already used) a stuck
// re-establishment ends the tunnel at once, blocked, with a reason.
TEST_F(ControllerTest, AStuckReEstablishmentWithNoTryLeftTakesTheTunnelDownBlocked) {
    connectedTo("de-1");
    // The clock stands still through all three exits. After a tunnel that came up the next try is
    // due at once; the eight seconds follow a failed try.
    for (int exit = 1; exit <= 3; ++exit) {
        engine.report(EngineEvent::exited());
        poll();
        tick();
    }
    ASSERT_EQ(controller.retries(), 3);
    ASSERT_EQ(state(), "connected");
    engine.report(EngineEvent::reconnecting());
    poll();
    advance(30s);
    // With the count at three, no reconnection can replace the stuck tunnel, so the tick stops the
    // engine itself.
    tick();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.status().message, "Check your internet connection and try again.");
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(controller.current()) << "the grant went back";
    EXPECT_TRUE(guard.holding);
    // The wish stays, so a returning network can still start a new round.
    EXPECT_TRUE(controller.wanted());
    EXPECT_EQ(engine.calls.back(), "stop");
}

TEST_F(ControllerTest, AReconnectionThatSucceedsAfterAFailedTryClearsTheReason) {
    connectedTo("de-1");
    // Fails one start, so the second try gets through without a reset.
    engine.failStart = "The VPN tunnel stopped before connecting.";
    engine.report(EngineEvent::exited());
    poll();
    tick();
    EXPECT_EQ(controller.status().message, "The VPN tunnel stopped before connecting.");
    EXPECT_TRUE(controller.wanted());
    advance(8s);
    tick();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().message, "");
    // The failed try and the successful one both count.
    EXPECT_EQ(controller.retries(), 2);
    EXPECT_EQ(transport.last("POST /client/connect")->body["nodeId"], "de-1");
}

// The service's own verdicts end the tries at once, as they end any tunnel.
TEST_F(ControllerTest, AReconnectionRefusedForThePlanStopsTrying) {
    connectedTo("de-1");
    engine.report(EngineEvent::exited());
    poll();
    // The reconnection reads the account before it starts the engine, so an inactive plan stops it
    // there: the start count stays at the one from the connect.
    transport.answer("GET /client/account", Answer::json(accountJson(false)));
    tick();
    EXPECT_EQ(state(), "attention");
    EXPECT_FALSE(controller.wanted());
    // Well past the wait between tries. The wish is gone, so no further try may follow.
    advance(60s);
    tick();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 1);
}

TEST_F(ControllerTest, ANetworkChangeWhileConnectedBringsTheTunnelUpAnewAtTheNextTick) {
    connectedTo("de-1");
    // Called without an argument it reports a network that differs from the old one, and a tunnel
    // bound to the old one is replaced even though it still looks connected.
    controller.networkChanged();
    tick();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1", "stop", "start de-1"}));
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.retries(), 0) << "a moved network is not a failed tunnel";
    // The first tick has used up the report; were it kept, every later tick would tear the tunnel
    // down again.
    tick();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 2)
        << "once per change";
}

TEST_F(ControllerTest, TheSameDefaultRouteBackLeavesAConnectedTunnelAlone) {
    connectedTo("de-1");
    // This kind of report helps a tunnel that is down. One that is up still has its route, so it
    // is neither stopped nor started.
    controller.networkChanged(Controller::NetworkChange::returned);
    tick();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1"}));
    EXPECT_EQ(state(), "connected");
}

TEST_F(ControllerTest, ANetworkChangeBringsTheNextTryForwardAndIsIgnoredWhenNotWanted) {
    connectedTo("de-1");
    engine.failStart = "The VPN tunnel stopped before connecting.";
    engine.report(EngineEvent::exited());
    poll();
    tick();
    // Two starts: the connect and the try that failed just now, which would normally put the next
    // one eight seconds away.
    ASSERT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 2);
    controller.networkChanged();
    tick();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 3)
        << "the second try did not wait for its eight seconds";
    EXPECT_EQ(state(), "connected");

    // Ends the user's wish, so the report that follows finds no tunnel to bring back and the count
    // stays at three.
    run(op("disconnect"));
    controller.networkChanged();
    tick();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 3);
}

TEST_F(ControllerTest, ACancelDuringAReconnectionStillCountsTheAttemptAndRefreshes) {
    connectedTo("de-1");
    engine.report(EngineEvent::exited());
    poll();
    advance(31s);  // reconnection and periodic refresh both due
    // The cancel comes while the reconnection waits for the account, so the
    // periodic refresh is still due when the tick reaches it.
    transport.queue("GET /client/account", Answer::json(accountJson()).after(10s));
    auto tick = spawn(controller.tick());
    ASSERT_FALSE(tick->done);
    EXPECT_EQ(state(), "reconnecting");
    // Read after the reconnection has sent its own account request, so one more can be the
    // periodic refresh alone.
    const std::size_t accounts = transport.count("GET /client/account");

    auto cancel = spawn(controller.execute(op("cancel")));
    ASSERT_TRUE(finish(cancel));
    ASSERT_TRUE(finish(tick));

    EXPECT_EQ(cancel->value->snapshot.state, "disconnected");
    // The try is counted although the cancel ended it before the engine was started.
    EXPECT_EQ(controller.retries(), 1);
    EXPECT_EQ(transport.count("GET /client/account"), accounts + 1) << "the refresh still ran";
    EXPECT_FALSE(controller.wanted());
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(state(), "disconnected");
}

TEST_F(ControllerTest, ACancelDuringARenewalEndsTheTickThere) {
    connectedTo("de-1");
    engine.report(EngineEvent::exited());
    poll();
    advance(61s);  // renewal, reconnection and refresh all due
    // The renewal is the first of the three steps in a tick. Its two-second answer lets the cancel
    // arrive while it waits.
    transport.answer("POST /client/renew", Answer::json(grantJson("ready", "c-1")).after(2s));
    const std::size_t accounts = transport.count("GET /client/account");
    auto tick = spawn(controller.tick());
    auto cancel = spawn(controller.execute(op("cancel")));
    ASSERT_TRUE(finish(tick));
    ASSERT_TRUE(finish(cancel));
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 1);
    // The tick ends with the renewal, so the reconnection is neither started nor counted. A cancel
    // during the reconnection itself, in the test above, still lets the refresh run.
    EXPECT_EQ(controller.retries(), 0);
    EXPECT_EQ(transport.count("GET /client/account"), accounts) << "no refresh after the cancel";
}

TEST_F(ControllerTest, ANotActivatedDeviceIsRefreshedEveryThirtySeconds) {
    store.identity.tokens.reset();
    std::vector<int> refreshedAt;
    // second follows the clock because a tick without tokens takes no test time. Steps of two
    // seconds land exactly on 30, 60 and 90, and the first tick refreshes because none came before
    // it.
    for (int second = 0; second <= 95; second += 2) {
        const int reads = store.reads;
        tick();
        if (store.reads != reads) {
            refreshedAt.push_back(second);
        }
        advance(2s);
    }
    EXPECT_EQ(refreshedAt, (std::vector<int>{0, 30, 60, 90}));
    EXPECT_EQ(state(), "unactivated");
    // Without tokens the refresh reads the store and stops there; no request is sent.
    EXPECT_TRUE(transport.requests.empty());
}

TEST_F(ControllerTest, ThePeriodicRefreshRunsEveryThirtySecondsAndItsFailuresWait) {
    run(op("refresh"));
    // Sets the counts below back to zero. The schedule keeps the refresh just made as its starting
    // point.
    transport.requests.clear();
    advance(29s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 0U);
    advance(1s);
    transport.answer("GET /client/account", Answer::error(500, "Busy."));
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 1U);
    EXPECT_EQ(state(), "disconnected") << "a failed refresh changes nothing";
    // The failure at 30 s moves the next refresh to 60 s like a success would: nothing at 59 s,
    // the second request at 60 s.
    advance(29s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 1U);
    advance(1s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 2U);
}

TEST_F(ControllerTest, ShutdownCancelsTheAttemptAndStopsTheTunnel) {
    transport.queue("GET /client/account", Answer::json(accountJson()).after(20s));
    auto connect = spawn(controller.execute(connectTo("de-1")));
    auto shutdown = spawn(controller.shutdown());
    // The account answer takes 20 s and the limit here is 5 s, so the shutdown has to cut the wait
    // short instead of sitting it out.
    ASSERT_TRUE(finish(shutdown, 5s));
    EXPECT_TRUE(connect->done);
    EXPECT_EQ(connect->value->code, "CANCELLED");
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.calls.back(), "stop");
}

// The daemon exits right after shutdown returns: a disconnect still stopping
// the engine must have finished by then, or the tunnel outlives the helper.
TEST_F(ControllerTest, ShutdownDuringADisconnectReturnsOnlyOnceTheTunnelIsDown) {
    connectedTo("de-1");
    // Set once the tunnel is up, so that it slows down the disconnect's stop and not the stop a
    // connect begins with.
    engine.stopDelay = 2s;
    auto disconnect = spawn(controller.execute(op("disconnect")));
    // Confirms that the disconnect is still at work when the shutdown begins; otherwise the test
    // would say nothing about the two overlapping.
    ASSERT_TRUE(controller.cancelling());

    auto shutdown = spawn(controller.shutdown());
    ASSERT_TRUE(finish(shutdown, 10s));

    // Not driven to its end by the test: the disconnect must already be done because the shutdown
    // waited for it.
    EXPECT_TRUE(disconnect->done);
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(controller.cancelling());
    EXPECT_EQ(state(), "disconnected");
}

}  // namespace
}  // namespace quorvane::testing
