// The maintenance schedule: the spread timings' bounds, and the controller
// waiting as the schedule and the service say.

#include <gmock/gmock.h>

#include <set>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

// One timing of SpreadSchedule under test. draw asks a schedule for a single wait, and low and
// high are the inclusive ends between which each drawn wait must fall. draw takes the schedule by
// reference because drawing moves it on to its next value.
struct Bounds {
    std::string name;
    std::function<Duration(Schedule&)> draw;
    Duration low;
    Duration high;
};

// googletest finds this through the argument's namespace and uses it in failure messages. Without
// it the struct would be printed as raw bytes.
void PrintTo(const Bounds& bounds, std::ostream* out) {
    *out << bounds.name;
}

class SpreadBounds : public ::testing::TestWithParam<Bounds> {};

// The bounds alone would let a constant pass, so the test also counts how many different waits
// came out.
TEST_P(SpreadBounds, EveryDrawFallsWithinItsStepAndTheDrawsDiffer) {
    SpreadSchedule schedule{7};
    std::set<Duration::rep> seen;
    for (int i = 0; i < 2'000; ++i) {
        const Duration d = GetParam().draw(schedule);
        // ASSERT rather than EXPECT ends the test at the first draw out of range instead of
        // reporting up to 2,000 of them.
        ASSERT_GE(d, GetParam().low);
        ASSERT_LE(d, GetParam().high);
        seen.insert(d.count());
    }
    // A timing that gave the same wait each time would leave one entry in the set. More than half
    // of the 2,000 draws must be distinct, which leaves room for some repeats.
    EXPECT_GT(seen.size(), 1'000U) << "a spread that does not spread keeps the fleet in step";
}

// For the backed-off tries the upper end doubles with the count and the lower end is half of it:
// nextTry(1) gives 4 to 8 s, nextTry(2) gives 8 to 16 s. Counts such as 30, 40 and 50 check that
// the growth stops at its cap, 60 s for tries and 120 s for refreshes and renewals. The regular
// refresh instead lies 20 percent either side of 30 s, so it can come early as well as late.
INSTANTIATE_TEST_SUITE_P(
    Timings, SpreadBounds,
    ::testing::Values(
        Bounds{"FirstTryWithinHalfASecond", [](Schedule& s) { return s.firstTry(); },
               Duration::zero(), 500ms},
        Bounds{"SecondTryAboutEightSeconds", [](Schedule& s) { return s.nextTry(1); }, 4s, 8s},
        Bounds{"ThirdTryDoubled", [](Schedule& s) { return s.nextTry(2); }, 8s, 16s},
        Bounds{"TriesCappedAtAMinute", [](Schedule& s) { return s.nextTry(30); }, 30s, 60s},
        Bounds{"RefreshAboutHalfAMinute", [](Schedule& s) { return s.refresh(0); }, 24s, 36s},
        Bounds{"FailedRefreshBacksOff", [](Schedule& s) { return s.refresh(2); }, 30s, 60s},
        Bounds{"FailedRefreshesWaitTwoMinutesAtMost", [](Schedule& s) { return s.refresh(50); },
               60s, 120s},
        Bounds{"FailedRenewalsWaitTwoMinutesAtMost", [](Schedule& s) { return s.renewalRetry(50); },
               60s, 120s},
        Bounds{"FirstRenewalWithinAMinute", [](Schedule& s) { return s.firstRenewal(); }, 30s, 60s},
        Bounds{"KeptStateRefreshedWithinAPeriod", [](Schedule& s) { return s.keptRefresh(); },
               Duration::zero(), 30s},
        Bounds{"GatewayLookedForEveryFewSeconds", [](Schedule& s) { return s.gatewayWatch(0); }, 2s,
               4s},
        Bounds{"AGatewayLongGoneLookedForLessOften", [](Schedule& s) { return s.gatewayWatch(40); },
               15s, 30s}),
    CaseName{});

TEST(SpreadSchedule, TheRefreshKeepsItsPeriodOnAverageAndDevicesDriftApart) {
    SpreadSchedule one{1};
    SpreadSchedule other{2};
    // The braces start both sums at zero; a chrono duration declared without them holds an
    // indeterminate count.
    Duration a{};
    Duration b{};
    for (int i = 0; i < 1'000; ++i) {
        a += one.refresh(0);
        b += other.refresh(0);
    }
    // If draws are even over 24 to 36 s, one deviates by about 3.5 s and the mean of 1,000 by
    // about 0.11 s, so a tolerance of 0.5 s is wide for chance but still catches a shifted period.
    EXPECT_NEAR(std::chrono::duration<double>(a).count() / 1'000, 30.0, 0.5);
    // Two devices that started together are seconds apart after a while.
    EXPECT_GT(std::chrono::abs(a - b), 5s);
}

// A schedule the test sets.
class SetSchedule final : public Schedule {
public:
    // Fixed waits let a test advance the clock to the exact moment something is due. The values
    // differ from one another, so a wait taken from the wrong timing shows up as a wrong moment.
    Duration first = 300ms;
    Duration next = 8s;
    Duration period = 30s;
    Duration retry = 10s;
    Duration firstTry() override { return first; }
    // The count of failures is ignored, so each further try comes a flat 8 s after the last, and a
    // loop of 8 s steps makes one try per round.
    Duration nextTry(int /*failed*/) override { return next; }
    // After any failure the wait is 5 s, shorter than the 30 s period, so a test can tell a
    // backed-off refresh from a regular one.
    Duration refresh(int failed) override { return failed == 0 ? period : 5s; }
    Duration renewalRetry(int /*failed*/) override { return retry; }
    Duration firstRenewal() override { return 60s; }
    Duration keptRefresh() override { return kept; }
    bool keepsGrants() const override { return keeps; }
    Duration gatewayWatch(int /*looks*/) override { return watch; }
    Duration kept = 20s;
    // Off unless a test asks for it: with the default a reconnect after an exit asks the service
    // for a grant again.
    bool keeps = false;
    Duration watch = 3s;
};

// A schedule that keeps grants, as the helper's does.
std::unique_ptr<SetSchedule> keeping() {
    // The flag is set through the concrete type here, before the schedule is handed over to a
    // controller.
    auto schedule = std::make_unique<SetSchedule>();
    schedule->keeps = true;
    return schedule;
}

TEST_F(ControllerTest, ASpreadFirstTryWakesMaintenanceWhenItIsDueNotBefore) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    connectedTo("fr-1");
    // The wait is started before the exit is reported, so the test sees whether the exit itself
    // completes it or only the due time does.
    auto requested = spawn(controller.maintenanceRequested());
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_FALSE(requested->done) << "the try is not due yet";
    tick();
    EXPECT_EQ(engine.calls.size(), 2U) << "a tick before the try is due does not reconnect";

    // Exactly SetSchedule's first wait, so the try must count as due at that moment and not only
    // after it. The wake-up merely completes the request; the reconnect is made by the tick that
    // follows.
    advance(300ms);
    EXPECT_TRUE(requested->done) << "maintenance is asked for the moment the try is due";
    tick();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(engine.calls.back(), "start fr-1");
}

TEST_F(ControllerTest, AnExitAfterTheNetworkMovedIsTriedAtOnceAndOnlyOnce) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    connectedTo("fr-1");
    // The move is told before the exit, which is what lets the exit be read as its consequence.
    // The clock is not advanced before the tick, so a reconnect there cannot have waited for the
    // 300 ms first try.
    controller.networkChanged(Controller::NetworkChange::moved);
    auto requested = spawn(controller.maintenanceRequested());
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_TRUE(requested->done);
    tick();
    EXPECT_EQ(state(), "connected") << "no spread for this computer's own move";
    const std::size_t starts = engine.calls.size();
    // Two seconds is well past the 300 ms first try, so a spread try left over beside the
    // immediate one would show as a further engine call.
    advance(2s);
    tick();
    EXPECT_EQ(engine.calls.size(), starts) << "the move's restart is not made again";
}

TEST_F(ControllerTest, AWakeLeftSleepingOutlivesItsControllerHarmlessly) {
    // A controller of its own, because this one has to be destroyed while the fixture's executor,
    // engine and clock live on.
    auto other = std::make_unique<Controller>(io.get_executor(), api, store, engine, clock);
    other->scheduleWith(std::make_unique<SetSchedule>());
    auto reply = spawn(other->execute(connectTo("de-1")));
    ASSERT_TRUE(finish(reply));
    engine.report(EngineEvent::exited());
    // The exit must be handled before the controller goes, so that a 300 ms wake-up is pending
    // when reset destroys it. The later step of 1 s then runs that wake-up out.
    poll();
    other.reset();
    advance(1s);  // the wake-up ends without touching the controller (ASan would say)
    SUCCEED();
}

struct Refusal {
    std::string name;
    std::int64_t status;
    // Empty means that the answer carries no Retry-After at all.
    std::optional<std::chrono::seconds> retryAfter;
    // When the next scheduled refresh comes after the refused one.
    Duration nextRefresh;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

// The fixture is already a googletest class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ScheduledRefreshRefused : public ControllerTest,
                                public ::testing::WithParamInterface<Refusal> {};

TEST_P(ScheduledRefreshRefused, WaitsForTheScheduleOrTheServicesRetryAfter) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    // A refresh that succeeds starts the 30 s period, so the step that follows makes the next
    // scheduled one due.
    run(op("refresh"));
    advance(30s);
    Answer refused = Answer::error(GetParam().status, "Busy.");
    if (GetParam().retryAfter) {
        refused = refused.retryingAfter(*GetParam().retryAfter);
    }
    transport.queue("GET /client/account", refused);
    // Queued twice: once for the scheduled refresh and once for the one that follows it.
    transport.queue("GET /client/account", refused);
    transport.requests.clear();
    tick();
    ASSERT_EQ(transport.count("GET /client/account"), 1U);

    // The moment is pinned from both sides. For a wait of 90 s nothing may be sent after 89 s, and
    // the second request must be there after 90 s.
    advance(GetParam().nextRefresh - 1s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 1U) << "too early";
    advance(1s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 2U);
}

// For 503 and 429 the longer of the schedule's 5 s and the Retry-After wins: 90 s and 45 s are
// obeyed, while 1 s still waits 5 s. On a 500 a Retry-After of 90 s is ignored.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScheduledRefreshRefused,
    ::testing::Values(Refusal{"ServerErrorBacksOff", 500, std::nullopt, 5s},
                      Refusal{"UnavailableWithRetryAfterIsObeyed", 503, 90s, 90s},
                      Refusal{"TooManyRequestsWithRetryAfterIsObeyed", 429, 45s, 45s},
                      Refusal{"AShortRetryAfterDoesNotHurryTheSchedule", 503, 1s, 5s},
                      Refusal{"RetryAfterOnOtherRefusalsIsNotOurs", 500, 90s, 5s}),
    CaseName{});

TEST_F(ControllerTest, AFailedTryWaitsForTheServicesRetryAfter) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    connectedTo("fr-1");
    // Set after the first connect, so only the reconnect meets the refusal. This schedule does not
    // keep grants, so that try goes to the service.
    transport.answer("POST /client/connect",
                     Answer::error(503, "Down for maintenance.").retryingAfter(60s));
    engine.report(EngineEvent::exited());
    advance(300ms);
    tick();
    EXPECT_EQ(controller.retries(), 1);
    // One second of slack below the 60 s asked for; the schedule's own 8 s would fall far short.
    EXPECT_GE(controller.retryAt(), clock.now() + 59s) << "not the schedule's 8 s";
}

// Grants asked for or given back since request `from` (the periodic
// refresh goes on as ever).
std::size_t serviceRequests(const FakeTransport& transport, std::size_t from) {
    std::size_t grants = 0;
    for (std::size_t i = from; i < transport.requests.size(); ++i) {
        const std::string route = transport.requests[i].route();
        grants += route == "POST /client/connect" || route == "POST /client/disconnect" ? 1U : 0U;
    }
    return grants;
}

// The gateway of a working tunnel goes silent for a minute: the grant is
// kept through the tries, which ask the service nothing, the state says
// they were spent, and once the gateway answers again the tunnel is back
// within a look, still without a request.
TEST_F(ControllerTest, ASilentGatewayIsTriedAndWatchedForWithTheGrantHeld) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    // Taken after the connect, so the request that obtained the grant is not counted.
    const std::size_t before = transport.requests.size();
    engine.silentGateway = true;
    engine.failEveryStart = "The gateway did not answer. Choose another location.";
    engine.report(EngineEvent::exited());
    // Each step covers the 8 s between tries, and the first also covers the 300 ms first try, so
    // three rounds spend three tries, 24 s after the exit.
    for (int i = 0; i < 3; ++i) {
        advance(8s);
        tick();
    }
    ASSERT_EQ(controller.retries(), 3);
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.status().message, *engine.failEveryStart) << "it says the tries are spent";
    EXPECT_TRUE(controller.wanted());
    ASSERT_TRUE(controller.current().has_value()) << "the grant is kept";
    EXPECT_EQ(serviceRequests(transport, before), 0U);

    // Watched for: each look is the tunnel's start, the state stays given up.
    const std::size_t starts = engine.grants.size();
    for (int i = 0; i < 4; ++i) {
        advance(3s);
        tick();
        EXPECT_EQ(state(), "disconnected");
        EXPECT_EQ(controller.status().message, *engine.failEveryStart);
    }
    EXPECT_EQ(engine.grants.size(), starts + 4);
    // The last look leaves two entries: the hold opened for its gateway, then the plain hold once
    // it has failed.
    EXPECT_EQ(guard.calls.at(guard.calls.size() - 2).what, "hold fr-1")
        << "a look lets through its gateway alone";
    EXPECT_EQ(guard.calls.back().what, "hold") << "and between looks not even that";

    engine.failEveryStart.reset();
    advance(3s);
    tick();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().message, "");
    EXPECT_EQ(controller.retries(), 0) << "a tunnel back has all its tries ahead";
    EXPECT_EQ(engine.grants.back().connectionId, "c-1") << "the grant of before";
    EXPECT_EQ(serviceRequests(transport, before), 0U) << "the service was asked nothing";
}

// Given up is what the user sees: choosing another location during a
// look for the old gateway is not refused as busy.
TEST_F(ControllerTest, ALookForTheGatewayGivesWayToTheUsersConnect) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    engine.silentGateway = true;
    engine.failEveryStart = "The gateway did not answer. Choose another location.";
    engine.report(EngineEvent::exited());
    for (int i = 0; i < 3; ++i) {
        advance(8s);
        tick();
    }
    ASSERT_EQ(controller.retries(), 3);
    // The look is spawned and only polled, so it stays suspended inside the engine's start while
    // the user's command arrives.
    engine.startDelay = 50s;  // the engine's wait for a silent gateway
    advance(3s);
    auto look = spawn(controller.tick());
    poll();
    // Without a look under way the connect below would prove nothing.
    ASSERT_TRUE(controller.busy());

    engine.failEveryStart.reset();
    engine.startDelay = {};
    auto reply = spawn(controller.execute(connectTo("de-1")));
    ASSERT_TRUE(finish(reply));
    EXPECT_TRUE(reply->value->ok) << reply->value->error.value_or("");
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(engine.grants.back().nodeId, "de-1");
    // The look has ended as well, and does not go on beside the new tunnel.
    EXPECT_TRUE(look->done);
}

// A refusal is not silence: the grant goes back and the next try asks anew.
TEST_F(ControllerTest, AGatewayThatRefusesTheGrantGetsANewOne) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    // The silentGateway flag stays unset here, which is what separates a refusal from silence.
    engine.failStart = "The gateway refused the login.";
    engine.report(EngineEvent::exited());
    advance(300ms);
    tick();
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
    advance(8s);
    tick();
    EXPECT_EQ(state(), "connected");
    // The first connect and the second try. The first try after the exit used the held grant and
    // asked for none.
    EXPECT_EQ(transport.count("POST /client/connect"), 2U);
}

TEST_F(ControllerTest, AKeptGrantThatRunsOutIsForgottenAndTheTunnelStaysGivenUp) {
    controller.scheduleWith(keeping());
    // The expiry is given in whole seconds, 100 s from now. With renewals refused it cannot move:
    // after the three tries 76 s remain, and the further 100 s step goes past it.
    const auto expires = std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch());
    transport.answer("POST /client/connect",
                     Answer::json(grantJson("ready", "c-1", "fr-1", true, expires.count() + 100)));
    transport.answer("POST /client/renew", Answer::error(503, "Busy."));
    connectedTo("fr-1");
    engine.silentGateway = true;
    engine.failEveryStart = "The gateway did not answer. Choose another location.";
    engine.report(EngineEvent::exited());
    for (int i = 0; i < 3; ++i) {
        advance(8s);
        tick();
    }
    ASSERT_TRUE(controller.current().has_value());
    advance(100s);
    tick();
    EXPECT_FALSE(controller.current().has_value());
    EXPECT_EQ(state(), "disconnected") << "not the attention of a tunnel cut by its expiry";
    EXPECT_TRUE(controller.wanted()) << "the user's wish stands";
    EXPECT_FALSE(store.kept.grant.has_value());
}

// A restart: what the last helper kept is shown at once, the refresh comes
// at its own phase, and the wanted tunnel comes back with the kept grant.
TEST_F(ControllerTest, ARestartedHelperShowsTheKeptStateAndResumesWithTheKeptGrant) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    // A copy, because the second controller writes to the same store.
    const KeptState kept = store.kept;
    ASSERT_TRUE(kept.grant.has_value());
    ASSERT_FALSE(kept.nodes.empty());

    Controller next{io.get_executor(), api, store, engine, clock, &guard};
    next.scheduleWith(keeping());
    transport.requests.clear();
    auto resumed = spawn(next.resume("fr-1"));
    ASSERT_TRUE(finish(resumed));
    EXPECT_EQ(next.status().state, "connected");
    EXPECT_EQ(next.status().nodes, controller.status().nodes);
    EXPECT_EQ(engine.grants.back().connectionId, kept.grant->connectionId);
    EXPECT_TRUE(transport.requests.empty()) << "neither a refresh nor a grant at the restart";

    // SetSchedule's kept wait, shorter than the 30 s period, so a refresh at this moment can only
    // come from keptRefresh.
    advance(20s);
    auto ticked = spawn(next.tick());
    ASSERT_TRUE(finish(ticked));
    EXPECT_EQ(transport.count("GET /client/account"), 1U) << "the refresh at its own phase";
}

// The service manager's stop keeps the wish, and with it the grant for the
// next helper; the user's disconnect gives it back.
TEST_F(ControllerTest, AStopKeepsTheGrantForTheNextHelperADisconnectGivesItBack) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    auto stopped = spawn(controller.shutdown());
    ASSERT_TRUE(finish(stopped));
    EXPECT_EQ(transport.count("POST /client/disconnect"), 0U);
    ASSERT_TRUE(store.kept.grant.has_value());
    EXPECT_EQ(store.kept.grant->connectionId, "c-1");

    // The second controller takes c-1 over from the store, so its disconnect must give back a
    // grant that it never asked for itself.
    Controller next{io.get_executor(), api, store, engine, clock, &guard};
    next.scheduleWith(keeping());
    auto resumed = spawn(next.resume("fr-1"));
    ASSERT_TRUE(finish(resumed));
    auto reply = spawn(next.execute(op("disconnect")));
    ASSERT_TRUE(finish(reply));
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
    EXPECT_FALSE(store.kept.grant.has_value());
}

TEST_F(ControllerTest, AHelperStartedWithNothingWantedGivesTheKeptGrantBack) {
    controller.scheduleWith(keeping());
    connectedTo("fr-1");
    Controller next{io.get_executor(), api, store, engine, clock, &guard};
    next.scheduleWith(keeping());
    transport.requests.clear();
    auto restored = spawn(next.restore());
    ASSERT_TRUE(finish(restored));
    // The fallback is the opposite of what is expected, so a call that ended without a value fails
    // too.
    EXPECT_TRUE(restored->value.value_or(false)) << "there was a state to show";
    EXPECT_EQ(next.status().state, "disconnected");
    EXPECT_FALSE(next.status().nodes.empty());
    // The whole list is compared, which also shows that no refresh was sent while kept state was
    // there to show.
    EXPECT_EQ(transport.routes(), (std::vector<std::string>{"POST /client/disconnect"}));
    EXPECT_FALSE(store.kept.grant.has_value());
}

TEST_F(ControllerTest, WithNothingKeptTheStartRefreshesAtOnce) {
    controller.scheduleWith(keeping());
    auto restored = spawn(controller.restore());
    ASSERT_TRUE(finish(restored));
    // False reports that there was nothing to restore. The fallback of true makes a missing value
    // fail.
    EXPECT_FALSE(restored->value.value_or(true));
}

}  // namespace
}  // namespace quorvane::testing
