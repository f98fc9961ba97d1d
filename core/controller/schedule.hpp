#pragma once

// When the controller's maintenance comes back to the account service and
// to a tunnel that ended. One device is served well by fixed timings; a
// fleet is not: devices that lost their gateway or their service together
// would come back together, every 30 seconds, in step. The spread schedule
// keeps what one user sees (a first try within half a second, a fresh plan
// about every half minute) and gives each device a phase of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "core/async/clock.hpp"

namespace quorvane {

class Schedule {
public:
    virtual ~Schedule() = default;

    // Before the first automatic try after the tunnel ended by itself.
    virtual Duration firstTry() = 0;
    // Before the next automatic try, after `failed` tries that failed in a row.
    virtual Duration nextTry(int failed) = 0;
    // Until the next periodic refresh, after `failed` refreshes that failed
    // in a row (0: the last one succeeded).
    virtual Duration refresh(int failed) = 0;
    // Until the next renewal try after `failed` renewals that failed in a row.
    virtual Duration renewalRetry(int failed) = 0;
    // Until the first renewal of a grant just taken or brought back.
    virtual Duration firstRenewal() = 0;
    // Before the first refresh of a helper that started with the account and
    // locations the last one kept, which the app is shown meanwhile.
    virtual Duration keptRefresh() = 0;
    // Whether a grant the tunnel no longer uses is kept while the user
    // still wants the tunnel and its gateway merely went silent: the next
    // automatic try, and one after a restart, use it without asking the
    // service, and once the tries are spent its gateway is watched for.
    virtual bool keepsGrants() const = 0;
    // While a kept grant's gateway is watched for: the pause after `looks`
    // looks that found nothing (each one the tunnel's own start, which asks
    // the service nothing).
    virtual Duration gatewayWatch(int looks) = 0;
};

// The plain timings: the first try at once, later ones 8 s apart, a refresh
// every 30 s whatever happened to the last one, a renewal retried after 10 s.
class FixedSchedule final : public Schedule {
public:
    Duration firstTry() override { return Duration::zero(); }
    Duration nextTry(int /*failed*/) override { return std::chrono::seconds{8}; }
    Duration refresh(int /*failed*/) override { return std::chrono::seconds{30}; }
    Duration renewalRetry(int /*failed*/) override { return std::chrono::seconds{10}; }
    Duration firstRenewal() override { return std::chrono::seconds{60}; }
    Duration keptRefresh() override { return Duration::zero(); }
    bool keepsGrants() const override { return false; }
    Duration gatewayWatch(int /*looks*/) override { return std::chrono::seconds{8}; }
};

// Jittered timings with their own random source:
// - the first try anywhere in the first half second;
// - later tries from about 8 s, doubling, at most 60 s, each between half
//   and the whole of its step;
// - the refresh period anywhere from 24 to 36 s (30 on average), drawn
//   anew every time, so devices that started together drift apart;
// - failed refreshes and renewals back off from their period, doubling, to
//   at most 2 minutes, again between half and the whole of the step, so no
//   device waits longer than that once the service is back;
// - the first renewal of a grant 30-60 s after it was taken or brought back;
// - a helper that kept its last state refreshes within its first period
//   rather than in the second in which a whole fleet may have restarted;
// - grants kept through a silent gateway, which is looked for every 2-4 s
//   once the tries are spent, and every 15-30 s after 40 looks.
class SpreadSchedule final : public Schedule {
public:
    explicit SpreadSchedule(std::uint64_t seed) : random_{seed} {}

    Duration firstTry() override { return between(Duration::zero(), halfSecond); }
    Duration nextTry(int failed) override {
        return backOff(std::chrono::seconds{8}, failed, tryCap);
    }
    Duration refresh(int failed) override {
        if (failed <= 0) {
            return between(std::chrono::seconds{24}, std::chrono::seconds{36});
        }
        return backOff(std::chrono::seconds{30}, failed, waitCap);
    }
    Duration renewalRetry(int failed) override {
        return backOff(std::chrono::seconds{10}, failed, waitCap);
    }
    Duration firstRenewal() override {
        return between(std::chrono::seconds{30}, std::chrono::seconds{60});
    }
    Duration keptRefresh() override { return between(Duration::zero(), std::chrono::seconds{30}); }
    bool keepsGrants() const override { return true; }
    // A gateway gone for good is not started against every few seconds
    // for ever: after about two minutes of looks, one every 15-30 s.
    Duration gatewayWatch(int looks) override {
        if (looks >= 40) {
            return between(std::chrono::seconds{15}, std::chrono::seconds{30});
        }
        return between(std::chrono::seconds{2}, std::chrono::seconds{4});
    }

private:
    static constexpr Duration halfSecond = std::chrono::milliseconds{500};
    static constexpr Duration tryCap = std::chrono::seconds{60};
    static constexpr Duration waitCap = std::chrono::minutes{2};

    Duration between(Duration low, Duration high) {
        std::uniform_int_distribution<Duration::rep> pick{low.count(), high.count()};
        return Duration{pick(random_)};
    }
    // `base` doubled for every failure after the first, capped, then a
    // point between half of that and all of it.
    Duration backOff(Duration base, int failed, Duration cap) {
        Duration step = base;
        for (int i = 1; i < failed && step < cap; ++i) {
            step *= 2;
        }
        step = std::min(step, cap);
        return between(step / 2, step);
    }

    std::mt19937_64 random_;
};

}  // namespace quorvane
