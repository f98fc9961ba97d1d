// The kill switch's hooks in the controller: when the block goes on, what
// it lets through, and when it is lifted.

#include <gmock/gmock.h>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;

// Here "hold" is the block without a gateway and "hold de-1" the block that lets that gateway
// through. engineCallsBefore is the number of engine calls made by then, which puts the guard's
// and the engine's calls in one order: hold (0), stop, hold de-1 (1), start.
TEST_F(ControllerTest, TheBlockHoldsFromTheStartOfAConnectUntilDisconnect) {
    connectedTo("de-1");
    EXPECT_THAT(guard.names(), ElementsAre("hold", "hold de-1"));
    EXPECT_EQ(guard.calls[0].engineCallsBefore, 0U) << "before the old tunnel is stopped";
    EXPECT_EQ(guard.calls[1].engineCallsBefore, 1U) << "the gateway joins before the start";

    const Reply off = run(op("disconnect"));
    EXPECT_TRUE(off.ok);
    EXPECT_THAT(guard.names(), ElementsAre("hold", "hold de-1", "release"));
    // Both numbers count engine calls: 2 is the connect's stop and start, 3 adds the stop of the
    // disconnect. The wish is therefore forgotten before that stop and the block lifted after it.
    EXPECT_THAT(guard.forgotten, ElementsAre(2U)) << "the wish goes before the tunnel stops";
    EXPECT_EQ(guard.calls.back().engineCallsBefore, 3U) << "lifted after the engine stopped";
    EXPECT_FALSE(guard.holding);
}

// A crash right after the state says "connecting" must find the block in
// force: the hold comes first, with the location it is for.
TEST_F(ControllerTest, TheBlockIsInForceBeforeTheStateSaysConnectingOrSwitching) {
    // The guard keeps what observe returns at the moment of each call, so the state seen by a hold
    // can be checked after the connect has moved on.
    guard.observe = [this] { return state(); };
    const std::string before = state();
    connectedTo("de-1");
    ASSERT_THAT(guard.names(), ElementsAre("hold", "hold de-1"));
    EXPECT_EQ(guard.calls[0].state, before) << "still the state of before the connect";
    // The first hold lets no gateway through yet, but it already names the location wanted.
    EXPECT_EQ(guard.calls[0].node, "de-1");
    EXPECT_EQ(guard.calls[1].state, "connecting");
    EXPECT_EQ(guard.calls[1].node, "de-1");

    // Cleared so that index 0 is the first guard call of the switch.
    guard.calls.clear();
    connectedTo("fr-1");
    // A switch keeps the old gateway let through until the old tunnel is
    // down (its exit notice), with the new wish.
    ASSERT_THAT(guard.names(), ElementsAre("hold de-1", "hold", "hold fr-1"));
    EXPECT_EQ(guard.calls[0].state, "connected") << "not yet switching";
    EXPECT_EQ(guard.calls[0].node, "fr-1");
}

// The service manager's stop is not the user's disconnect: the tunnel goes
// down in order, the block and the wish stay for the next start.
TEST_F(ControllerTest, AStopByTheServiceManagerKeepsTheBlock) {
    connectedTo("de-1");
    // From here an empty list means that the shutdown itself asked nothing of the guard, neither a
    // release nor a new hold.
    guard.calls.clear();
    auto stopped = spawn(controller.shutdown());
    ASSERT_TRUE(finish(stopped));
    EXPECT_EQ(engine.calls.back(), "stop");
    EXPECT_TRUE(guard.calls.empty());
    EXPECT_TRUE(guard.forgotten.empty());
    EXPECT_TRUE(guard.holding);
}

// What the next helper does with the wish the last one left.
TEST_F(ControllerTest, AResumedTunnelComesBackToTheWantedLocation) {
    guard.observe = [this] { return state(); };
    // Written straight to the store, with no command run since, so the controller has to read the
    // preferences itself before its first hold.
    store.identity.preferences.allowLAN = false;
    store.identity.preferences.blockWhenDisconnected = true;
    auto resumed = spawn(controller.resume("fr-1"));
    ASSERT_TRUE(finish(resumed));
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(engine.calls.back(), "start fr-1");
    ASSERT_THAT(guard.names(), ElementsAre("hold", "hold fr-1"));
    EXPECT_EQ(guard.calls[0].node, "fr-1");
    // No refresh came before it: the first block still follows the user's
    // preferences, not the defaults.
    EXPECT_FALSE(guard.calls[0].preferences.allowLAN);
    EXPECT_TRUE(guard.calls[0].preferences.blockWhenDisconnected);
    EXPECT_TRUE(controller.wanted());
}

// A resume has no user waiting for a reply, so a failed start is treated like a failed
// reconnection: the gateway is taken out of the block, the reason goes into the status message and
// a later tick tries again.
TEST_F(ControllerTest, AResumeThatFailsKeepsTheBlockSaysWhyAndTriesAgain) {
    // failStart is used up by one start, which is why the tick below succeeds without a reset;
    // failEveryStart stays until it is cleared.
    engine.failStart = "The VPN tunnel stopped before connecting.";
    auto resumed = spawn(controller.resume("fr-1"));
    ASSERT_TRUE(finish(resumed));
    EXPECT_EQ(state(), "disconnected");
    EXPECT_TRUE(guard.holding);
    EXPECT_EQ(guard.names().back(), "hold");
    EXPECT_EQ(controller.status().message, "The VPN tunnel stopped before connecting.");

    // Eight seconds is the wait between a failed try and the next one.
    advance(8s);
    tick();
    EXPECT_EQ(state(), "connected") << "the tries left still come";
    EXPECT_EQ(engine.calls.back(), "start fr-1");
}

TEST_F(ControllerTest, ASwitchKeepsTheBlockWhileTheOldTunnelGoes) {
    connectedTo("de-1");
    guard.calls.clear();
    // With both lists emptied, 0 engine calls means before the old tunnel's stop and 1 means after
    // it, before the new start.
    engine.calls.clear();
    connectedTo("fr-1");
    // The old gateway stays let through while its tunnel goes, for the
    // runtime's exit notice; the connect's block follows the stop.
    EXPECT_THAT(guard.names(), ElementsAre("hold de-1", "hold", "hold fr-1"));
    EXPECT_EQ(guard.calls[0].engineCallsBefore, 0U);
    EXPECT_EQ(guard.calls[1].engineCallsBefore, 1U);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"stop", "start fr-1"}));
    EXPECT_TRUE(guard.holding);
}

TEST_F(ControllerTest, AnUnexpectedEndKeepsTheBlockWithANoticeThroughTheReconnection) {
    connectedTo("de-1");
    // The connect's own holds are dropped, so the empty list below shows that the block already in
    // force is simply kept when the process exits.
    guard.calls.clear();
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_EQ(controller.status().message, Controller::blockedNotice);
    EXPECT_TRUE(guard.calls.empty()) << "nothing is lifted when the tunnel dies";

    advance(8s);
    tick();
    EXPECT_EQ(state(), "connected");
    // No release stands between the exit and these holds, so there is no gap. Unlike a switch, no
    // "hold de-1" comes first, because no old tunnel is left to say goodbye.
    EXPECT_THAT(guard.names(), ElementsAre("hold", "hold de-1"));
    EXPECT_EQ(controller.status().message, "");
    EXPECT_TRUE(guard.holding);
}

TEST_F(ControllerTest, AFailedReconnectionKeepsTheBlockUntilTheUserDisconnects) {
    connectedTo("de-1");
    engine.report(EngineEvent::exited());
    poll();
    // Set after the first connect, so that the reconnection is the start that fails.
    engine.failStart = "The VPN tunnel stopped before connecting.";
    advance(8s);
    tick();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_TRUE(guard.holding);
    EXPECT_EQ(guard.names().back(), "hold") << "back to the block without a gateway";
    EXPECT_EQ(controller.status().message, "The VPN tunnel stopped before connecting.")
        << "the reason of the failed try is shown while the block stays";

    // Nothing runs any more, yet the disconnect still matters: it ends the user's wish, lifts the
    // block and clears the message.
    run(op("disconnect"));
    EXPECT_EQ(guard.names().back(), "release");
    EXPECT_FALSE(guard.holding);
    EXPECT_EQ(controller.status().message, "");
}

// One way for the helper to give up. arrange gets the fixture with a tunnel already up and must
// bring it down; name becomes part of the test's name, so it has to be unique and free of spaces
// and punctuation.
struct GiveUpCase {
    std::string name;
    std::function<void(ControllerTest&)> arrange;
    std::string expectedState;
    // Found by GoogleTest through the argument's type, so a failure prints the name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }
};

class GivingUp : public ControllerTest, public ::testing::WithParamInterface<GiveUpCase> {};

// Whenever the helper stops the tunnel on its own and says why, the user is
// not left without a network.
TEST_P(GivingUp, LiftsTheBlock) {
    // The tunnel is up and the block held before arrange runs, so a "release" at the end of the
    // list can come from the giving up alone.
    connectedTo("de-1");
    GetParam().arrange(*this);
    EXPECT_EQ(state(), GetParam().expectedState);
    EXPECT_EQ(guard.names().back(), "release");
    EXPECT_FALSE(guard.holding);
}

// The first case waits 61 s because the first renewal is not yet due at 59 s. The next two wait 31
// s, past the refresh at 30 s but before any renewal, so the account read is what ends the tunnel.
// Deactivation is a command and needs no clock.
INSTANTIATE_TEST_SUITE_P(
    KillSwitch, GivingUp,
    ::testing::Values(GiveUpCase{"RenewalRefusedWith409",
                                 [](ControllerTest& test) {
                                     test.transport.answer(
                                         "POST /client/renew",
                                         Answer::error(409, "The connection was replaced."));
                                     test.advance(61s);
                                     test.tick();
                                 },
                                 "disconnected"},
                      GiveUpCase{"NoActivePlan",
                                 [](ControllerTest& test) {
                                     test.transport.answer("GET /client/account",
                                                           Answer::json(accountJson(false)));
                                     test.advance(31s);
                                     test.tick();
                                 },
                                 "attention"},
                      GiveUpCase{"SignInRevoked",
                                 [](ControllerTest& test) {
                                     test.transport.answer("GET /client/account",
                                                           Answer::error(401, "Sign in again."));
                                     // The token refresh is refused as well, so the 401 from the
                                     // account cannot be cured with a new access token.
                                     test.transport.answer("POST /auth/refresh",
                                                           Answer::error(401, "Sign in again."));
                                     test.advance(31s);
                                     test.tick();
                                 },
                                 "unactivated"},
                      GiveUpCase{"Deactivated",
                                 [](ControllerTest& test) { test.run(op("deactivate")); },
                                 "unactivated"}),
    CaseName{});

// A connect the user asked for answers with its error and gives the network back. That differs
// from a failed resume or reconnection, which keeps the block and goes on trying.
TEST_F(ControllerTest, AFailedConnectCommandLiftsTheBlockAndSaysWhy) {
    engine.failStart = "The VPN runtime could not start.";
    const Reply reply = run(connectTo("de-1"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "The VPN runtime could not start.");
    EXPECT_THAT(guard.names(), ElementsAre("hold", "hold de-1", "release"));
    EXPECT_FALSE(guard.holding);
}

TEST_F(ControllerTest, ABlockThatCannotBePutInPlaceStopsTheConnectBeforeTheTunnel) {
    const std::string guardSentence =
        "The kill switch could not block traffic outside the VPN, so the connection was not "
        "started.";
    // The guard's sentence must reach the reply unchanged, and the failure must come before a
    // grant is requested, so nothing has to be given back.
    guard.failHold = guardSentence;
    const Reply reply = run(connectTo("de-1"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, guardSentence);
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "start de-1"), 0);
    EXPECT_EQ(transport.count("POST /client/connect"), 0U) << "no grant is asked for";
    EXPECT_EQ(state(), "disconnected");
}

TEST_F(ControllerTest, ACancelledConnectLeavesTheLiftToTheCancel) {
    engine.startDelay = 5s;
    auto connect = spawn(controller.execute(connectTo("de-1")));
    // Two seconds into a start that takes five: both holds are made and the engine is still
    // starting when the cancel arrives.
    advance(2s);
    ASSERT_EQ(guard.names(), (std::vector<std::string>{"hold", "hold de-1"}));
    const Reply cancelled = run(op("cancel"));
    EXPECT_TRUE(cancelled.ok);
    // The connect is run to its end before counting, because it unwinds after the cancel and could
    // lift the block a second time.
    ASSERT_TRUE(finish(connect));
    const auto names = guard.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "release"), 1)
        << ::testing::PrintToString(names);
    EXPECT_FALSE(guard.holding);
}

TEST_F(ControllerTest, LockdownKeepsTheBlockAfterDisconnectAndTakesEffectWhenChosen) {
    Preferences lockdown = store.identity.preferences;
    lockdown.blockWhenDisconnected = true;
    Command set = op("preferences");
    set.preferences = lockdown;
    run(set);
    // Under lockdown a release is recorded as "release lockdown" and leaves the block on. No
    // tunnel is up here, so the changed preference is applied to the guard at once, without a
    // hold.
    EXPECT_THAT(guard.names(), ElementsAre("release lockdown"));
    EXPECT_TRUE(guard.holding) << "blocked at once while disconnected";

    connectedTo("de-1");
    run(op("disconnect"));
    EXPECT_EQ(guard.names().back(), "release lockdown");
    EXPECT_TRUE(guard.holding);

    // Switching lockdown off while disconnected works the same way round: the guard is called
    // again with the new preference and this time lets traffic through.
    lockdown.blockWhenDisconnected = false;
    set.preferences = lockdown;
    run(set);
    EXPECT_EQ(guard.names().back(), "release");
    EXPECT_FALSE(guard.holding);
}

TEST_F(ControllerTest, ChangingPreferencesWhileConnectedLeavesTheBlockAlone) {
    connectedTo("de-1");
    guard.calls.clear();
    Command set = op("preferences");
    // Starts from the preferences in force, so allowLAN is the single difference the controller
    // sees.
    set.preferences = controller.status().preferences;
    set.preferences->allowLAN = false;
    run(set);
    EXPECT_TRUE(guard.calls.empty());
}

TEST_F(ControllerTest, RestoringTheNetworkDisconnectsAndLiftsEvenLockdown) {
    store.identity.preferences.blockWhenDisconnected = true;
    connectedTo("de-1");
    const Reply reply = run(op("restoreNetwork"));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.snapshot.state, "disconnected");
    // The ordinary disconnect comes first and, under lockdown, leaves traffic blocked; it takes
    // the "restore" after it to lift the block whatever the preferences say.
    EXPECT_THAT(guard.names(), ElementsAre("hold", "hold de-1", "release lockdown", "restore"));
    EXPECT_FALSE(guard.holding);
    EXPECT_FALSE(engine.running());
}

TEST_F(ControllerTest, TheBlockCarriesThePreferencesItIsBuiltFor) {
    store.identity.preferences.allowLAN = false;
    connectedTo("de-1");
    // Checked with ASSERT so that index 1, the hold with the gateway, is not read past the end of
    // the list.
    ASSERT_EQ(guard.calls.size(), 2U);
    EXPECT_FALSE(guard.calls[1].preferences.allowLAN);
}

}  // namespace
}  // namespace quorvane::testing
