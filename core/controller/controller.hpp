#pragma once

// The connection controller: the helper's single owner of the snapshot the
// app sees, of the connection grant and of the records and flags that keep
// long operations apart. Every operation runs on one serial executor; state
// changes only between two co_awaits, so no field needs a lock.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/api/api_client.hpp"
#include "core/api/identity_store.hpp"
#include "core/async/clock.hpp"
#include "core/async/one_shot.hpp"
#include "core/async/started.hpp"
#include "core/async/task.hpp"
#include "core/controller/schedule.hpp"
#include "core/controller/traffic_guard.hpp"
#include "core/controller/tunnel_engine.hpp"
#include "core/controller/verdict.hpp"
#include "core/records/errors.hpp"
#include "core/records/events.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {

class Controller {
public:
    // The state as the controller keeps it; the snapshot it hands out names
    // it (`name`, one of `states::`), and only that name goes on the wire.
    enum class State {
        unactivated,
        disconnected,
        connecting,
        switching,
        connected,
        reconnecting,
        cancelling,
        disconnecting,
        attention,
    };
    static std::string_view name(State state);

    // `executor` is the serial executor every operation, the connection task
    // and every engine event runs on (the helper's io_context). Without a
    // `guard` nothing is blocked outside the tunnel.
    Controller(Executor executor, APIClient& api, IdentityStore& store, TunnelEngine& engine,
               Clock& clock, TrafficGuard* guard = nullptr);
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The timings of maintenance; the fixed schedule until set.
    void scheduleWith(std::unique_ptr<Schedule> schedule) { schedule_ = std::move(schedule); }

    // Where state changes and the outcome of every command but "status" are
    // recorded; nowhere until set. `recorder` outlives the controller.
    void recordTo(EventRecorder& recorder) { events_ = &recorder; }

    // Why split tunnelling cannot work on this machine (none: it can), as
    // every snapshot from now on says.
    void splitUnavailableBecause(std::optional<std::string> sentence) {
        splitUnavailable_ = std::move(sentence);
    }

    // A copy of the snapshot; never waits, never changes anything.
    Snapshot status() const;

    // Runs one command and answers it exactly once; never fails. Cancelling
    // the caller does not abort the command (only `cancel` does).
    Task<Reply> execute(Command command);

    // Aborts a running connection attempt and stops the tunnel. Never refused.
    Task<Reply> cancel();

    // Maintenance: expiry, renewal, reconnection, periodic refresh. Never fails.
    Task<void> tick();

    // Cancels whatever runs and stops the tunnel; returns only once a cancel
    // already under way has ended too. The service manager's stop, not the
    // user's disconnect: the block and the user's wish stay as they are, for
    // the next start (or the unit's clean-up) to act on.
    Task<void> shutdown();

    // The helper before this one ended while the user wanted the tunnel to
    // `node`: it comes back as an automatic reconnection would, the block
    // kept through each try, and a failed one says why in the snapshot.
    // The state the last helper kept is shown first, and its grant, while
    // valid, brings the tunnel back without asking the service.
    // Does nothing while something else runs. Never fails.
    Task<void> resume(std::string node);

    // A helper's start with nothing to resume: shows the account and the
    // locations the last helper kept and schedules the first refresh at the
    // schedule's moment, giving back a grant nobody wants any more. False
    // when nothing was kept: the caller refreshes now. Never fails.
    Task<bool> restore();

    // Something happened that the next tick should handle now rather than
    // when the maintenance period runs out (the tunnel's process ended, the
    // network changed). Whoever calls `tick` waits for it beside its period.
    void requestMaintenance();
    // Ends once maintenance has been requested since the last time it ended;
    // a cancel of the caller ends it early, leaving the request pending.
    Task<void> maintenanceRequested();

    // What the network under the tunnel did.
    enum class NetworkChange {
        moved,     // a default route other than the last one, or a wake from sleep
        returned,  // the last default route came back as it was
    };
    // A tunnel the user wants but that is down (waiting for its next
    // automatic try, or out of tries) gets all its tries anew, the first
    // at once: a network that comes back brings the tunnel back. A
    // connected tunnel is brought up anew at the next tick, which is asked
    // for at once, only when the network moved.
    void networkChanged(NetworkChange change = NetworkChange::moved);

    // Read-only views of the scheduling state, for the daemon and for tests.
    bool busy() const { return !std::holds_alternative<Idle>(running_); }
    bool cancelling() const { return cancel_.has_value(); }
    bool wanted() const { return wanted_; }
    std::int64_t generation() const { return generation_; }
    int retries() const { return retries_; }
    SystemTime renewAt() const { return renewAt_; }
    SystemTime refreshAt() const { return refreshAt_; }
    SystemTime retryAt() const { return retryAt_; }
    const std::optional<VPNConnection>& current() const { return current_; }
    bool connecting() const { return connectionTask_.has_value(); }

    // The notice while the kill switch blocks traffic for a tunnel that is
    // down.
    static const std::string blockedNotice;

private:
    friend struct ControllerProbe;  // tests: the failure recovery on its own

    using Operation = Task<void> (Controller::*)(const Command&);

    // What runs (`running_`): nothing, a command or a start-up step (resume,
    // restore), or a tick.
    struct Idle {};
    struct Operating {};
    struct Ticking {
        explicit Ticking(const Executor& executor) : ended{executor} {}
        // Fired when the tick ends: a connect that interrupts a gateway
        // look waits for it.
        OneShot ended;
        // A look for a kept grant's gateway runs: the state stays given up,
        // its failures are neither shown nor recorded.
        bool watching = false;
    };
    // A cancel under way; `shutdown` waits for its end.
    struct Cancelling {
        explicit Cancelling(const Executor& executor) : ended{executor} {}
        OneShot ended;
    };
    bool watching() const {
        const auto* tick = std::get_if<Ticking>(&running_);
        return tick != nullptr && tick->watching;
    }

    // The public operations run their bodies through `shielded`: once
    // started, a command, a cancel or a tick runs to its end even when its
    // caller goes away, so no flag is left set and no attempt orphaned.
    template <class T>
    Task<T> shielded(Task<T> task);
    Task<Reply> executeNow(Command command);
    Task<Reply> cancelNow();
    Task<void> tickNow();
    Task<void> resumeNow(std::string node);
    Task<bool> restoreNow();
    // Shows what the store kept; false when there is nothing to show.
    Task<bool> showKept();
    // Keeps the shown account, locations and the grant held, when changed.
    Task<void> keepState();

    // Reloads identity, account and locations into the snapshot.
    Task<void> refresh();

    // One connection attempt to `node`, numbered `attempt` (the generation it
    // was started with), `automatic` for a try of the controller's own.
    // Runs inside the cancellable connection task.
    Task<void> connect(std::string node, std::int64_t attempt, bool automatic);

    // Applies what the tunnel of attempt `attempt` reported.
    void event(EngineEvent reported, std::int64_t attempt);

    // Engine down first, then the grant given back (at most ~3 s more).
    // Never fails, and runs to its end even when its caller is cancelled.
    Task<void> stopTunnel();

    // Turns an error, as `classify` reads it, into a reply and performs the
    // recovery it calls for.
    Task<Reply> failure(Verdict verdict);

    Task<void> perform(const Command& command);
    Task<void> refreshOperation(const Command& command);
    Task<void> activateOperation(const Command& command);
    Task<void> connectOperation(const Command& command);
    Task<void> renameOperation(const Command& command);
    Task<void> preferencesOperation(const Command& command);
    Task<void> deactivateOperation(const Command& command);

    // Starts `connect` as the cancellable connection task, waits for it and
    // returns its failure (null on success).
    Task<std::exception_ptr> runConnectionTask(std::string node, std::int64_t attempt,
                                               bool automatic);
    // `leaving`: a tunnel is up, and its own block stays until it is down.
    Task<void> bringUp(const std::string& node, std::int64_t attempt, bool leaving, bool automatic);
    // The tunnel of the grant held, without asking the service anything.
    Task<void> bringUpKept(const std::string& node, std::int64_t attempt);
    Task<void> startEngine(const std::string& node, std::int64_t attempt);
    // A grant held that a try may use again for `node`.
    bool grantReusable(const std::string& node) const;
    // The engine down; the grant stays held.
    Task<void> stopEngine();
    bool gatewayWatchDue() const;
    Task<void> watchGateway();
    Task<void> awaitRelease();
    Task<void> rememberNode(const std::string& node);
    Task<void> abortIfStale(std::int64_t attempt);
    Task<void> stopTunnelNow();
    Task<void> giveBack(std::string connectionId);
    // The state to show once the tunnel is gone: a running tunnel's state
    // becomes disconnected, any other stays.
    State shownDown() const;
    // The kill switch's two moves; without a guard they do nothing.
    Task<void> holdTraffic(const VPNConnection* grant, const std::string& node);
    Task<void> releaseTraffic();
    // The tunnel the user wanted is taken down for good: nothing is wanted
    // any more, the engine stops and the grant goes back, the block lifts
    // (lockdown stays), and the state becomes `next`.
    Task<void> takeDown(State next);

    Task<void> signInLost();
    Task<void> maintain();
    Task<bool> renewGrant(const std::string& connectionId);
    Task<void> reconnect(std::string node);
    // Asks for maintenance at `at` rather than at the next period.
    void requestMaintenanceAt(SystemTime at);
    bool reconnectionDue() const;
    bool reestablishingTooLong() const;
    Task<void> abandonReestablishment();
    bool reconnectionAllowed() const;

    void setState(State state);
    // The snapshot of a device this computer no longer has.
    void reset();
    void recordOutcome(const Command& command, const Reply& answer) const;

    Reply reply(bool ok, std::optional<std::string> error = std::nullopt,
                std::optional<std::string> code = std::nullopt) const;

    Executor executor_;
    APIClient& api_;
    IdentityStore& store_;
    TunnelEngine& engine_;
    Clock& clock_;
    TrafficGuard* guard_;
    std::optional<std::string> splitUnavailable_;
    EventRecorder* events_ = &discardEvents();

    // Everything the app sees but the state, which is `state_` and is named
    // into the copy `status` and every reply hand out.
    Snapshot snapshot_;
    State state_ = State::unactivated;
    std::optional<VPNConnection> current_;
    // The running connection attempt: its task, which a cancel stops and
    // waits for, and whether it is an automatic try (shown "reconnecting";
    // its failure keeps the block, and a silent gateway's grant). Set once
    // the task has run up to its first wait, so the attempt itself takes
    // `automatic` as an argument.
    struct ConnectionTask {
        std::shared_ptr<Started<void>> task;
        bool automatic = false;
    };
    std::optional<ConnectionTask> connectionTask_;
    // The engine's tunnel, from the start of its engine to every stop: the
    // attempt that started it (the events of any other are dropped) and,
    // while the engine re-establishes it by itself, when that counts as
    // failed and the tunnel is brought up anew as one of the tries.
    struct EngineTunnel {
        std::int64_t attempt = 0;
        SystemTime reestablishBy = SystemTime::max();
    };
    std::optional<EngineTunnel> tunnel_;

    // What runs, each with the data that belongs to it: one command, tick,
    // resume or restore at a time (`busy`; anything else meanwhile is
    // refused or returns), and beside it at most one cancel (no command or
    // tick starts meanwhile).
    std::variant<Idle, Operating, Ticking> running_;
    std::optional<Cancelling> cancel_;

    // The flags, each with who sets it, who clears it, and what it guards:
    // set once up (or a try failed with tries left), cleared by take-downs: renewal, reconnection
    bool wanted_ = false;
    // raised by connect, cancel and reconnection, never lowered: older attempts' work is stale
    std::int64_t generation_ = 0;
    // set by networkChanged under a connected tunnel, cleared by the next tick, which restarts it
    bool moved_ = false;
    // set by networkChanged under a tunnel that is down, cleared by the next tick: tries anew
    bool networkBack_ = false;
    // set by shutdown, never cleared: the stop releases no block and keeps the user's wish
    bool stopping_ = false;

    SystemTime renewAt_ = SystemTime::max();
    SystemTime refreshAt_ = SystemTime::min();
    SystemTime retryAt_ = SystemTime::max();
    // The next look for the gateway of a grant kept after the tries, and
    // the looks since the tunnel was last up.
    SystemTime watchAt_ = SystemTime::max();
    int looks_ = 0;
    // What the store holds for the next helper, to write only changes.
    KeptState kept_;
    // A grant the last helper kept, until the resume uses it or it goes back.
    std::optional<VPNConnection> inherited_;
    // Automatic tries since the tunnel came up; reset when one comes up.
    int retries_ = 0;
    // Scheduled refreshes and renewals that failed in a row.
    int refreshFailures_ = 0;
    int renewalFailures_ = 0;
    std::unique_ptr<Schedule> schedule_ = std::make_unique<FixedSchedule>();
    // Cleared when the controller goes, for the wake-ups it left sleeping.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The node an automatic reconnection brings the tunnel back to: the one
    // of the grant held when the tunnel ended, kept when a try fails and
    // gives that grant back.
    std::string returnTo_;
    // Fired by requestMaintenance, taken (and armed anew) by
    // maintenanceRequested: the next tick comes at once.
    std::optional<OneShot> maintenanceDue_;
};

// The controller as the helper protocol's endpoint: the request service
// hands every decoded command to `execute`.
class ControllerProtocol final : public HelperProtocol {
public:
    explicit ControllerProtocol(Controller& controller) : controller_{controller} {}

    Task<Reply> send(Command command) override {
        co_return co_await controller_.execute(std::move(command));
    }

private:
    Controller& controller_;
};

}  // namespace quorvane
