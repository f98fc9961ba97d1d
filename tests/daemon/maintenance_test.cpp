/*
 * Runs the daemon's `maintain` task on a clock that the tests move by hand, so its pauses cost no
 * real time. The first tests put a recorder behind it and compare a log of what was asked and at
 * which second. The later ones join it to the real controller and leave the clock still, so that
 * only a wake-up can explain new work. In each case `io.poll()` runs whatever is ready and
 * returns, and the task is cancelled and polled once more before the objects it uses are
 * destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/controller/controller.hpp"
#include "helper/daemon/daemon.hpp"
#include "tests/controller/harness.hpp"

namespace quorvane::helper {
namespace {

using namespace std::chrono_literals;

// Logs what the maintenance task asks of the controller, with the clock's
// time; each tick takes a second of clock time.
struct Recorder final : HelperProtocol {
    explicit Recorder(ManualClock& c) : clock{c} {}
    Task<Reply> send(Command command) override {
        log.push_back(command.operation + "@" + std::to_string(elapsed()));
        co_return Reply{.ok = true};
    }
    // Logged at the start, and the tick then lasts a second of clock time. That makes a pause
    // counted from the tick's end differ from one counted from its start.
    Task<void> tick() {
        log.push_back("tick@" + std::to_string(elapsed()));
        co_await clock.sleep(1s);
    }
    long elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
    }
    ManualClock& clock;
    // Declared after `clock`, because its initial value is read from it.
    SystemTime start = clock.now();
    std::vector<std::string> log;
};

TEST(Maintenance, RefreshesOnceThenTicksTwoSecondsAfterEachTickEnded) {
    asio::io_context io;
    ManualClock clock;
    Recorder controller{clock};
    asio::cancellation_signal stop;
    asio::co_spawn(io,
                   maintain(ControllerHooks{controller, [&] { return controller.tick(); },
                                            []() -> Task<void> { co_return; }},
                            clock),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.poll();
    // Ticks start at 2, 5 and 8: each lasts one second and two more pass before the next. The
    // fourth would start at 11, beyond the ten seconds.
    clock.advance(10s, [&] { io.poll(); });
    EXPECT_EQ(controller.log,
              (std::vector<std::string>{"refresh@0", "tick@2", "tick@5", "tick@8"}));
    // Emitting only asks for the cancellation; the poll after it lets the task act on it and end.
    // The second advance would show a tick at 11 if the task lived on.
    stop.emit(asio::cancellation_type::all);
    io.poll();
    clock.advance(10s, [&] { io.poll(); });
    EXPECT_EQ(controller.log.size(), 4u) << "no tick after the task was cancelled";
}

// A start that showed what the last helper kept has no refresh of its
// own; one that found nothing refreshes at once.
TEST(Maintenance, AStartThatRestoredTheKeptStateSendsNoRefresh) {
    for (const bool kept : {true, false}) {
        asio::io_context io;
        ManualClock clock;
        Recorder controller{clock};
        ControllerHooks hooks{controller, [&] { return controller.tick(); },
                              []() -> Task<void> { co_return; }};
        hooks.restore = [&controller, kept]() -> Task<bool> {
            controller.log.push_back("restore");
            co_return kept;
        };
        asio::cancellation_signal stop;
        asio::co_spawn(io, maintain(hooks, clock),
                       asio::bind_cancellation_slot(stop.slot(), asio::detached));
        io.poll();
        // Long enough for the tick at 2 and too short for the one at 5, so both cases end with a
        // single tick and differ only in the refresh.
        clock.advance(3s, [&] { io.poll(); });
        stop.emit(asio::cancellation_type::all);
        io.poll();
        EXPECT_EQ(controller.log,
                  kept ? (std::vector<std::string>{"restore", "tick@2"})
                       : (std::vector<std::string>{"restore", "refresh@0", "tick@2"}));
    }
}

// The real controller under the daemon's maintenance loop, on a clock that
// never moves: what the loop does here it did without waiting for a period.
class MaintenanceLoop : public testing::ControllerTest {
protected:
    void startLoop() {
        asio::co_spawn(
            io,
            maintain(ControllerHooks{protocol, [this] { return controller.tick(); },
                                     [this] { return controller.shutdown(); },
                                     [this] { return controller.maintenanceRequested(); }},
                     clock),
            asio::bind_cancellation_slot(stop.slot(), asio::detached));
        poll();
    }
    // The hooks capture `this`, so the loop must end before the members and the base fixture are
    // gone.
    ~MaintenanceLoop() override {
        stop.emit(asio::cancellation_type::all);
        poll();
    }
    long starts() const {
        return std::count(engine.calls.begin(), engine.calls.end(), "start de-1");
    }

    ControllerProtocol protocol{controller};
    asio::cancellation_signal stop;
};

TEST_F(MaintenanceLoop, AnExitedTunnelIsReconnectedWithoutThePeriodPassing) {
    connectedTo("de-1");
    startLoop();
    // One start, from `connectedTo`: the loop's own beginning must not start the tunnel again, or
    // the count of two below would mean nothing.
    ASSERT_EQ(starts(), 1);
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(state(), "connected");
    // The exit is counted as one retry, although no clock time has passed.
    EXPECT_EQ(controller.retries(), 1);
}

TEST_F(MaintenanceLoop, ANetworkChangeBringsTheTunnelUpAnewWithoutThePeriodPassing) {
    connectedTo("de-1");
    startLoop();
    controller.networkChanged();
    poll();
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(state(), "connected");
}

}  // namespace
}  // namespace quorvane::helper
