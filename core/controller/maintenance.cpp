// Maintenance: what the controller does between commands, on its own
// clock or because something under the tunnel happened. Expiry and renewal
// of the grant, automatic reconnection and the gateway watch, the engine's
// own re-establishment given a deadline, the periodic refresh, and the
// network changes that bring any of them forward.

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <utility>

#include "core/controller/controller.hpp"
#include "core/controller/shared.hpp"
#include "core/controller/verdict.hpp"

namespace quorvane {

using namespace controllerShared;

namespace {

using namespace std::chrono_literals;

constexpr Duration nextRenewal = 120s;
constexpr int maxReconnections = 3;

}  // namespace

Task<void> Controller::tick() {
    co_await shielded(tickNow());
}

Task<void> Controller::tickNow() {
    if (busy() || cancel_) {
        co_return;
    }
    running_.emplace<Ticking>(executor_);
    co_await maintain();
    // Fired before the record goes: whoever waits for it sees it fired.
    std::get<Ticking>(running_).ended.fire();
    running_.emplace<Idle>();
}

Task<void> Controller::maintain() {
    const std::int64_t started = generation_;
    if (wanted_ && current_) {
        const VPNConnection grant = *current_;
        // A grant kept through a silent gateway that ran out is only
        // forgotten: the tunnel was already down and stays given up.
        if (hasExpired(grant, clock_.now()) && !tunnel_) {
            co_await stopTunnel();
        } else if (hasExpired(grant, clock_.now())) {
            co_await takeDown(State::attention);
            co_return;
        }
    }
    if (wanted_ && current_) {
        const VPNConnection grant = *current_;
        if (grant.connectionId && clock_.now() >= renewAt_) {
            if (!co_await renewGrant(*grant.connectionId)) {
                co_return;
            }
        }
        if (generation_ != started) {
            co_return;
        }
    }
    if (std::exchange(networkBack_, false) && wanted_ && state_ != State::connected) {
        // Whatever the tries before met (an outage may have used them all),
        // the network that came back gets every one anew, the first now.
        retries_ = 0;
        retryAt_ = std::min(retryAt_, clock_.now());
    }
    // Also without a grant: a try that failed gave it back, and the tries
    // left still come.
    if (reconnectionDue()) {
        co_await reconnect(returnTo_);
    } else if (gatewayWatchDue()) {
        co_await watchGateway();
    } else if (reestablishingTooLong()) {
        co_await abandonReestablishment();
    } else if (std::exchange(moved_, false) && wanted_ && current_ && state_ == State::connected) {
        // Not one of the tries: the tunnel did not fail, its network moved.
        const int tries = retries_;
        co_await reconnect(current_->nodeId.value_or(""));
        retries_ = tries;
    }
    if (clock_.now() >= refreshAt_) {
        refreshAt_ = clock_.now() + schedule_->refresh(refreshFailures_);
        std::exception_ptr error;
        try {
            co_await refresh();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            const Verdict verdict = classify(error);
            ++refreshFailures_;
            refreshAt_ =
                clock_.now() + std::max(schedule_->refresh(refreshFailures_), verdict.retryAfter);
            const Reply answer = co_await failure(verdict);
            recordOutcome(Command{.operation = "scheduled refresh"}, answer);
        }
    }
}

// Returns false when the tick must end here (the grant is lost or refused).
Task<bool> Controller::renewGrant(const std::string& connectionId) {
    std::exception_ptr error;
    try {
        const VPNConnection renewed = co_await api_.renew(connectionId);
        if (current_) {
            current_->expiresAt = renewed.expiresAt;
        }
        renewAt_ = clock_.now() + nextRenewal;
        renewalFailures_ = 0;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_await keepState();
        co_return true;
    }
    // Refused for good: the sign-in or the plan is gone (the failure's own
    // recovery), or the grant is. Anything else is tried again soon.
    const Verdict verdict = classify(error);
    if (!verdict.endsRenewal()) {
        ++renewalFailures_;
        renewAt_ =
            clock_.now() + std::max(schedule_->renewalRetry(renewalFailures_), verdict.retryAfter);
        co_return true;
    }
    if (verdict.grantGone && !tunnel_) {
        // A kept grant the service let go: nothing left to watch with.
        current_.reset();
        watchAt_ = SystemTime::max();
        co_await keepState();
        co_return false;
    }
    const Reply answer = co_await failure(verdict);
    recordOutcome(Command{.operation = "renewal"}, answer);
    if (verdict.grantGone) {
        co_await takeDown(State::disconnected);
    }
    co_return false;
}

// The tries are spent, but the grant of the last one was kept because its
// gateway merely went silent: the tunnel's own start looks for that
// gateway every few seconds, which reaches nothing but the gateway (the
// block lets through no other) and asks the service nothing. The state
// stays given up until a look finds the gateway back.
bool Controller::gatewayWatchDue() const {
    return wanted_ && current_ && !tunnel_ && !connectionTask_ && state_ == State::disconnected &&
           snapshot_.preferences.autoReconnect && !reconnectionAllowed() &&
           clock_.now() >= watchAt_;
}

Task<void> Controller::watchGateway() {
    const int tries = retries_;
    std::get<Ticking>(running_).watching = true;
    ++looks_;
    co_await reconnect(current_->nodeId.value_or(returnTo_));
    std::get<Ticking>(running_).watching = false;
    // Found: the tunnel is up with all its tries ahead; not found: still
    // given up, none used.
    retries_ = state_ == State::connected ? 0 : tries;
}

bool Controller::reconnectionAllowed() const {
    return wanted_ && snapshot_.preferences.autoReconnect && retries_ < maxReconnections;
}

bool Controller::reconnectionDue() const {
    return reconnectionAllowed() && state_ == State::disconnected && clock_.now() >= retryAt_;
}

bool Controller::reestablishingTooLong() const {
    return wanted_ && current_ && tunnel_ && state_ == State::reconnecting &&
           clock_.now() >= tunnel_->reestablishBy;
}

// The engine's own restart did not bring the tunnel back in time: it counts
// as a failed tunnel. With tries left the next one starts now (it stops the
// old tunnel first); without, the tunnel goes down, the block stays with
// the reason, and a network that comes back tries again.
Task<void> Controller::abandonReestablishment() {
    tunnel_->reestablishBy = SystemTime::max();
    returnTo_ = current_->nodeId.value_or("");
    events_->record(eventKinds::state, "the tunnel did not re-establish itself in time");
    if (reconnectionAllowed()) {
        co_await reconnect(returnTo_);
        co_return;
    }
    co_await stopTunnel();
    if (guard_ != nullptr) {
        try {
            co_await guard_->hold(snapshot_.preferences, nullptr, returnTo_);
        } catch (...) {
            // The block of the tunnel stays in force.
        }
    }
    setState(State::disconnected);
    snapshot_.message = connectivityMessage;
}

Task<void> Controller::reconnect(std::string node) {
    const int before = retries_;
    const std::int64_t attempt = ++generation_;
    Command described{.operation = "reconnection", .nodeId = node};
    const std::exception_ptr error = co_await runConnectionTask(std::move(node), attempt, true);
    retries_ = before + 1;
    if (!error) {
        co_return;
    }
    const Verdict verdict = classify(error);
    if (verdict.recovery == Verdict::Recovery::cancelled) {
        co_return;
    }
    const Reply answer = co_await failure(verdict);
    if (!watching()) {
        recordOutcome(described, answer);
    }
    // A failed try leaves the user's wish standing, so the tries left still
    // come, unless something took the tunnel down for good meanwhile: a
    // cancel or a command (a new generation), or the failure's own recovery
    // (a lost sign-in, an ended plan). Each failure is shown; after the last
    // one the tunnel is down and the snapshot says why.
    if (generation_ != attempt || state_ != State::disconnected) {
        co_return;
    }
    // After the last try the user's wish still stands and the block holds:
    // only the user ends it, and a network that comes back tries again.
    if (!watching()) {
        snapshot_.message = answer.error.value_or(connectivityMessage);
    }
    wanted_ = true;
    retryAt_ = clock_.now() + std::max(schedule_->nextTry(retries_), verdict.retryAfter);
    watchAt_ = current_ ? clock_.now() + schedule_->gatewayWatch(looks_) : SystemTime::max();
    if (current_ && !watching() && !reconnectionAllowed() && snapshot_.preferences.autoReconnect) {
        events_->record(eventKinds::state,
                        "every try spent; the gateway is looked for with the grant kept");
    }
}

void Controller::requestMaintenanceAt(SystemTime at) {
    const Duration wait = at - clock_.now();
    if (wait <= Duration::zero()) {
        requestMaintenance();
        return;
    }
    // The wake-up may outlive the controller; it touches it only while it
    // is still there.
    asio::co_spawn(
        executor_,
        [this, &clock = clock_, wait, alive = alive_]() -> Task<void> {
            try {
                co_await clock.sleep(wait);
            } catch (const boost::system::system_error&) {
                co_return;
            }
            if (*alive) {
                requestMaintenance();
            }
        },
        [](const std::exception_ptr&) {});
}

void Controller::requestMaintenance() {
    maintenanceDue_->fire();
}

// A cancel returns rather than throws: the maintenance loop races this
// against its period every two seconds, and the loser of that race is
// cancelled each time. The request stays pending for the next wait.
Task<void> Controller::maintenanceRequested() {
    // Another waiter may have taken the request first: then this one waits
    // for the next. A request and a cancel that came together leave the
    // request for the next wait too.
    while (!maintenanceDue_->fired()) {
        try {
            co_await maintenanceDue_->wait();
        } catch (const boost::system::system_error&) {
            co_return;
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return;
        }
    }
    maintenanceDue_.emplace(executor_);
}

void Controller::networkChanged(NetworkChange change) {
    // During an automatic try `wanted_` is down until it ends; the try may
    // still fail for the network it started on.
    if (!wanted_ && !(connectionTask_ && connectionTask_->automatic)) {
        return;
    }
    // A tunnel already re-establishing itself is left to it (its time is
    // bounded): a burst of route messages must not restart it over and over.
    if (wanted_ && current_ && tunnel_ && state_ == State::connected) {
        if (change == NetworkChange::returned) {
            return;  // the same path as before: nothing to mend
        }
        // The tunnel's path may be gone with the old network: it is brought
        // up anew at once instead of noticing by its own time-out.
        moved_ = true;
    } else {
        networkBack_ = true;
        retryAt_ = std::min(retryAt_, clock_.now());
    }
    requestMaintenance();
}

}  // namespace quorvane
