// Commands: status, the refusal while busy, cancel, stopping the tunnel,
// refresh, activate, rename, preferences and deactivate.

#include <gmock/gmock.h>

#include "core/messages/app_message.hpp"
#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;

// The fixture's store already holds an activation, since a plain refresh in the next test reaches
// "disconnected". The controller still reports "unactivated" here because it reads and sends
// nothing by being constructed; both recorders must be empty to prove it.
TEST_F(ControllerTest, StartsUnactivatedAndDoesNoIOUntilTheFirstCommand) {
    EXPECT_EQ(state(), "unactivated");
    EXPECT_EQ(controller.status(), Snapshot{});
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ControllerTest, RefreshFillsTheSnapshotWithAddressedNodesInServiceOrder) {
    // The stored lastNodeId is the sole source of the selection expected below, so "fr-1" must
    // come back as selectedNodeId although it is not first in the list.
    store.identity.preferences.lastNodeId = "fr-1";
    const Reply reply = run(op("refresh"));

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.state, "disconnected");
    EXPECT_TRUE(reply.snapshot.active);
    ASSERT_TRUE(reply.snapshot.device);
    EXPECT_EQ(reply.snapshot.device->name, "Work laptop");
    std::vector<std::string> ids;
    for (const auto& node : reply.snapshot.nodes) {
        ids.push_back(node.id);
    }
    // ElementsAre compares position by position, so sorting the nodes by id or name would be
    // caught as well as a missing or extra one.
    EXPECT_THAT(ids, ElementsAre("de-1", "fr-1", "xx-0"));
    EXPECT_EQ(reply.snapshot.selectedNodeId, "fr-1");
    // The next refresh is counted from the moment this one finished, on the fake clock. The
    // unactivated case further down leaves this time at its minimum instead.
    EXPECT_EQ(controller.refreshAt(), clock.now() + 30s);
}

// A failed account answer abandons the locations request beside it: the
// refresh answers at once with the account's failure, whether the locations
// answer is still far off or already on its way back through the API
// client's strand when the cancel gets there.
TEST_F(ControllerTest, AFailedAccountAbandonsTheLocationsRequest) {
    struct Case {
        const char* name;
        Duration locations;  // when its answer is due; the account fails at 1 s
    };
    // In the second case both answers are due at 1 s, so the cancel caused by the account failure
    // meets a locations answer that is already due. In the first, 14 s of waiting are still left
    // to abandon.
    const Case cases[] = {{"far off", 15s}, {"on its way back", 1s}};
    transport.answersByPost = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport.queue("GET /client/account", Answer::error(500, "Down.").after(1s));
        transport.queue("GET /client/locations",
                        Answer::json(Json{{"locations", Json::array()}}).after(c.locations));
        const SystemTime before = clock.now();

        const Reply reply = run(op("refresh"));

        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Down.");
        // Waiting for both answers would take 15 s in the "far off" case, so an elapsed time of
        // exactly 1 s shows that the refresh did not sit out the slower request.
        EXPECT_EQ(clock.now() - before, 1s);
        EXPECT_EQ(clock.sleepers(), 0U) << "the locations request has ended too";
    }
}

TEST_F(ControllerTest, RefreshOnAFreshInstallationAnswersUnactivatedWithTheStoredPreferences) {
    // Only a sign-in the service took back makes the computer "signed out";
    // an unfinished activation marks recovery on one that never was.
    struct Case {
        const char* name;
        bool needsRecovery;
        bool signedOut;
    };
    // The middle row keeps the two flags apart: needsRecovery is set but signedOut is not, and
    // reauthRequired must follow signedOut. Deriving it from needsRecovery would pass the other
    // two rows and fail this one.
    for (const Case& c :
         {Case{"never activated", false, false}, Case{"activation attempted", true, false},
          Case{"signed out", true, true}}) {
        SCOPED_TRACE(c.name);
        // Without tokens the refresh must answer from the store alone, which is why no request may
        // be recorded below. The preferences and the old device name are still read and shown.
        store.identity.tokens.reset();
        store.identity.preferences.ipv4Only = true;
        store.identity.lastDeviceName = "Old name";
        store.identity.needsRecovery = c.needsRecovery;
        store.identity.signedOut = c.signedOut;

        const Reply reply = run(op("refresh"));

        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.snapshot.state, "unactivated");
        EXPECT_TRUE(reply.snapshot.preferences.ipv4Only);
        EXPECT_EQ(reply.snapshot.suggestedDeviceName, "Old name");
        EXPECT_EQ(reply.snapshot.reauthRequired, c.signedOut);
        EXPECT_TRUE(transport.requests.empty());
        // An unactivated refresh sets no next refresh time; the field keeps its minimum value.
        EXPECT_EQ(controller.refreshAt(), SystemTime::min());
    }
}

TEST_F(ControllerTest, RefreshWhileConnectedKeepsConnected) {
    connectedTo("de-1");
    const Reply reply = run(op("refresh"));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.state, "connected");
    // The list covers the whole test: both entries come from the initial connect, which stops the
    // engine before starting it. The refresh must add nothing, or a running tunnel would be
    // interrupted each time the account is read.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start de-1"}));
}

TEST_F(ControllerTest, RefreshFindingThePlanInactiveStopsTheTunnelAndAsksForAttention) {
    connectedTo("de-1");
    // The refresh itself succeeds; it is the content of the answer, an inactive plan, that ends
    // the connection. Hence ok stays true below while the state becomes "attention".
    transport.answer("GET /client/account", Answer::json(accountJson(false)));

    const Reply reply = run(op("refresh"));

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.state, "attention");
    EXPECT_FALSE(reply.snapshot.active);
    // With wanted() and current() both cleared, neither the wish for a tunnel nor the grant
    // outlives the plan. The grant is also given back to the service, exactly once.
    EXPECT_FALSE(controller.wanted());
    EXPECT_FALSE(controller.current());
    EXPECT_EQ(engine.calls.back(), "stop");
    EXPECT_EQ(transport.count("POST /client/disconnect"), 1U);
}

// The plan reaches the app as the service last told it; an answer without
// one says so too, rather than keeping the old one.
TEST_F(ControllerTest, RefreshCarriesThePlanAndTheComplimentaryPeriod) {
    Json account = accountJson();
    account["plan"] = Json{{"status", "active"},
                           {"periodEnd", 1'800'000'000},
                           {"cancelAtEnd", false},
                           {"failedPayments", 0}};
    // The complimentary period arrives under "service", not under "plan", yet it ends up in the
    // same PlanSummary. Both timestamps are whole seconds since the epoch.
    account["service"] = Json{{"suspended", false}, {"complimentaryUntil", 1'700'000'000}};
    transport.answer("GET /client/account", Answer::json(account));

    const Reply reply = run(op("refresh"));

    ASSERT_TRUE(reply.snapshot.plan);
    EXPECT_EQ(reply.snapshot.plan->status, "active");
    EXPECT_EQ(reply.snapshot.plan->periodEnd, SystemTime{std::chrono::seconds{1'800'000'000}});
    EXPECT_FALSE(reply.snapshot.plan->cancelAtEnd);
    EXPECT_EQ(reply.snapshot.plan->complimentaryUntil,
              SystemTime{std::chrono::seconds{1'700'000'000}});

    // The comparison needs a summary that is present and equal to a default one. An empty optional
    // would fail it, and so would any field left over from the first answer.
    transport.answer("GET /client/account", Answer::json(accountJson()));
    EXPECT_EQ(run(op("refresh")).snapshot.plan, PlanSummary{});
}

TEST_F(ControllerTest, StatusDuringAConnectAnswersAtOnceWithTheAttemptState) {
    struct Case {
        bool grantHeld;
        const char* expected;
    };
    // The order of the rows matters: the first attempt must start without a grant to show
    // "connecting", and it ends connected. The second then starts from a connection to fr-1, so
    // the same command shows as "switching".
    for (const Case& c : {Case{false, "connecting"}, Case{true, "switching"}}) {
        SCOPED_TRACE(c.expected);
        if (c.grantHeld) {
            connectedTo("fr-1");
        }
        // The five-second delay holds the attempt at its account request, leaving time to ask for
        // the status while it is still running.
        transport.queue("GET /client/account", Answer::json(accountJson()).after(5s));
        auto connect = spawn(controller.execute(connectTo("de-1")));

        const Reply status = run(op("status"));
        EXPECT_TRUE(status.ok);
        EXPECT_EQ(status.snapshot.state, c.expected);
        EXPECT_FALSE(connect->done);

        ASSERT_TRUE(finish(connect));
        EXPECT_TRUE(connect->value->ok);
        EXPECT_EQ(state(), "connected");
    }
}

TEST_F(ControllerTest, CommandsDuringAConnectAreRefusedAsBusyAndChangeNothing) {
    transport.queue("GET /client/account", Answer::json(accountJson()).after(5s));
    auto connect = spawn(controller.execute(connectTo("de-1")));
    const Snapshot before = controller.status();

    // "bogus" gets the busy sentence too, as do "connect" without a location and "activate"
    // without a name. The busy check therefore comes before any validation; otherwise these would
    // answer with their own errors.
    for (const char* operation :
         {"refresh", "connect", "activate", "rename", "preferences", "deactivate", "bogus"}) {
        SCOPED_TRACE(operation);
        const Reply reply = run(op(operation));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Please finish or cancel the current operation.");
        EXPECT_FALSE(reply.code);
        EXPECT_EQ(reply.snapshot, before);
    }
    ASSERT_TRUE(finish(connect));
    EXPECT_TRUE(connect->value->ok);
    // Exactly one connect request in total shows that the refused "connect" was dropped, not
    // queued to run after the first.
    EXPECT_EQ(transport.count("POST /client/connect"), 1U);
}

// One waiting point of a connect at which the cancel arrives. gtest finds PrintTo through the type
// and prints the name instead of raw bytes. The initialisers below rely on the order of the
// fields.
struct CancelCase {
    const char* name;
    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
    bool deviceInTokens;
    bool duringRelease;  // else during the account request
    const char* cancelState;
};

// Joins the controller fixture with gtest's parameter interface, so that each TEST_P body has both
// the fixture's fakes and GetParam().
class CancelDuringConnect : public ControllerTest,
                            public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDuringConnect, AnswersSettledAndTheConnectCancelled) {
    const CancelCase& c = GetParam();
    // The fixture's own activation is wiped first, so that deviceInTokens alone decides whether
    // the controller knows a device before the account has answered.
    store.identity = Identity{};
    activateStore(c.deviceInTokens);
    if (c.duringRelease) {
        // The grant is issued as "switching" and the polls keep saying the same, so the attempt
        // cannot complete by itself and is still waiting for the release when the cancel comes.
        transport.queue("POST /client/connect", Answer::json(grantJson("switching", "c-9")));
        transport.answer("GET /client/connection", Answer::json(grantJson("switching", "c-9")));
    } else {
        // Twenty seconds is far beyond the 2 s at which the cancel is sent and the 10 s it is
        // given to finish, so the account answer cannot be what ends the attempt.
        transport.queue("GET /client/account", Answer::json(accountJson()).after(20s));
    }
    auto connect = spawn(controller.execute(connectTo("de-1")));
    advance(2s);
    ASSERT_FALSE(connect->done);
    EXPECT_EQ(state(), "connecting");

    engine.stopDelay = 1s;  // keeps the cancel in flight long enough to look
    auto cancel = spawn(controller.execute(op("cancel")));
    EXPECT_EQ(state(), "cancelling");
    ASSERT_TRUE(finish(cancel, 10s));
    ASSERT_TRUE(connect->done) << "the connect must end before the cancel answers";

    EXPECT_TRUE(cancel->value->ok);
    EXPECT_EQ(cancel->value->snapshot.state, c.cancelState);
    // A cancelled connect is not a failure: it replies ok with the code CANCELLED and without an
    // error text, so a caller must look at the code to tell it from a connect that succeeded.
    EXPECT_TRUE(connect->value->ok);
    EXPECT_EQ(connect->value->code, "CANCELLED");
    EXPECT_FALSE(connect->value->error);
    EXPECT_FALSE(controller.busy());
    EXPECT_FALSE(controller.connecting());
    EXPECT_FALSE(controller.current());
    // What matters is that no start is the last thing the engine was told; a start after the stop
    // would leave a tunnel up behind a cancelled attempt.
    EXPECT_TRUE(engine.calls.empty() || engine.calls.back() == "stop");
    // Here the service had already issued c-9, so that very id has to be given back. In the
    // account cases no grant was requested yet.
    if (c.duringRelease) {
        ASSERT_NE(transport.last("POST /client/disconnect"), nullptr);
        EXPECT_EQ(transport.last("POST /client/disconnect")->body["connectionId"], "c-9");
    }
}

// The second row ends "unactivated" although it has tokens: neither the tokens nor the interrupted
// account request supplied a device. The other two know the device beforehand and settle as
// "disconnected".
INSTANTIATE_TEST_SUITE_P(
    Waits, CancelDuringConnect,
    ::testing::Values(CancelCase{"AccountWaitDeviceKnown", true, false, "disconnected"},
                      CancelCase{"AccountWaitNoDeviceYet", false, false, "unactivated"},
                      CancelCase{"ReleaseWait", true, true, "disconnected"}),
    CaseName{});

// A cancel that meets the answer it interrupts: the answer is already queued
// on the API client's strand when the cancel is emitted, in the same turn of
// the loop. The attempt still ends cancelled with the tunnel down and the
// grant (if it came) given back, and nothing touches what the finished
// request left behind (under ASan the cancel once read freed memory here).
struct AnswerRace {
    const char* name;
    friend void PrintTo(const AnswerRace& c, std::ostream* os) { *os << c.name; }
    const char* route;   // the request the cancel meets
    Duration sentAfter;  // when the attempt sends it
};

class CancelMeetingAnAnswer : public ControllerTest,
                              public ::testing::WithParamInterface<AnswerRace> {};

TEST_P(CancelMeetingAnAnswer, StillEndsTheAttemptCancelled) {
    const AnswerRace& c = GetParam();
    transport.answersByPost = true;
    // The route is a C string, and comparing two of those with == would compare addresses; the
    // std::string on one side makes it compare text.
    if (c.route == std::string{"GET /client/connection"}) {
        // The grant is still releasing until its first poll says it is ready.
        transport.queue("POST /client/connect", Answer::json(grantJson("switching", "c-1")));
    }
    transport.queue(c.route, Answer::json(grantJson("ready", "c-1")).after(20s));

    auto connect = spawn(controller.execute(connectTo("de-1")));
    // For the connect request this is 0 s, for the poll 500 ms, the pause before the first poll.
    // The assertion after it makes sure that the request really is in flight, so a changed pause
    // fails here and not in a confusing way further down.
    advance(c.sentAfter);
    ASSERT_EQ(transport.count(c.route), 1U);
    // Stops one millisecond short of the answer. For the poll that is 20.499 s after the connect
    // began, with the answer due at 20.5 s.
    advance(20s - 1ms);
    ASSERT_FALSE(connect->done);
    clock.advance(1ms);  // the answer is due; nothing of it has run yet
    // The cancel has to be spawned before the loop is run again. Polling first would deliver the
    // answer, and the attempt could move on before the cancel reached it.
    auto cancel = spawn(controller.execute(op("cancel")));
    ASSERT_TRUE(finish(cancel, 10s));
    ASSERT_TRUE(connect->done);

    EXPECT_TRUE(cancel->value->ok);
    EXPECT_EQ(cancel->value->snapshot.state, "disconnected");
    EXPECT_TRUE(connect->value->ok);
    EXPECT_EQ(connect->value->code, "CANCELLED");
    EXPECT_FALSE(controller.busy());
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(engine.running());
    // Exactly one give-back is expected for both routes. With the connect request, the grant is in
    // the very answer the cancel interrupts, so that answer may not simply be thrown away: the
    // service would go on holding the grant.
    EXPECT_EQ(transport.count("POST /client/disconnect"), 1U) << "the grant that came goes back";
    EXPECT_EQ(clock.sleepers(), 0U);
}

// The connect request goes out without the clock moving, as the account answer before it has no
// delay. The poll goes out after the first pause of 500 ms.
INSTANTIATE_TEST_SUITE_P(Requests, CancelMeetingAnAnswer,
                         ::testing::Values(AnswerRace{"ConnectRequest", "POST /client/connect", 0s},
                                           AnswerRace{"ReleasePoll", "GET /client/connection",
                                                      500ms}),
                         CaseName{});

// The give-back of a grant is answered just before its three-second limit,
// and the clock reaches both at once: the limit's wake runs before the
// strand has handed the answer on, so the `||` cancels a request whose
// answer is already due. The stop still ends at the limit and settles.
TEST_F(ControllerTest, AGiveBackAnsweredAsItsLimitEndsStillSettles) {
    connectedTo("de-1");
    transport.answersByPost = true;
    // The answer is due at 2.999 s and the limit ends at 3 s, close enough for a single jump of
    // the clock to pass both.
    transport.queue("POST /client/disconnect", Answer::json(Json::object()).after(3s - 1ms));
    const SystemTime before = clock.now();
    auto disconnect = spawn(controller.execute(op("disconnect")));
    ASSERT_EQ(transport.count("POST /client/disconnect"), 1U);

    // One jump of 3 s makes both waits due before either has run. Moving the clock in smaller
    // steps would let the answer win at 2.999 s, and the race would not be tested.
    clock.advance(3s);
    poll();

    ASSERT_TRUE(disconnect->done);
    EXPECT_TRUE(disconnect->value->ok);
    EXPECT_EQ(disconnect->value->snapshot.state, "disconnected");
    EXPECT_EQ(clock.now() - before, 3s);
    EXPECT_FALSE(controller.current());
    EXPECT_EQ(clock.sleepers(), 0U);
}

TEST_F(ControllerTest, CancelDuringAReleasePauseEndsTheAttemptWithoutWaitingForThePause) {
    transport.queue("POST /client/connect", Answer::json(grantJson("switching", "c-9")));
    transport.answer("GET /client/connection", Answer::json(grantJson("switching", "c-9")));
    auto connect = spawn(controller.execute(connectTo("de-1")));
    advance(1200ms);  // inside the third pause
    // The pauses are 500 ms long, so at 1200 ms the polls of 500 ms and 1000 ms have been sent and
    // the next is due at 1500 ms. The count must stay as it is after the cancel.
    const std::size_t polls = transport.count("GET /client/connection");

    auto cancel = spawn(controller.execute(op("cancel")));
    // The clock has not moved since the cancel was spawned. Both commands being done at this point
    // means that the pause was cut short, not waited out for its remaining 300 ms.
    EXPECT_TRUE(connect->done);
    EXPECT_TRUE(cancel->done);
    EXPECT_EQ(connect->value->code, "CANCELLED");
    EXPECT_EQ(transport.count("GET /client/connection"), polls);
}

TEST_F(ControllerTest, ASecondCancelDuringTheFirstAnswersAtOnceAndChangesNothing) {
    connectedTo("de-1");
    // The slow give-back keeps the first cancel running for 2 s, which is the window for the
    // second one.
    transport.answer("POST /client/disconnect", Answer::json(Json::object()).after(2s));
    auto first = spawn(controller.execute(op("cancel")));
    ASSERT_FALSE(first->done);
    // With no connect under way, "cancel" shows as "disconnecting"; "cancelling" is the state seen
    // when it interrupts an attempt.
    EXPECT_EQ(state(), "disconnecting");
    const auto stopsBefore = engine.calls.size();

    // The second command is "disconnect" on purpose: it is taken as the same request as "cancel"
    // and, unlike the other commands, is not refused as busy. It reports the state in passing and
    // leaves the work to the first.
    auto second = spawn(controller.execute(op("disconnect")));
    ASSERT_TRUE(second->done);
    EXPECT_TRUE(second->value->ok);
    EXPECT_EQ(second->value->snapshot.state, "disconnecting");
    EXPECT_EQ(engine.calls.size(), stopsBefore);
    EXPECT_TRUE(controller.cancelling());

    ASSERT_TRUE(finish(first));
    EXPECT_EQ(first->value->snapshot.state, "disconnected");
    // Had the second command run its own stop, a second give-back could show up here once both
    // were finished.
    EXPECT_EQ(transport.count("POST /client/disconnect"), 1U);
    EXPECT_FALSE(controller.cancelling());
}

TEST_F(ControllerTest, CancelWithNothingRunningStillStopsTheEngineAndSettles) {
    struct Case {
        bool activated;
        const char* expected;
    };
    // Unactivated first: a refresh gives the snapshot a device for good.
    for (const Case& c : {Case{false, "unactivated"}, Case{true, "disconnected"}}) {
        SCOPED_TRACE(c.expected);
        if (c.activated) {
            run(op("refresh"));
        }
        // Each round expects exactly one stop, so calls from the round before have to go first.
        engine.calls.clear();
        const Reply reply = run(op("cancel"));
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.snapshot.state, c.expected);
        EXPECT_FALSE(reply.snapshot.connectedAt);
        EXPECT_EQ(reply.snapshot.message, "");
        // The engine is stopped even though the controller knows of no tunnel, while the service
        // hears nothing because there is no grant to give back.
        EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop"}));
        EXPECT_EQ(transport.count("POST /client/disconnect"), 0U);
    }
}

TEST_F(ControllerTest, StoppingTheTunnelGivesTheGrantBackWithinAboutThreeSeconds) {
    struct Case {
        const char* name;
        Answer disconnect;
        Duration expected;
    };
    // The time taken is that of the answer, capped at 3 s. An answer after 1 s ends the wait at 1
    // s, a failure at once ends it at 0 s, and one that would take 20 s is abandoned at 3 s.
    const Case cases[] = {
        {"service answers", Answer::json(Json::object()).after(1s), 1s},
        {"service fails at once", Answer::unreachable(), 0s},
        {"service unreachable", Answer::unreachable(20s), 3s},
        {"service refuses", Answer::error(500, "Down."), 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectedTo("de-1");
        transport.answer("POST /client/disconnect", c.disconnect);
        const SystemTime before = clock.now();
        // Connecting has recorded its own stop and start; clearing them leaves just the stop made
        // by the disconnect.
        engine.calls.clear();

        const Reply reply = run(op("disconnect"));

        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.snapshot.state, "disconnected");
        EXPECT_EQ(clock.now() - before, c.expected);
        EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop"}));
        // The grant is dropped locally whatever the service said, and the reply is ok in all four
        // cases: a service that is down must not keep the user from disconnecting.
        EXPECT_FALSE(controller.current());
        EXPECT_EQ(clock.sleepers(), 0U) << "the losing wait must have ended too";
    }
}

TEST_F(ControllerTest, StopTunnelStopsTheEngineBeforeTellingTheService) {
    connectedTo("de-1");
    // The engine needs 2 s to stop and the test looks after 1 s. By then the stop is recorded but
    // not finished, so a give-back sent alongside it would already show among the requests.
    engine.stopDelay = 2s;
    engine.calls.clear();
    const std::size_t before = transport.requests.size();
    auto cancel = spawn(controller.execute(op("cancel")));
    advance(1s);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(transport.requests.size(), before) << "no give-back while the engine stops";
    ASSERT_TRUE(finish(cancel));
    EXPECT_EQ(transport.requests.back().route(), "POST /client/disconnect");
}

TEST_F(ControllerTest, ActivateSignsInThenRefreshes) {
    // Activation is refused while tokens are stored, so the fixture's activation has to go first.
    store.identity = Identity{};
    transport.answer("POST /devices/activate", Answer::json(Json{{"access_token", "a"},
                                                                 {"refresh_token", "r"},
                                                                 {"expires_in", 3600},
                                                                 {"device", deviceJson("Desk")}}));
    // The refresh that follows the sign-in reads the account again, so its device must also be
    // called "Desk" for the name checked below to hold.
    transport.answer("GET /client/account", Answer::json(accountJson(true, "Desk")));

    Command command = op("activate");
    // Both inputs carry surrounding whitespace, as pasted text often does. " ABCD-1234\n" must be
    // sent as "ABCD-1234" and "  Desk " as "Desk".
    command.activationCode = " ABCD-1234\n";
    command.deviceName = "  Desk ";
    const Reply reply = run(command);

    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    EXPECT_EQ(reply.snapshot.state, "disconnected");
    EXPECT_EQ(reply.snapshot.device->name, "Desk");
    EXPECT_THAT(transport.routes(), ElementsAre("POST /devices/activate", "GET /client/account",
                                                "GET /client/locations"));
    EXPECT_EQ(transport.requests[0].body["name"], "Desk");
    EXPECT_EQ(transport.requests[0].body["activationCode"], "ABCD-1234");
}

TEST_F(ControllerTest, ActivateRefusalsReachTheReplyUnchanged) {
    struct Case {
        const char* name;
        std::optional<std::string> deviceName;
        bool alreadyActivated;
        const char* error;
    };
    // The last row has a valid name and code, so its refusal can come from the stored activation
    // alone. A name of nothing but whitespace is trimmed to empty and treated like a missing one.
    const Case cases[] = {
        {"no name", std::nullopt, false, "Enter a device name between 1 and 60 characters."},
        {"blank name", "   \n", false, "Enter a device name between 1 and 60 characters."},
        {"already activated", "Desk", true, "This Mac is already activated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.identity = Identity{};
        if (c.alreadyActivated) {
            activateStore();
        }
        Command command = op("activate");
        command.activationCode = "ABCD";
        command.deviceName = c.deviceName;
        const Reply reply = run(command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_FALSE(reply.code);
        // The refusals are decided before anything is sent, so an activation code is not used up
        // by a request that was bound to fail.
        EXPECT_EQ(transport.count("POST /devices/activate"), 0U);
    }
}

// The service's own wording for a wrong code: the reply names the code, and
// a computer that was never activated is not called signed out afterwards,
// however often it refreshes.
TEST_F(ControllerTest, AWrongCodeOnANeverActivatedComputerIsAWrongCodeNotASignOut) {
    store.identity = Identity{};
    transport.answer("POST /devices/activate",
                     Answer::error(400, "This activation code is invalid."));
    Command command = op("activate");
    command.activationCode = "QRV-WRONG";
    command.deviceName = "Desk";

    const Reply reply = run(command);

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "This activation code is invalid.");
    // The HTTP status travels as text in the code. Together with the sentence it selects the
    // message key checked on the next line.
    EXPECT_EQ(reply.code, "400");
    EXPECT_EQ(AppMessage::errorKey(reply.error, reply.code), "error.code");
    EXPECT_FALSE(reply.snapshot.reauthRequired);
    EXPECT_TRUE(store.identity.needsRecovery) << "the next attempt still replaces";

    const Reply refreshed = run(op("refresh"));
    EXPECT_EQ(refreshed.snapshot.state, "unactivated");
    EXPECT_FALSE(refreshed.snapshot.reauthRequired);
    // The name typed for the failed attempt was stored and is offered again, so the user does not
    // have to enter it a second time.
    EXPECT_EQ(refreshed.snapshot.suggestedDeviceName, "Desk");
}

// Signed out stays signed out across restarts and wrong codes, until an
// activation succeeds.
TEST_F(ControllerTest, ASignOutLastsUntilTheNextActivationSucceeds) {
    // This first refresh succeeds, which makes the 401 that follows a sign-in taken back and not
    // one that was missing from the start.
    run(op("refresh"));
    transport.answer("GET /client/account", Answer::error(401, "Token revoked."));
    EXPECT_EQ(run(op("refresh")).code, "REACTIVATE");
    // The mark is written to the stored identity and not just held in the controller; that is what
    // lets it last beyond a restart.
    EXPECT_TRUE(store.identity.signedOut);

    transport.answer("POST /devices/activate",
                     Answer::error(400, "This activation code is invalid."));
    Command command = op("activate");
    command.activationCode = "QRV-WRONG";
    command.deviceName = "Desk";
    EXPECT_EQ(run(command).code, "400");
    // The refused code answered 400 and left the mark alone. Clearing it when an attempt starts,
    // and not when one succeeds, would fail here.
    EXPECT_TRUE(run(op("refresh")).snapshot.reauthRequired);

    transport.answer("POST /devices/activate", Answer::json(Json{{"access_token", "a"},
                                                                 {"refresh_token", "r"},
                                                                 {"expires_in", 3600},
                                                                 {"device", deviceJson("Desk")}}));
    transport.answer("GET /client/account", Answer::json(accountJson(true, "Desk")));
    const Reply activated = run(command);
    EXPECT_TRUE(activated.ok) << activated.error.value_or("");
    EXPECT_FALSE(activated.snapshot.reauthRequired);
    EXPECT_FALSE(store.identity.signedOut);
}

TEST_F(ControllerTest, RenameTrimsAndChecksTheNameInUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::optional<std::string> deviceName;
        std::optional<std::string> sent;  // absent: refused
    };
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag, two code points
    std::string sixtyFlags;
    // Sixty flags are 60 visible characters but 120 code points and 480 bytes. Counting either of
    // the latter would refuse a name that is exactly at the limit.
    for (int i = 0; i < 60; ++i) {
        sixtyFlags += flag;
    }
    const Case cases[] = {
        {"spaces and line break", "  Desk \n", "Desk"},
        {"exactly 60", std::string(60, 'a'), std::string(60, 'a')},
        {"60 flags", sixtyFlags, sixtyFlags},
        {"61", std::string(61, 'a'), std::nullopt},
        {"only spaces", "   ", std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row so that a PATCH from an earlier accepted name cannot satisfy the
        // checks of a later one.
        transport.requests.clear();
        Command command = op("rename");
        command.deviceName = c.deviceName;
        const Reply reply = run(command);
        if (c.sent) {
            EXPECT_TRUE(reply.ok) << reply.error.value_or("");
            ASSERT_NE(transport.last("PATCH /client/device"), nullptr);
            EXPECT_EQ(transport.last("PATCH /client/device")->body["name"], *c.sent);
            // An accepted rename is followed by a refresh, whose locations request is the last one
            // sent.
            EXPECT_EQ(transport.requests.back().route(), "GET /client/locations");
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, "Enter a device name.");
            // A refused name causes no traffic at all, neither the PATCH nor the refresh after it.
            // A name that is too long gets the same sentence as an empty one.
            EXPECT_TRUE(transport.requests.empty());
        }
    }
}

TEST_F(ControllerTest, PreferencesReplaceTheStoredOnesWhole) {
    // Set so that there is something to remove: the command carries no lastNodeId, and merging it
    // into the stored preferences would keep "de-1".
    store.identity.preferences.lastNodeId = "de-1";
    Command command = op("preferences");
    command.preferences = Preferences{.autoReconnect = false,
                                      .ipv4Only = true,
                                      .startWithMac = false,
                                      .lastNodeId = std::nullopt};

    const Reply reply = run(command);

    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(store.identity.preferences, *command.preferences);
    EXPECT_FALSE(store.identity.preferences.lastNodeId) << "an absent lastNodeId removes it";
    EXPECT_EQ(reply.snapshot.preferences, *command.preferences);
    EXPECT_TRUE(store.identity.tokens) << "the rest of the identity is kept";
}

TEST_F(ControllerTest, PreferencesThatCannotBeSavedLeaveTheSnapshotAlone) {
    Command command = op("preferences");
    command.preferences = Preferences{.autoReconnect = false,
                                      .ipv4Only = false,
                                      .startWithMac = false,
                                      .lastNodeId = std::nullopt};
    // Makes the save fail with this sentence, which has to reach the reply unchanged.
    store.failSave = "The settings could not be saved.";

    const Reply reply = run(command);

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "The settings could not be saved.");
    // The command asked for false. The snapshot still says true because the new preferences are
    // taken over after a successful save, so what is shown does not get ahead of what is stored.
    EXPECT_TRUE(reply.snapshot.preferences.autoReconnect);
}

TEST_F(ControllerTest, ValidationFailuresAnswerTheirSentenceAndChangeNothing) {
    struct Case {
        Command command;
        const char* error;
    };
    // An empty operation is as unknown as a misspelt one, and an empty location id is treated like
    // an absent one.
    const Case cases[] = {
        {op("preferences"), "Settings are missing."},
        {op("reboot"), "Unknown command."},
        {op(""), "Unknown command."},
        {connectTo(""), "Choose a location first."},
        {op("connect"), "Choose a location first."},
    };
    // Fills the snapshot with a device and nodes first. Comparing empty snapshots would not notice
    // a refused command that cleared them.
    run(op("refresh"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.operation);
        const Snapshot before = controller.status();
        engine.calls.clear();
        const Reply reply = run(c.command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_FALSE(reply.code);
        EXPECT_EQ(reply.snapshot, before);
        EXPECT_TRUE(engine.calls.empty());
        // A refusal has to release the controller as well; if it stayed busy, the next row would
        // get the busy sentence in place of its own.
        EXPECT_FALSE(controller.busy());
    }
}

TEST_F(ControllerTest, DeactivateForgetsTheActivationEvenWhenTheServiceSays401) {
    struct Case {
        const char* name;
        Answer answer;
        bool ok;
    };
    // A 401 means that the service no longer knows the device, which is what deactivating is meant
    // to achieve, so it counts as success. Other failures, such as the 500 here, are reported.
    const Case cases[] = {
        {"service agrees", Answer::json(Json::object()), true},
        {"device already gone", Answer::error(401, "Unknown device."), true},
        {"service fails", Answer::error(500, "Try later."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each row, because a successful deactivation has emptied the store by the
        // time the next one starts.
        store.identity = Identity{};
        activateStore();
        store.identity.preferences.ipv4Only = true;
        store.identity.lastDeviceName = "Work laptop";
        const std::string oldInstallation = store.identity.installationId;
        connectedTo("de-1");
        transport.answer("DELETE /client/device", c.answer);

        const Reply reply = run(op("deactivate"));

        EXPECT_EQ(reply.ok, c.ok);
        // The tunnel goes down before the service is asked, so it is down even in the row where
        // the service then fails.
        EXPECT_FALSE(engine.running());
        EXPECT_EQ(transport.requests.back().route(), "DELETE /client/device");
        if (c.ok) {
            EXPECT_EQ(reply.snapshot, Snapshot{});
            EXPECT_FALSE(store.identity.tokens);
            // A fresh installation id is part of forgetting: a later activation does not present
            // itself under the old one. Preferences and the suggested name go back to their
            // defaults too.
            EXPECT_NE(store.identity.installationId, oldInstallation);
            EXPECT_EQ(store.identity.preferences, Preferences{});
            EXPECT_FALSE(store.identity.lastDeviceName);
            EXPECT_FALSE(store.identity.needsRecovery);
        } else {
            EXPECT_EQ(reply.error, "Try later.");
            EXPECT_EQ(reply.code, "500");
            // On failure the tokens and the installation id stay, so the deactivation can be tried
            // again with the same sign-in.
            EXPECT_TRUE(store.identity.tokens);
            EXPECT_EQ(store.identity.installationId, oldInstallation);
        }
    }
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

TEST_F(ControllerTest, TheProtocolEndpointAnswersThroughExecute) {
    ControllerProtocol endpoint{controller};
    auto refreshed = spawn(endpoint.send(op("refresh")));
    ASSERT_TRUE(finish(refreshed));
    EXPECT_TRUE(refreshed->value->ok);
    EXPECT_EQ(refreshed->value->snapshot.state, "disconnected");

    // The controller's own sentence for an unknown operation comes back, which shows that the
    // endpoint passes operations on without filtering them itself.
    auto unknown = spawn(endpoint.send(op("format")));
    ASSERT_TRUE(finish(unknown));
    EXPECT_EQ(unknown->value->error, "Unknown command.");
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// The request service may drop a request whose client went away, and the
// daemon cancels its maintenance loop at shutdown: neither may leave the
// controller busy or its attempt orphaned.
TEST_F(ControllerTest, ACallerThatGoesAwayDoesNotAbortTheCommandOrTheTick) {
    struct Case {
        const char* name;
        std::function<Task<void>(ControllerTest&)> operation;
        int retries;
    };
    // The lambdas capture nothing and take the fixture as a parameter. A coroutine does not keep
    // its lambda's captures alive, whereas the fixture outlives the whole run.
    const Case cases[] = {
        {"command",
         [](ControllerTest& world) -> Task<void> {
             Command command = connectTo("de-1");
             (void)co_await world.controller.execute(std::move(command));
         },
         0},
        {"tick reconnecting",
         [](ControllerTest& world) -> Task<void> { co_await world.controller.tick(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine's exit loses the connection. After 8 s the reconnect is due, so the tick
        // spawned below starts an attempt, which counts as retry 1.
        if (c.retries > 0) {
            connectedTo("de-1");
            engine.report(EngineEvent::exited());
            poll();
            advance(8s);
        }
        // Holds the attempt at its account request for 5 s, so that it is certain to be under way
        // when the caller goes away.
        transport.queue("GET /client/account", Answer::json(accountJson()).after(5s));
        asio::cancellation_signal gone;
        bool ended = false;
        // The cancellation slot ties the spawned caller to the signal, as when a client
        // disconnects or the daemon shuts down. The handler merely notes that this caller has
        // ended.
        asio::co_spawn(io, c.operation(*this),
                       asio::bind_cancellation_slot(
                           gone.slot(), [&ended](std::exception_ptr) { ended = true; }));
        poll();
        EXPECT_TRUE(controller.busy());
        // Cancels the caller and not the controller. The attempt must be shielded from it, or it
        // would be torn down half-way, with nobody left to settle the state.
        gone.emit(asio::cancellation_type::all);
        // Ten seconds is enough for the account answer due after 5 s and the rest of the connect.
        advance(10s);

        EXPECT_TRUE(ended);
        EXPECT_FALSE(controller.busy());
        EXPECT_FALSE(controller.connecting());
        // The work ran to its normal end although nobody was waiting for it any more.
        EXPECT_EQ(state(), "connected");
        // The retry count is untouched in both rows: the command leaves it at 0, and the reconnect
        // keeps its 1 right after succeeding.
        EXPECT_EQ(controller.retries(), c.retries);
    }
}

}  // namespace
}  // namespace quorvane::testing
