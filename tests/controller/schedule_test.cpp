// The maintenance schedule: the spread timings' bounds, and the controller
// waiting as the schedule and the service say.

#include <gmock/gmock.h>

#include <set>

#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

struct Bounds {
    std::string name;
    std::function<Duration(Schedule&)> draw;
    Duration low;
    Duration high;
};

void PrintTo(const Bounds& bounds, std::ostream* out) {
    *out << bounds.name;
}

class SpreadBounds : public ::testing::TestWithParam<Bounds> {};

TEST_P(SpreadBounds, EveryDrawFallsWithinItsStepAndTheDrawsDiffer) {
    SpreadSchedule schedule{7};
    std::set<Duration::rep> seen;
    for (int i = 0; i < 2'000; ++i) {
        const Duration d = GetParam().draw(schedule);
        ASSERT_GE(d, GetParam().low);
        ASSERT_LE(d, GetParam().high);
        seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 1'000U) << "a spread that does not spread keeps the fleet in step";
}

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
               60s, 120s}),
    CaseName{});

TEST(SpreadSchedule, TheRefreshKeepsItsPeriodOnAverageAndDevicesDriftApart) {
    SpreadSchedule one{1};
    SpreadSchedule other{2};
    Duration a{};
    Duration b{};
    for (int i = 0; i < 1'000; ++i) {
        a += one.refresh(0);
        b += other.refresh(0);
    }
    EXPECT_NEAR(std::chrono::duration<double>(a).count() / 1'000, 30.0, 0.5);
    // Two devices that started together are seconds apart after a while.
    EXPECT_GT(std::chrono::abs(a - b), 5s);
}

// A schedule the test sets.
class SetSchedule final : public Schedule {
public:
    Duration first = 300ms;
    Duration next = 8s;
    Duration period = 30s;
    Duration retry = 10s;
    Duration firstTry() override { return first; }
    Duration nextTry(int /*failed*/) override { return next; }
    Duration refresh(int failed) override { return failed == 0 ? period : 5s; }
    Duration renewalRetry(int /*failed*/) override { return retry; }
};

TEST_F(ControllerTest, ASpreadFirstTryWakesMaintenanceWhenItIsDueNotBefore) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    connectedTo("fr-1");
    auto requested = spawn(controller.maintenanceRequested());
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_EQ(state(), "disconnected");
    EXPECT_FALSE(requested->done) << "the try is not due yet";
    tick();
    EXPECT_EQ(engine.calls.size(), 2U) << "a tick before the try is due does not reconnect";

    advance(300ms);
    EXPECT_TRUE(requested->done) << "maintenance is asked for the moment the try is due";
    tick();
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(engine.calls.back(), "start fr-1");
}

TEST_F(ControllerTest, AnExitAfterTheNetworkMovedIsTriedAtOnceAndOnlyOnce) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    connectedTo("fr-1");
    controller.networkChanged(Controller::NetworkChange::moved);
    auto requested = spawn(controller.maintenanceRequested());
    engine.report(EngineEvent::exited());
    poll();
    EXPECT_TRUE(requested->done);
    tick();
    EXPECT_EQ(state(), "connected") << "no spread for this computer's own move";
    const std::size_t starts = engine.calls.size();
    advance(2s);
    tick();
    EXPECT_EQ(engine.calls.size(), starts) << "the move's restart is not made again";
}

TEST_F(ControllerTest, AWakeLeftSleepingOutlivesItsControllerHarmlessly) {
    auto other = std::make_unique<Controller>(io.get_executor(), api, store, engine, clock);
    other->scheduleWith(std::make_unique<SetSchedule>());
    auto reply = spawn(other->execute(connectTo("de-1")));
    ASSERT_TRUE(finish(reply));
    engine.report(EngineEvent::exited());
    poll();
    other.reset();
    advance(1s);  // the wake-up ends without touching the controller (ASan would say)
    SUCCEED();
}

struct Refusal {
    std::string name;
    std::int64_t status;
    std::optional<std::chrono::seconds> retryAfter;
    // When the next scheduled refresh comes after the refused one.
    Duration nextRefresh;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class ScheduledRefreshRefused : public ControllerTest,
                                public ::testing::WithParamInterface<Refusal> {};

TEST_P(ScheduledRefreshRefused, WaitsForTheScheduleOrTheServicesRetryAfter) {
    controller.scheduleWith(std::make_unique<SetSchedule>());
    run(op("refresh"));
    advance(30s);
    Answer refused = Answer::error(GetParam().status, "Busy.");
    if (GetParam().retryAfter) {
        refused = refused.retryingAfter(*GetParam().retryAfter);
    }
    transport.queue("GET /client/account", refused);
    transport.queue("GET /client/account", refused);
    transport.requests.clear();
    tick();
    ASSERT_EQ(transport.count("GET /client/account"), 1U);

    advance(GetParam().nextRefresh - 1s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 1U) << "too early";
    advance(1s);
    tick();
    EXPECT_EQ(transport.count("GET /client/account"), 2U);
}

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
    transport.answer("POST /client/connect",
                     Answer::error(503, "Down for maintenance.").retryingAfter(60s));
    engine.report(EngineEvent::exited());
    advance(300ms);
    tick();
    EXPECT_EQ(controller.retries(), 1);
    EXPECT_GE(controller.retryAt(), clock.now() + 59s) << "not the schedule's 8 s";
}

}  // namespace
}  // namespace quorvane::testing
