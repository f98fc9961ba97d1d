// How every kind of error becomes a reply, and the recovery it triggers.

#include <gmock/gmock.h>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

// One answer of the account route and the reply expected from it. An empty code means that the
// reply must carry none, which is not the same as an empty string.
struct RefreshFailure {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // struct's bytes.
    friend void PrintTo(const RefreshFailure& c, std::ostream* os) { *os << c.name; }
    Answer account;
    const char* error;
    std::optional<std::string> code;
    const char* state;
};

class FailedRefresh : public ControllerTest,
                      public ::testing::WithParamInterface<RefreshFailure> {};

TEST_P(FailedRefresh, MapsTheErrorToItsReply) {
    const RefreshFailure& c = GetParam();
    // The first refresh must succeed, so that the failure meets a controller that has already
    // loaded an account. The answer set next replaces the fixture's standing one for the same
    // route.
    ASSERT_TRUE(run(op("refresh")).ok);
    transport.answer("GET /client/account", c.account);

    const Reply reply = run(op("refresh"));

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.snapshot.state, c.state);
    // The recovery has to be finished before the reply is built, or the two snapshots would
    // differ.
    EXPECT_EQ(reply.snapshot, controller.status());
}

// A status with an "error" text keeps that text and gives the number as code: 503 becomes
// "Maintenance." and "503". The 500 case has an array as body, hence no text, and gets the general
// sentence but still its code. A 200 that lacks the device, or is not JSON, counts as a
// connectivity problem without a code, just like no answer at all. Only 401 and 403 change the
// state to something other than "disconnected".
INSTANTIATE_TEST_SUITE_P(
    Errors, FailedRefresh,
    ::testing::Values(RefreshFailure{"SignInRevoked", Answer::error(401, "Token revoked."),
                                     "Enter your activation code to continue.", "REACTIVATE",
                                     "unactivated"},
                      RefreshFailure{"NoPlan", Answer::error(403, "Your plan has ended."),
                                     "Your plan has ended.", "403", "attention"},
                      RefreshFailure{"OtherStatus", Answer::error(503, "Maintenance."),
                                     "Maintenance.", "503", "disconnected"},
                      RefreshFailure{"StatusWithoutMessage", Answer::json(Json::array(), 500),
                                     "The account service could not complete the request.", "500",
                                     "disconnected"},
                      RefreshFailure{"Undecodable", Answer::json(Json{{"active", true}}),
                                     "Check your internet connection and try again.", std::nullopt,
                                     "disconnected"},
                      RefreshFailure{"NotJson", Answer::raw("<html>"),
                                     "Check your internet connection and try again.", std::nullopt,
                                     "disconnected"},
                      RefreshFailure{"Unreachable", Answer::unreachable(),
                                     "Check your internet connection and try again.", std::nullopt,
                                     "disconnected"}),
    CaseName{});

TEST_F(ControllerTest, AStoreErrorAnswersTheStoresOwnSentence) {
    // The fake clears this message at the first read, so only one read fails. There is no HTTP
    // status behind the error, hence no code in the reply.
    store.failRead = "The saved activation could not be read.";
    const Reply reply = run(op("refresh"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "The saved activation could not be read.");
    EXPECT_FALSE(reply.code);
}

TEST_F(ControllerTest, ARevokedSignInKeepsTheDeviceNameAndThePreferences) {
    store.identity.preferences = Preferences{
        .autoReconnect = false, .ipv4Only = true, .startWithMac = false, .lastNodeId = "de-1"};
    // A different name from the "Work laptop" in the stored tokens: finding "Renamed" at the end
    // proves that the account's answer supplied it.
    transport.answer("GET /client/account", Answer::json(accountJson(true, "Renamed")));
    connectedTo("de-1");
    transport.answer("GET /client/account", Answer::error(401, "Token revoked."));
    // Drops the "start de-1" of the connection, so that the comparison below sees only what the
    // refresh did: exactly one stop.
    engine.calls.clear();

    const Reply reply = run(op("refresh"));

    EXPECT_EQ(reply.code, "REACTIVATE");
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop"}));
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(controller.wanted());

    // Built from an empty snapshot with three fields set. Comparing the whole value therefore also
    // checks that account, connection and everything else went back to their defaults.
    Snapshot expected;
    expected.preferences = store.identity.preferences;
    expected.reauthRequired = true;
    expected.suggestedDeviceName = "Renamed";
    EXPECT_EQ(reply.snapshot, expected);

    // The identity is changed, not erased: the tokens go and the two flags are set, while the name
    // and the preferences stay for the next activation.
    EXPECT_FALSE(store.identity.tokens);
    EXPECT_TRUE(store.identity.needsRecovery);
    EXPECT_TRUE(store.identity.signedOut);
    EXPECT_EQ(store.identity.lastDeviceName, "Renamed");
    EXPECT_EQ(store.identity.preferences.lastNodeId, "de-1");
}

TEST_F(ControllerTest, ARevokedSignInWithoutAKnownDeviceKeepsTheStoredName) {
    store.identity.tokens.reset();
    store.identity.lastDeviceName = "Old name";
    // Writes tokens without a device and touches nothing else in the identity. With the account
    // request refused as well, the stored "Old name" is the only name left to suggest.
    activateStore(false);
    transport.answer("GET /client/account", Answer::error(401, "Token revoked."));

    const Reply reply = run(op("refresh"));

    EXPECT_EQ(reply.code, "REACTIVATE");
    EXPECT_EQ(reply.snapshot.suggestedDeviceName, "Old name");
    EXPECT_EQ(store.identity.lastDeviceName, "Old name");
}

TEST_F(ControllerTest, ARevokedSignInWhoseIdentityCannotBeReadStillAsksForTheCode) {
    run(op("refresh"));
    const Snapshot before = controller.status();

    // Set after the refresh, so that the failing read falls into the recovery. The error goes
    // straight to the mapping, because a refresh would meet the store's error itself.
    store.failRead = "The saved activation could not be read.";
    const Reply reply = failure(
        std::make_exception_ptr(APIError(401, "Token revoked.", {.authenticationLost = true})));

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Enter your activation code to continue.");
    EXPECT_EQ(reply.code, "REACTIVATE");
    // Without the identity there is nothing to build the signed-out snapshot from, so the old one
    // stays, and so do the stored tokens. The user is asked for the code all the same.
    EXPECT_EQ(reply.snapshot, before);
    EXPECT_TRUE(store.identity.tokens);
}

TEST_F(ControllerTest, ARevokedSignInWhoseIdentityCannotBeSavedStillResetsTheSnapshot) {
    run(op("refresh"));
    // Here the read works and the save fails. The snapshot is reset nevertheless, unlike in the
    // case above, where the identity could not be read.
    store.failSave = "The saved activation could not be written.";
    const Reply reply = failure(
        std::make_exception_ptr(APIError(401, "Token revoked.", {.authenticationLost = true})));
    EXPECT_EQ(reply.code, "REACTIVATE");
    EXPECT_EQ(reply.snapshot.state, "unactivated");
    EXPECT_TRUE(reply.snapshot.reauthRequired);
}

TEST_F(ControllerTest, UnexpectedErrorsAndLateCancellationsAreConnectivityProblems) {
    run(op("refresh"));
    const Snapshot before = controller.status();
    // The int is not derived from std::exception, so it only becomes a reply if the mapping also
    // catches what has no known type.
    const std::exception_ptr errors[] = {
        std::make_exception_ptr(std::runtime_error("boom")),
        std::make_exception_ptr(std::logic_error("bug")),
        std::make_exception_ptr(TransportError(TransportErrorCode::cancelled, "abandoned")),
        std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, "slow")),
        std::make_exception_ptr(42),
    };
    // All errors go to the same controller in turn; comparing with the one snapshot taken before
    // shows that none leaves a trace for the next.
    for (const auto& error : errors) {
        const Reply reply = failure(error);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Check your internet connection and try again.");
        EXPECT_FALSE(reply.code);
        EXPECT_EQ(reply.snapshot, before);
    }
}

TEST_F(ControllerTest, ANoPlanErrorStopsTheTunnel) {
    connectedTo("de-1");
    // A 403 without the mark for lost authentication: the tunnel stops and the service's sentence
    // is passed on, but no new activation is asked for.
    const Reply reply = failure(std::make_exception_ptr(APIError(403, "No plan.", {})));
    EXPECT_EQ(reply.code, "403");
    EXPECT_EQ(reply.error, "No plan.");
    EXPECT_EQ(reply.snapshot.state, "attention");
    EXPECT_FALSE(reply.snapshot.active);
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(controller.wanted());
}

// Deactivating, and a revoked sign-in, take the tunnel down before the step
// that can fail; the reply must not then show a tunnel that is gone.
struct StoppedThenFailed {
    const char* name;
    friend void PrintTo(const StoppedThenFailed& c, std::ostream* os) { *os << c.name; }
    // Reported on the running tunnel before the failure, so that the cases start from different
    // states, such as plain traffic or a reconnection under way.
    EngineEvent before;
    // Gets the fixture itself, since the cases are built outside any test and must script and run
    // their failure when called.
    std::function<Reply(ControllerTest&)> fail;
    const char* error;
};

class FailedAfterTheStop : public ControllerTest,
                           public ::testing::WithParamInterface<StoppedThenFailed> {};

TEST_P(FailedAfterTheStop, ShowsTheTunnelDown) {
    const StoppedThenFailed& c = GetParam();
    connectedTo("de-1");
    engine.report(c.before);
    // Runs whatever work the event queued, so that the controller has taken it in before the
    // failure starts.
    poll();

    const Reply reply = c.fail(*this);

    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(controller.current());
    // Neither "connected" nor "reconnecting" may survive from before the stop, and the connection
    // time must go with them.
    EXPECT_EQ(reply.snapshot.state, "disconnected");
    EXPECT_FALSE(reply.snapshot.connectedAt);
    EXPECT_EQ(reply.snapshot, controller.status());
}

// Replaces the fixture's empty success for the deletion, then runs the command to its end.
Reply deactivateAnswered(ControllerTest& world, Answer answer) {
    world.transport.answer("DELETE /client/device", std::move(answer));
    return world.run(op("deactivate"));
}

Reply revokedWithUnreadableIdentity(ControllerTest& world) {
    // Giving the grant back reads the store too.
    world.store.failRead = "The saved activation could not be read.";
    // Without this flag the fake would clear failRead at the first read and let the second one
    // succeed.
    world.store.failEveryRead = true;
    return world.failure(
        std::make_exception_ptr(APIError(401, "Token revoked.", {.authenticationLost = true})));
}

// The two refused deactivations differ in the state before them and in the kind of failure: a 500
// keeps its own sentence, no answer gives the connectivity one. The third asks for the code, yet
// its state is "disconnected" and not "unactivated", because the identity could not be read.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailedAfterTheStop,
    ::testing::Values(StoppedThenFailed{"DeactivateRefused", EngineEvent::traffic(1, 1),
                                        [](ControllerTest& world) {
                                            return deactivateAnswered(
                                                world, Answer::error(500, "Try later."));
                                        },
                                        "Try later."},
                      StoppedThenFailed{"DeactivateUnreachableWhileReconnecting",
                                        EngineEvent::reconnecting(),
                                        [](ControllerTest& world) {
                                            return deactivateAnswered(world, Answer::unreachable());
                                        },
                                        "Check your internet connection and try again."},
                      StoppedThenFailed{"RevokedWithUnreadableIdentity", EngineEvent::traffic(1, 1),
                                        revokedWithUnreadableIdentity,
                                        "Enter your activation code to continue."}),
    CaseName{});

}  // namespace
}  // namespace quorvane::testing
