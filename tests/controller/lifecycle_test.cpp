// The connection attempt and the events of the tunnel it starts.

#include <gmock/gmock.h>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;

// Takes a connect from the command to a running tunnel, then checks what engine events, cancels
// and stops do to the snapshot. The transport supplies the account, the locations and the grant,
// and the engine logs each stop and start. A test runs a command to its reply, or spawns it when
// something must happen midway. Engine events go to the latest tunnel unless an index names an
// earlier one, and a poll follows before the result is read. Tables of cases cover the failed
// attempts and the stops made by the controller itself.
TEST_F(ControllerTest, ConnectBringsTheTunnelUpAndRemembersTheNode) {
    const Reply reply = connectedTo("de-1");

    EXPECT_EQ(reply.snapshot.state, "connected");
    EXPECT_EQ(reply.snapshot.connectedAt, clock.now());
    EXPECT_EQ(reply.snapshot.selectedNodeId, "de-1");
    EXPECT_EQ(reply.snapshot.preferences.lastNodeId, "de-1");
    EXPECT_EQ(store.identity.preferences.lastNodeId, "de-1");
    // The order matters: the plan and the node are checked before a grant is requested, so a
    // refusal at either step leaves nothing to give back.
    EXPECT_THAT(transport.routes(), ElementsAre("GET /client/account", "GET /client/locations",
                                                "POST /client/connect"));
    // A stop comes before the start even when no tunnel was running, so first connects and
    // switches take the same path.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1"}));
    EXPECT_TRUE(controller.wanted());
    EXPECT_EQ(controller.retries(), 0);
    // Tests of the renewal rely on this minute and move the clock by 61 seconds to get past it.
    EXPECT_EQ(controller.renewAt(), clock.now() + 60s);
    ASSERT_TRUE(controller.current());
    EXPECT_EQ(controller.current()->connectionId, "c-1");
    EXPECT_FALSE(controller.busy());
}

TEST_F(ControllerTest, ConnectedComesFromTheEngineEventWhicheverSideOfStartItArrives) {
    // Separates the return of the engine's start from its connected event, which otherwise arrive
    // as one step.
    engine.connectOnStart = false;
    const Reply reply = run(connectTo("de-1"));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.state, "connecting") << "start returning is not the event";
    // The wish for a tunnel is recorded before the tunnel is up, so it cannot be read as a sign of
    // being connected.
    EXPECT_TRUE(controller.wanted());

    engine.report(EngineEvent::connected());
    poll();
    EXPECT_EQ(state(), "connected");
}

TEST_F(ControllerTest, ConnectWithAnEmptyNodeChangesNothing) {
    connectedTo("de-1");
    // The whole snapshot is kept and compared, so a change in any of its fields would fail the
    // test, not just one in the state.
    const Snapshot before = controller.status();
    engine.calls.clear();
    transport.requests.clear();

    const Reply reply = run(connectTo(""));

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Choose a location first.");
    EXPECT_EQ(reply.snapshot, before);
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_TRUE(controller.wanted());
}

// The refused command leaves the running tunnel alone, so what that tunnel
// reports afterwards must still reach the snapshot and the maintenance.
TEST_F(ControllerTest, ConnectWithAnEmptyNodeKeepsFollowingTheRunningTunnel) {
    connectedTo("de-1");
    ASSERT_EQ(run(connectTo("")).error, "Choose a location first.");

    // Both events are reported before one poll, so they must also be handled in the order they
    // were sent. The counters then keep 5 and 6 after the exit.
    engine.report(EngineEvent::traffic(5, 6));
    engine.report(EngineEvent::exited());
    poll();

    EXPECT_EQ(controller.status().download, 5);
    EXPECT_EQ(controller.status().upload, 6);
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.retryAt(), clock.now()) << "the first try is due at once";
    // The clock was not moved, so this tick reconnects just because the retry is due at the time
    // of the exit itself.
    tick();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1", "stop", "start de-1"}))
        << "the exit is followed by a reconnection";
}

TEST_F(ControllerTest, SwitchingNodesReplacesTheTunnelAndIgnoresTheOldOnesEvents) {
    connectedTo("de-1");
    engine.report(EngineEvent::traffic(500, 200));
    poll();
    EXPECT_EQ(controller.status().download, 500);
    // Delays the first request of the switch by a second. Without it the command could run to its
    // end inside spawn, and the "switching" state below would never be seen.
    transport.queue("GET /client/account", Answer::json(accountJson()).after(1s));

    auto next = spawn(controller.execute(connectTo("fr-1")));
    EXPECT_EQ(state(), "switching");
    ASSERT_TRUE(finish(next));
    EXPECT_TRUE(next->value->ok);

    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1", "stop", "start fr-1"}));
    // The old grant c-1 is given back to the service, and the new tunnel runs on a grant of its
    // own, c-2.
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
    EXPECT_EQ(controller.current()->connectionId, "c-2");
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().download, 0) << "counters start again for the new tunnel";

    for (EngineEvent old :
         {EngineEvent::traffic(900, 900), EngineEvent::reconnecting(), EngineEvent::exited()}) {
        // Index 0 is the callback of the first start, to de-1. The controller is connected at this
        // point and would accept the same events from its current tunnel, so it has to tell the
        // tunnels apart and cannot go by its state.
        engine.report(old, 0);
    }
    poll();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().download, 0);
    EXPECT_TRUE(controller.status().connectedAt);
}

// The request asks for IPv4 only if the preference says so or the node does not clearly offer
// IPv6. A node with true and no preference gives false; with the preference set, the same node
// gives true.
struct Ipv4Case {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
    // dumping its bytes.
    friend void PrintTo(const Ipv4Case& c, std::ostream* os) { *os << c.name; }
    // Three values matter: true, false and no value, and the last one counts like false.
    std::optional<bool> nodeIpv6;
    bool preference;
    bool requested;
};

// Joins the fixture with the cases, so that each one starts from a fresh store and transport.
class Ipv4OnlyRule : public ControllerTest, public ::testing::WithParamInterface<Ipv4Case> {};

TEST_P(Ipv4OnlyRule, FollowsTheNodeAndThePreference) {
    const Ipv4Case& c = GetParam();
    store.identity.preferences.ipv4Only = c.preference;
    // The list is replaced by a single node, so the IPv6 value under test is the one the
    // controller must use for n-1.
    transport.answer(
        "GET /client/locations",
        Answer::json(Json{{"locations", Json::array({nodeJson("n-1", true, true, c.nodeIpv6)})}}));
    const Reply reply = run(connectTo("n-1"));
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    const Json& body = transport.last("POST /client/connect")->body;
    EXPECT_EQ(body["nodeId"], "n-1");
    EXPECT_EQ(body["ipv4Only"], c.requested);
}

INSTANTIATE_TEST_SUITE_P(Nodes, Ipv4OnlyRule,
                         ::testing::Values(Ipv4Case{"NoIpv6Field", std::nullopt, false, true},
                                           Ipv4Case{"Ipv6False", false, false, true},
                                           Ipv4Case{"Ipv6True", true, false, false},
                                           Ipv4Case{"Ipv6TrueButPreferred", true, true, true},
                                           Ipv4Case{"NoIpv6FieldPreferred", std::nullopt, true,
                                                    true}),
                         CaseName{});

// One step at which an attempt can fail, with the reply it must give. `arrange` runs before the
// connect, so it may change the service, the engine or the store but finds no tunnel yet.
struct AttemptFailure {
    const char* name;
    friend void PrintTo(const AttemptFailure& c, std::ostream* os) { *os << c.name; }
    std::function<void(ControllerTest&)> arrange;
    const char* node;
    const char* error;
    // The code is the HTTP status as text, and has no value when the failure did not come with
    // one, as with an unknown node or an engine that cannot start.
    std::optional<std::string> code;
    // "disconnected" for a failure that a new try may get past, "attention" where the plan itself
    // stands in the way.
    const char* finalState;
    // Tells whether the attempt got as far as the engine's start. A start that fails still counts,
    // because the engine logs the call.
    bool engineStarted;
};

class FailedAttempt : public ControllerTest,
                      public ::testing::WithParamInterface<AttemptFailure> {};

// Every failure after the attempt began leaves the tunnel down, the grant
// given back and `wanted` false.
TEST_P(FailedAttempt, EndsDisconnectedWithTheTunnelDown) {
    const AttemptFailure& c = GetParam();
    c.arrange(*this);

    const Reply reply = run(connectTo(c.node));

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.snapshot.state, c.finalState);
    EXPECT_FALSE(reply.snapshot.connectedAt);
    EXPECT_FALSE(controller.wanted());
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(engine.running());
    // The last engine call must be a stop in every case, including those that never reached a
    // start.
    EXPECT_EQ(engine.calls.back(), "stop");
    // The sum is compared with exactly 0 or 1, so a second start within the same attempt would
    // fail the case too.
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1") +
                  std::count(engine.calls.begin(), engine.calls.end(), "start xx-0"),
              c.engineStarted ? 1 : 0);
    // The node is remembered just after a successful start, so no failed attempt may leave one
    // behind, not even the case where the save itself fails.
    EXPECT_FALSE(store.identity.preferences.lastNodeId);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedAttempt,
    ::testing::Values(
        AttemptFailure{"InactivePlan",
                       [](ControllerTest& world) {
                           // The account request itself succeeds here. The reply still carries
                           // "403", so the code is set by the controller's side when it finds the
                           // plan inactive.
                           world.transport.answer("GET /client/account",
                                                  Answer::json(accountJson(false)));
                       },
                       "de-1", "An active plan is required.", "403", "attention", false},
        AttemptFailure{"UnknownNode", [](ControllerTest&) {}, "zz-9",
                       "This location is temporarily unavailable. Choose another location.",
                       std::nullopt, "disconnected", false},
        AttemptFailure{"NodeWithoutAddress", [](ControllerTest&) {}, "us-1",
                       "This location is temporarily unavailable. Choose another location.",
                       std::nullopt, "disconnected", false},
        AttemptFailure{"UnavailableNode", [](ControllerTest&) {}, "xx-0",
                       "This location is temporarily unavailable. Choose another location.",
                       std::nullopt, "disconnected", false},
        AttemptFailure{"ReadyWithoutCredential",
                       [](ControllerTest& world) {
                           // The last argument leaves the credential out, while the state and the
                           // id are good. "ready" alone is therefore not enough to start a tunnel.
                           world.transport.answer(
                               "POST /client/connect",
                               Answer::json(grantJson("ready", "c-1", "de-1", false)));
                       },
                       "de-1", "The gateway is not ready.", std::nullopt, "disconnected", false},
        AttemptFailure{"ReadyWithoutId",
                       [](ControllerTest& world) {
                           world.transport.answer("POST /client/connect",
                                                  Answer::json(grantJson("ready", "")));
                       },
                       "de-1", "The gateway is not ready.", std::nullopt, "disconnected", false},
        AttemptFailure{"NotReady",
                       [](ControllerTest& world) {
                           // Unlike "switching", this state is not waited for, so the attempt
                           // fails at once without polling.
                           world.transport.answer("POST /client/connect",
                                                  Answer::json(grantJson("pending", "c-1")));
                       },
                       "de-1", "The gateway is not ready.", std::nullopt, "disconnected", false},
        AttemptFailure{
            "ReplacedWhileReleasing",
            [](ControllerTest& world) {
                auto& service = world.transport;
                // The grant c-1 is still waiting for the old connection, and so is the first poll.
                // The second poll says "ready" but names c-7, so the id is compared before the
                // state can be used.
                service.answer("POST /client/connect", Answer::json(grantJson("switching", "c-1")));
                service.queue("GET /client/connection",
                              Answer::json(grantJson("switching", "c-1")));
                service.queue("GET /client/connection", Answer::json(grantJson("ready", "c-7")));
            },
            "de-1", "This connection was replaced.", std::nullopt, "disconnected", false},
        AttemptFailure{"EngineCannotStart",
                       [](ControllerTest& world) {
                           // The start is logged before it fails, which is why this case expects a
                           // start although no tunnel came up.
                           world.engine.failStart = "The tunnel could not be started.";
                       },
                       "de-1", "The tunnel could not be started.", std::nullopt, "disconnected",
                       true},
        AttemptFailure{"NodeCannotBeRemembered",
                       [](ControllerTest& world) {
                           // The save comes after the tunnel is up, so this failure has a running
                           // engine to stop as well as a grant to return.
                           world.store.failSave = "The settings could not be saved.";
                       },
                       "de-1", "The settings could not be saved.", std::nullopt, "disconnected",
                       true},
        AttemptFailure{"ServiceUnreachable",
                       [](ControllerTest& world) {
                           world.transport.answer("POST /client/connect", Answer::unreachable());
                       },
                       "de-1", "Check your internet connection and try again.", std::nullopt,
                       "disconnected", false},
        AttemptFailure{"ServiceRefuses",
                       [](ControllerTest& world) {
                           // The sentence of the service and its status both reach the user's
                           // reply unchanged, the status as the code.
                           world.transport.answer("POST /client/connect",
                                                  Answer::error(429, "Slow down."));
                       },
                       "de-1", "Slow down.", "429", "disconnected", false}),
    CaseName{});

TEST_F(ControllerTest, AFailedSaveAfterTheTunnelCameUpStopsItAgain) {
    store.failSave = "The settings could not be saved.";
    const Reply reply = run(connectTo("de-1"));
    EXPECT_FALSE(reply.ok);
    // The first stop belongs to the connect itself and the last one takes down the tunnel after
    // the failed save.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1", "stop"}));
    // Stops the test if no such request was made, because the next line reads through the pointer.
    ASSERT_NE(transport.last("POST /client/disconnect"), nullptr);
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
    EXPECT_EQ(reply.snapshot.state, "disconnected");
}

TEST_F(ControllerTest, AGrantStuckSwitchingIsPolledEveryHalfSecondAndFailsAfter45Seconds) {
    transport.answer("POST /client/connect", Answer::json(grantJson("switching", "c-1")));
    transport.answer("GET /client/connection", Answer::json(grantJson("switching", "c-1")));
    const SystemTime started = clock.now();
    std::vector<Duration> pollTimes;
    // Notes the time of each poll on the test clock. The lambda holds references to locals, so the
    // connect has to end before the test returns, which the assertion on finish below checks.
    transport.respond("GET /client/connection", [&](const Request&) {
        pollTimes.push_back(clock.now() - started);
        return Answer::json(grantJson("switching", "c-1"));
    });

    auto connect = spawn(controller.execute(connectTo("de-1")));
    // One second short of the limit, which proves that the attempt is still waiting and has not
    // given up early.
    advance(44s);
    EXPECT_FALSE(connect->done);
    EXPECT_EQ(state(), "connecting");
    ASSERT_TRUE(finish(connect));

    // finish moves in steps of a second, so from 44 it stops at 45 and would not see a limit a
    // fraction earlier. The poll times below close that gap.
    EXPECT_EQ(clock.now() - started, 45s);
    EXPECT_EQ(connect->value->error, "The old connection did not release in time. Try again.");
    EXPECT_EQ(connect->value->snapshot.state, "disconnected");
    // 45 seconds divided by half a second gives 90 polls, so one is still made at the limit
    // itself.
    ASSERT_EQ(pollTimes.size(), 90U);
    for (std::size_t i = 0; i < pollTimes.size(); ++i) {
        // The first poll comes after the first wait, not at once: index 0 gives 500 ms and index
        // 89 gives 45,000 ms. The times are exact because advance stops at each deadline on its
        // way.
        EXPECT_EQ(pollTimes[i], std::chrono::milliseconds{500 * (i + 1)});
    }
    EXPECT_TRUE(engine.calls.back() == "stop");
    EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-1");
}

TEST_F(ControllerTest, AGrantThatFinishesReleasingIsUsed) {
    transport.answer("POST /client/connect", Answer::json(grantJson("switching", "c-1")));
    // Queued answers are used in order, so the first poll keeps the attempt waiting and the second
    // lets it go on, which makes the two requests counted below.
    transport.queue("GET /client/connection", Answer::json(grantJson("switching", "c-1")));
    transport.queue("GET /client/connection", Answer::json(grantJson("ready", "c-1")));

    const Reply reply = run(connectTo("de-1"));

    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    EXPECT_EQ(transport.count("GET /client/connection"), 2U);
    // One start was made, after the wait, and the entry read next exists.
    ASSERT_EQ(engine.grants.size(), 1U);
    EXPECT_EQ(engine.grants[0].state, "ready");
    EXPECT_EQ(engine.grants[0].credential, "secret") << "only the state is taken from a poll";
}

TEST_F(ControllerTest, EventsUpdateTheSnapshot) {
    connectedTo("de-1");
    struct Step {
        EngineEvent event;
        const char* state;
        std::int64_t download;
        std::int64_t upload;
    };
    // The rows build on one another and cannot be reordered. Traffic carries totals, so 300 after
    // 100 shows 300 and not 400, and the events without counters leave the last totals in place,
    // even the exit.
    const Step steps[] = {
        {EngineEvent::traffic(100, 50), "connected", 100, 50},
        {EngineEvent::traffic(300, 80), "connected", 300, 80},
        {EngineEvent::reconnecting(), "reconnecting", 300, 80},
        {EngineEvent::connected(), "connected", 300, 80},
        {EngineEvent::exited(), "disconnected", 300, 80},
    };
    for (const Step& step : steps) {
        engine.report(step.event);
        poll();
        EXPECT_EQ(state(), step.state);
        EXPECT_EQ(controller.status().download, step.download);
        EXPECT_EQ(controller.status().upload, step.upload);
    }
    // The connection time goes with the tunnel, but the wish, the grant and the due retry stay,
    // and a later tick works from these.
    EXPECT_FALSE(controller.status().connectedAt);
    EXPECT_TRUE(controller.wanted());
    EXPECT_TRUE(controller.current()) << "the grant is kept for the reconnection";
    EXPECT_EQ(controller.retryAt(), clock.now());
}

TEST_F(ControllerTest, EventsDuringACancelAreIgnored) {
    connectedTo("de-1");
    // Keeps the cancel inside the engine's stop for a second, so that the traffic event arrives
    // while it is still under way.
    engine.stopDelay = 1s;
    auto cancel = spawn(controller.execute(op("cancel")));
    EXPECT_EQ(state(), "disconnecting");
    engine.report(EngineEvent::traffic(7, 7));
    poll();
    EXPECT_EQ(controller.status().download, 0);
    ASSERT_TRUE(finish(cancel));
}

TEST_F(ControllerTest, ATrafficEventAfterTheCancelStartedIsIgnored) {
    engine.connectOnStart = false;
    // Holds the connect inside the engine's start, so the cancel meets an attempt that is not
    // finished.
    engine.startDelay = 5s;
    auto connect = spawn(controller.execute(connectTo("de-1")));
    // The engine already has its callback while the start is still pending, so events can arrive
    // before the start returns. The reports below depend on it.
    ASSERT_EQ(engine.callbacks.size(), 1U);
    auto cancel = spawn(controller.execute(op("cancel")));
    engine.report(EngineEvent::traffic(10, 10));
    // A connected event is the one most likely to undo a cancel, since it would normally turn the
    // pending attempt into a running tunnel.
    engine.report(EngineEvent::connected());
    poll();
    ASSERT_TRUE(finish(cancel));
    // Read without a wait of its own, because the cancel must not end before the connect it
    // cancels has given its reply.
    EXPECT_EQ(connect->value->code, "CANCELLED");
    EXPECT_EQ(controller.status().download, 0);
    EXPECT_EQ(state(), "disconnected");
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Events already on their way when the controller stopped the tunnel itself
// must not bring back a state the stop replaced.
struct LateEventCase {
    const char* name;
    // Receives the fixture with de-1 connected and has to make the controller end the tunnel by
    // itself, without any event from the engine.
    std::function<void(ControllerTest&)> stop;
    // The state that the stop must leave, checked before the late events are sent and again as
    // part of the snapshot after them.
    const char* state;
    friend void PrintTo(const LateEventCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the fixture with the cases, so that each way of stopping starts from its own fresh
// connection.
class LateEvents : public ControllerTest, public ::testing::WithParamInterface<LateEventCase> {};

TEST_P(LateEvents, OfAStoppedTunnelChangeNothing) {
    const LateEventCase& c = GetParam();
    connectedTo("de-1");
    c.stop(*this);
    // If the stop itself went wrong, the comparison below would prove nothing, so the test ends
    // here.
    ASSERT_EQ(state(), c.state);
    const Snapshot stopped = controller.status();

    // The events come from the latest tunnel, so its callback is the right one and just the stop
    // can rule them out. Where the state is already "disconnected", a late exit would not show
    // there, but the 900s of traffic would show in the compared snapshot.
    for (EngineEvent late : {EngineEvent::traffic(900, 900), EngineEvent::connected(),
                             EngineEvent::reconnecting(), EngineEvent::exited()}) {
        engine.report(late);
    }
    poll();
    EXPECT_EQ(controller.status(), stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LateEvents,
    ::testing::Values(LateEventCase{"Deactivated",
                                    [](ControllerTest& world) { world.run(op("deactivate")); },
                                    "unactivated"},
                      LateEventCase{"SignInRevoked",
                                    [](ControllerTest& world) {
                                        world.transport.answer("GET /client/account",
                                                               Answer::error(401, "Revoked."));
                                        // The refresh command asks for the account without moving
                                        // the clock, so no renewal or other timer takes part in
                                        // the stop.
                                        world.run(op("refresh"));
                                    },
                                    "unactivated"},
                      LateEventCase{"PlanEnded",
                                    [](ControllerTest& world) {
                                        world.transport.answer("GET /client/account",
                                                               Answer::json(accountJson(false)));
                                        world.run(op("refresh"));
                                    },
                                    "attention"},
                      LateEventCase{"GrantLost",
                                    [](ControllerTest& world) {
                                        world.transport.answer("POST /client/renew",
                                                               Answer::error(409, "Gone."));
                                        // Passes the renewal time of 60 seconds, so the tick sends
                                        // the renewal and learns that the grant is gone.
                                        world.advance(61s);
                                        world.tick();
                                    },
                                    "disconnected"}),
    CaseName{});

}  // namespace
}  // namespace quorvane::testing
