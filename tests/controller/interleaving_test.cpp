// Commands, cancels, ticks and engine events interleaved at random against a
// service that is sometimes slow or fails: every operation must end, and the
// controller must come back to rest with no flag left set.

#include <random>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

// Drives one controller through 300 random steps and checks what is left after shutdown. Each step
// spawns a command, spawns a tick, reports an engine event or moves the clock, while the queued
// answers arrive late, fail or carry an unwelcome state. Spawned operations are kept as Pending
// records and judged at the end, because many overlap while the loop runs. Every draw comes from
// the one generator, so adding, removing or reordering a pick changes the whole sequence a seed
// stands for.
class Interleaving : public ControllerTest, public ::testing::WithParamInterface<unsigned> {
protected:
    // A service whose every answer is late by a random amount, some not at all.
    void makeServiceErratic() {
        for (const char* route :
             {"GET /client/account", "GET /client/locations", "POST /client/connect",
              "GET /client/connection", "POST /client/renew", "POST /client/disconnect",
              "PATCH /client/device", "DELETE /client/device"}) {
            queueErratic(route);
        }
    }

    void queueErratic(const std::string& route) {
        for (int i = 0; i < 40; ++i) {
            const auto delay = std::chrono::milliseconds{pick(0, 4000)};
            // Rolls 0 and 1 fail on every route and 2 and 3 matter on one route each. The rest
            // queue an answer just for the two grant routes, so a roll of 5 on "GET
            // /client/locations" queues nothing.
            const int roll = pick(0, 9);
            if (roll == 0) {
                transport.queue(route, Answer::unreachable(delay));
            } else if (roll == 1) {
                transport.queue(route, Answer::error(500, "Busy.").after(delay));
            } else if (route == "POST /client/connect" && roll == 2) {
                transport.queue(route, Answer::json(grantJson("switching", "c-1")).after(delay));
            } else if (route == "GET /client/account" && roll == 3) {
                transport.queue(route, Answer::json(accountJson(false)).after(delay));
            } else if (route == "POST /client/connect" || route == "GET /client/connection") {
                transport.queue(route, Answer::json(grantJson("ready", "c-1")).after(delay));
            }
            // Otherwise the standing (prompt, good) answer is used.
        }
    }

    // Both ends are inclusive and low must not exceed high, so index draws pass the size minus one
    // and need a non-empty range.
    int pick(int low, int high) { return std::uniform_int_distribution<int>{low, high}(random); }

    std::mt19937 random{GetParam()};
};

TEST_P(Interleaving, EveryOperationEndsAndTheControllerComesToRest) {
    // "connect" stands twice to double its odds to two in eight. The draw below uses pick(0, 7),
    // so its upper end must follow the length of this array.
    const char* operations[] = {"connect", "connect", "cancel", "disconnect",
                                "refresh", "status",  "rename", "preferences"};
    makeServiceErratic();
    // Starting a tunnel no longer reports it connected, which leaves that event to the random
    // reports in case 2.
    engine.connectOnStart = false;
    std::vector<std::shared_ptr<Pending<Reply>>> replies;
    std::vector<std::shared_ptr<Pending<void>>> ticks;

    for (int step = 0; step < 300; ++step) {
        switch (pick(0, 4)) {
            case 0: {
                Command command = op(operations[pick(0, 7)]);
                // The fields are filled in whichever operation was drawn, so each command is
                // complete for its kind.
                command.nodeId = pick(0, 1) != 0 ? "de-1" : "fr-1";
                command.deviceName = "Desk";
                command.preferences = Preferences{};
                replies.push_back(spawn(controller.execute(command)));
                break;
            }
            case 1:
                // Ticks never overlap one another here, but commands may overlap both ticks and
                // other commands.
                if (ticks.empty() || ticks.back()->done) {
                    ticks.push_back(spawn(controller.tick()));
                }
                break;
            case 2:
                // Before the first engine start there is no callback, and the draw below would get
                // an upper end of -1.
                if (!engine.callbacks.empty()) {
                    const EngineEvent events[] = {EngineEvent::connected(), EngineEvent::exited(),
                                                  EngineEvent::reconnecting(),
                                                  EngineEvent::traffic(step, step)};
                    // The index covers all tunnels started so far, so an event often comes from
                    // one that was already replaced.
                    engine.report(events[pick(0, 3)],
                                  static_cast<std::size_t>(
                                      pick(0, static_cast<int>(engine.callbacks.size()) - 1)));
                }
                break;
            // Rolls 3 and 4 both land here, so about two steps in five let time pass.
            default:
                advance(std::chrono::milliseconds{pick(0, 3000)});
                break;
        }
    }
    auto last = spawn(controller.shutdown());
    for (int i = 0; i < 600 && !last->done; ++i) {
        advance(1s);
    }
    // Time runs on after the shutdown so that delayed answers and timers can wake and finish
    // before the sleepers are counted.
    advance(10min);

    EXPECT_TRUE(last->done);
    for (const auto& reply : replies) {
        // The reply's ok flag is not checked, since a refused or cancelled command is a proper
        // outcome in this mix.
        EXPECT_TRUE(reply->done);
        EXPECT_FALSE(reply->error) << "execute never fails";
    }
    for (const auto& tick : ticks) {
        EXPECT_TRUE(tick->done);
        EXPECT_FALSE(tick->error) << "tick never fails";
    }
    EXPECT_FALSE(controller.busy());
    EXPECT_FALSE(controller.cancelling());
    EXPECT_FALSE(controller.connecting());
    EXPECT_FALSE(controller.current());
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(clock.sleepers(), 0U) << "nothing may still wait";
}

// Range leaves out its end, so the seeds are 1 to 20.
INSTANTIATE_TEST_SUITE_P(Seeds, Interleaving, ::testing::Range(1U, 21U));

}  // namespace
}  // namespace quorvane::testing
