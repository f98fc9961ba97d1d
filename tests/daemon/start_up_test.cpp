/*
 * Tests whether a helper that has just started brings the tunnel up by itself. The decision,
 * connectAtStart, is first tried as a plain function on altered snapshots, for the node it picks,
 * the reason it gives and whether to ask again later. StartUp then runs with a real Controller
 * over the harness's store, transport and engine: a test sets the stored preferences and the
 * service's answers, runs start(), and reads the outcome from the engine's calls, the controller's
 * state and the recorded lines. A decision put off at start is taken up again through afterTick,
 * which maintain() gets as a hook.
 */
#include "helper/daemon/start_up.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/controller/controller.hpp"
#include "core/controller/schedule.hpp"
#include "helper/daemon/daemon.hpp"
#include "tests/controller/harness.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;

// A refreshed snapshot of an active device whose last location is offered,
// with the preference on: the one case that connects.
Snapshot connectable() {
    Snapshot s;
    s.state = std::string{states::disconnected};
    s.device = Device{"d-1", "Laptop", "Linux"};
    s.active = true;
    // The second node is listed but unavailable, so that a last location of xx-0 gives a different
    // reason from gone-9, which is not listed at all.
    s.nodes = {Node{.id = "de-1", .available = true}, Node{.id = "xx-0", .available = false}};
    s.preferences.connectAtStart = true;
    s.preferences.lastNodeId = "de-1";
    // A plan stands for an account service that has answered. Without one the decision is put off;
    // with one and active false it is a plain no.
    s.plan = PlanSummary{.status = "active"};
    return s;
}

TEST(ConnectAtStart, ConnectsOnlyAnActiveDeviceToAnOfferedLastLocation) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the rows' lambdas capture nothing.
        void (*change)(Snapshot&);
        bool resuming;
        const char* node;  // nullptr: no connection
        const char* why;
        // True for the one row where waiting may help: the service has not answered yet. The other
        // refusals are final for this start.
        bool later = false;
    };
    // An empty reason means that nothing is to be logged: with the preference off, or a tunnel
    // already being resumed, there is nothing to tell the user.
    const Case cases[] = {
        {"everything in place", [](Snapshot&) {}, false, "de-1",
         "connect at start: connecting to de-1"},
        {"the preference off", [](Snapshot& s) { s.preferences.connectAtStart = false; }, false,
         nullptr, ""},
        {"already resuming the wanted tunnel", [](Snapshot&) {}, true, nullptr, ""},
        {"not activated",
         [](Snapshot& s) {
             s.state = std::string{states::unactivated};
             s.device.reset();
         },
         false, nullptr, "connect at start: this computer is not activated"},
        {"the account service not reached yet", [](Snapshot& s) { s.plan.reset(); }, false, nullptr,
         "connect at start: waiting for the account service", true},
        {"an inactive account",
         [](Snapshot& s) {
             // The plan stays set here, so this row is told apart from the one where the service
             // has not answered.
             s.active = false;
             s.state = std::string{states::attention};
         },
         false, nullptr, "connect at start: the account was not found active"},
        {"no last location", [](Snapshot& s) { s.preferences.lastNodeId.reset(); }, false, nullptr,
         "connect at start: no location was used yet"},
        {"an empty last location", [](Snapshot& s) { s.preferences.lastNodeId = ""; }, false,
         nullptr, "connect at start: no location was used yet"},
        {"an unknown last location", [](Snapshot& s) { s.preferences.lastNodeId = "gone-9"; },
         false, nullptr, "connect at start: the last location gone-9 is no longer offered"},
        {"an unavailable last location", [](Snapshot& s) { s.preferences.lastNodeId = "xx-0"; },
         false, nullptr, "connect at start: the last location xx-0 is unavailable"},
        {"the user connected meanwhile",
         [](Snapshot& s) { s.state = std::string{states::connecting}; }, false, nullptr,
         "connect at start: the tunnel is already connecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new snapshot for each row, so that one row's change cannot reach the next.
        Snapshot snapshot = connectable();
        c.change(snapshot);
        const StartConnection decided = connectAtStart(snapshot, c.resuming);
        // The null pointer has to be caught here, since building a std::string from it is
        // undefined.
        EXPECT_EQ(decided.node, c.node ? std::optional<std::string>{c.node} : std::nullopt);
        EXPECT_EQ(decided.why, c.why);
        EXPECT_EQ(decided.later, c.later);
    }
}

// Keeps each event as "kind: text", so that a test can compare the whole log, its order and
// repeats included.
struct Recorded final : EventRecorder {
    void record(std::string_view kind, std::string_view text) override {
        lines.push_back(std::string{kind} + ": " + std::string{text});
    }
    void secret(std::string_view) override {}
    std::vector<std::string> lines;
};

// Start-up with the real controller: the refresh, then the tunnel to the
// last location, which comes up as a reconnection would.
class StartUpTest : public testing::ControllerTest {
protected:
    // start() is a coroutine: it is spawned on the harness's executor and driven until it
    // finishes. This name hides the harness's own run(), which takes a command and has to be
    // called with its class name.
    void run() { ASSERT_TRUE(finish(spawn(startUp.start()))); }
    // Counts exact matches, so a second start of the same node shows up as 2 and a start of
    // another node is not counted.
    long starts(const std::string& node) const {
        return std::count(engine.calls.begin(), engine.calls.end(), "start " + node);
    }

    ControllerProtocol protocol{controller};
    Recorded events;
    // Built from protocol and events, which must therefore be declared above it, as members are
    // initialised in the order of declaration. No restore action is given, so start() here has no
    // kept state to show.
    StartUp startUp{StartUpActions{
        .execute = protocol,
        .status = [this] { return controller.status(); },
        .resume = [this](std::string node) { return controller.resume(std::move(node)); },
        .events = events}};
};

TEST_F(StartUpTest, WithThePreferenceOnTheLastLocationConnects) {
    store.identity.preferences.connectAtStart = true;
    store.identity.preferences.lastNodeId = "fr-1";
    run();
    // The account is asked before anything else, because the decision depends on its answer.
    EXPECT_EQ(transport.routes().front(), "GET /client/account");
    EXPECT_EQ(starts("fr-1"), 1);
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(controller.status().selectedNodeId, "fr-1");
    EXPECT_TRUE(controller.wanted());
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"helper: connect at start: connecting to fr-1"}));
}

TEST_F(StartUpTest, WithThePreferenceOffOrAnInactiveAccountNothingConnects) {
    // A last location alone must not connect; the preference is still off in this first half.
    store.identity.preferences.lastNodeId = "fr-1";
    run();
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(state(), "disconnected");
    EXPECT_TRUE(events.lines.empty());

    store.identity.preferences.connectAtStart = true;
    // The second half runs the same StartUp again, now with the preference on and an inactive
    // account. The log was empty before, so the single line checked below comes from this run.
    transport.answer("GET /client/account", testing::Answer::json(testing::accountJson(false)));
    run();
    EXPECT_EQ(starts("fr-1"), 0);
    EXPECT_EQ(state(), "attention");
    EXPECT_EQ(
        events.lines,
        (std::vector<std::string>{"helper: connect at start: the account was not found active"}));
}

// At boot the service may not be reachable yet: the decision waits for the
// account's first answer, which a later tick of maintenance brings.
TEST_F(StartUpTest, WaitsForTheAccountServiceThenConnects) {
    store.identity.preferences.connectAtStart = true;
    store.identity.preferences.lastNodeId = "fr-1";
    // One failure is queued for the refresh at start. Later requests get the usual answer, which
    // is what lets the connection below come about.
    transport.queue("GET /client/account", testing::Answer::error(503, "Try again later."));
    run();
    EXPECT_TRUE(startUp.pending());
    EXPECT_EQ(starts("fr-1"), 0);

    asio::cancellation_signal stop;
    // maintain() runs until it is cancelled, so it is started detached with a cancellation slot.
    // Its afterTick hook is what gives the pending start-up another look once a tick is done.
    asio::co_spawn(io,
                   maintain(ControllerHooks{.execute = protocol,
                                            .tick = [this] { return controller.tick(); },
                                            .shutdown = [this] { return controller.shutdown(); },
                                            .afterTick = [this] { return startUp.afterTick(); }},
                            clock),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Steps the harness's time second by second, 300 at the most, and stops at the first start of
    // the tunnel.
    for (int i = 0; i < 300 && starts("fr-1") == 0; ++i) {
        advance(1s);
    }
    EXPECT_EQ(starts("fr-1"), 1);
    EXPECT_FALSE(startUp.pending());
    EXPECT_EQ(state(), "connected");
    // Said once while it waited, once when it connected.
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"helper: connect at start: waiting for the account service",
                                        "helper: connect at start: connecting to fr-1"}));
    // The coroutine uses this test's objects, so it is cancelled, and polled to let it unwind,
    // before they go out of scope.
    stop.emit(asio::cancellation_type::all);
    poll();
}

// A restart with the account kept from the last helper: nothing is asked of
// the service at start (a fleet restarted in one instant stays apart),
// unless the computer is to connect, which needs the service's word first.
TEST_F(StartUpTest, AKeptStateWaitsForItsRefreshUnlessTheComputerIsToConnect) {
    controller.scheduleWith(std::make_unique<SpreadSchedule>(1));
    // This refresh by the fixture's controller fills the store with the account and locations that
    // the restarted helpers below find there.
    ASSERT_TRUE(testing::ControllerTest::run(Command{.operation = "refresh"}).ok);
    ASSERT_FALSE(store.kept.nodes.empty());
    store.identity.preferences.lastNodeId = "fr-1";

    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connect at start" : "preference off");
        store.identity.preferences.connectAtStart = connect;
        // A second controller on the same store plays the restarted helper: it shares what was
        // kept, but nothing the first one holds in memory.
        Controller next{io.get_executor(), api, store, engine, clock, &guard};
        next.scheduleWith(std::make_unique<SpreadSchedule>(2));
        ControllerProtocol nextProtocol{next};
        StartUp nextStart{StartUpActions{
            .execute = nextProtocol,
            .status = [&next] { return next.status(); },
            .resume = [&next](std::string node) { return next.resume(std::move(node)); },
            .events = events,
            .restore = [&next] { return next.restore(); }}};
        // Forgets the requests made so far, so that routes() shows what this start alone asked.
        transport.requests.clear();
        ASSERT_TRUE(finish(spawn(nextStart.start())));
        EXPECT_FALSE(next.status().nodes.empty()) << "the kept locations are shown at once";
        if (!connect) {
            // The locations seen above must then come from the store, since the service was not
            // asked for anything.
            EXPECT_TRUE(transport.routes().empty());
            EXPECT_EQ(next.status().state, "disconnected");
            continue;
        }
        ASSERT_FALSE(transport.routes().empty());
        EXPECT_EQ(transport.routes().front(), "GET /client/account");
        EXPECT_EQ(next.status().state, "connected");
        // Takes the tunnel down while the controller that started it still exists; next is
        // destroyed at the end of this pass.
        ASSERT_TRUE(finish(spawn(next.execute(Command{.operation = "disconnect"}))));
    }
}

}  // namespace
}  // namespace quorvane::helper
