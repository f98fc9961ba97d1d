#pragma once

// The connection controller: the helper's single owner of the snapshot the
// app sees, of the connection grant and of the flags that keep long
// operations apart. Every operation runs on one serial executor; state
// changes only between two co_awaits, so no field needs a lock.

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/api/identity_store.hpp"
#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/controller/traffic_guard.hpp"
#include "core/controller/tunnel_engine.hpp"
#include "core/records/errors.hpp"
#include "core/records/events.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {

class Controller {
public:
    // `executor` is the serial executor every operation, the connection task
    // and every engine event runs on (the helper's io_context). Without a
    // `guard` nothing is blocked outside the tunnel.
    Controller(Executor executor, APIClient& api, IdentityStore& store, TunnelEngine& engine,
               Clock& clock, TrafficGuard* guard = nullptr);
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Where state changes and the outcome of every command but "status" are
    // recorded; nowhere until set. `recorder` outlives the controller.
    void recordTo(EventRecorder& recorder) { events_ = &recorder; }

    // A copy of the snapshot; never waits, never changes anything.
    Snapshot status() const { return snapshot_; }

    // Runs one command and answers it exactly once; never fails. Cancelling
    // the caller does not abort the command (only `cancel` does).
    Task<Reply> execute(Command command);

    // Aborts a running connection attempt and stops the tunnel. Never refused.
    Task<Reply> cancel();

    // Reloads identity, account and locations into the snapshot.
    Task<void> refresh();

    // One connection attempt to `node`, numbered `attempt` (the generation it
    // was started with). Runs inside the cancellable connection task.
    Task<void> connect(std::string node, std::int64_t attempt);

    // Applies what the tunnel of attempt `attempt` reported.
    void event(EngineEvent reported, std::int64_t attempt);

    // Engine down first, then the grant given back (at most ~3 s more).
    // Never fails, and runs to its end even when its caller is cancelled.
    Task<void> stopTunnel();

    // Turns an error into a reply and performs the recovery it calls for.
    Task<Reply> failure(std::exception_ptr error);

    // Maintenance: expiry, renewal, reconnection, periodic refresh. Never fails.
    Task<void> tick();

    // Cancels whatever runs and stops the tunnel; returns only once a cancel
    // already under way has ended too.
    Task<void> shutdown();

    // Something happened that the next tick should handle now rather than
    // when the maintenance period runs out (the tunnel's process ended, the
    // network changed). Whoever calls `tick` waits for it beside its period.
    void requestMaintenance();
    // Ends once maintenance has been requested since the last time it ended;
    // a cancel of the caller ends it early by throwing.
    Task<void> maintenanceRequested();

    // The computer woke from sleep or a default route came: a connected
    // tunnel is brought up anew at the next tick, which is asked for at
    // once, and a tunnel waiting for its next automatic try gets it at once.
    void networkChanged();

    // Read-only views of the scheduling state, for the daemon and for tests.
    bool busy() const { return busy_; }
    bool cancelling() const { return cancelling_; }
    bool wanted() const { return wanted_; }
    std::int64_t generation() const { return generation_; }
    int retries() const { return retries_; }
    SystemTime renewAt() const { return renewAt_; }
    SystemTime refreshAt() const { return refreshAt_; }
    SystemTime retryAt() const { return retryAt_; }
    const std::optional<VPNConnection>& current() const { return current_; }
    bool connecting() const { return connectionTask_ != nullptr; }

    // The notice while the kill switch blocks traffic for a tunnel that is
    // down.
    static const std::string blockedNotice;

private:
    struct ConnectionTask;
    using Operation = Task<void> (Controller::*)(const Command&);

    // The public operations run their bodies through `shielded`: once
    // started, a command, a cancel or a tick runs to its end even when its
    // caller goes away, so no flag is left set and no attempt orphaned.
    template <class T>
    Task<T> shielded(Task<T> task);
    Task<Reply> executeNow(Command command);
    Task<Reply> cancelNow();
    Task<void> tickNow();

    Task<void> perform(const Command& command);
    Task<void> refreshOperation(const Command& command);
    Task<void> activateOperation(const Command& command);
    Task<void> connectOperation(const Command& command);
    Task<void> renameOperation(const Command& command);
    Task<void> preferencesOperation(const Command& command);
    Task<void> deactivateOperation(const Command& command);

    // Starts `connect` as the cancellable connection task, waits for it and
    // returns its failure (null on success).
    Task<std::exception_ptr> runConnectionTask(std::string node, std::int64_t attempt);
    Task<void> bringUp(const std::string& node, std::int64_t attempt);
    Task<void> awaitRelease();
    Task<void> rememberNode(const std::string& node);
    Task<void> abortIfStale(std::int64_t attempt);
    Task<void> stopTunnelNow();
    Task<void> giveBack(std::string connectionId);
    void showTunnelDown();
    // The kill switch's two moves; without a guard they do nothing.
    Task<void> holdTraffic(const VPNConnection* grant);
    Task<void> releaseTraffic();
    // The helper gives up on the tunnel the user wanted: stops it and lifts
    // the block.
    Task<void> abandonTunnel();

    Task<Reply> signInLost();
    Task<void> maintain();
    Task<bool> renewGrant(const std::string& connectionId);
    Task<void> reconnect(std::string node);
    bool reconnectionDue() const;
    bool reconnectionAllowed() const;

    void setState(std::string_view state);
    void reset(Snapshot fresh);
    void recordOutcome(const Command& command, const Reply& answer) const;

    Reply reply(bool ok, std::optional<std::string> error = std::nullopt,
                std::optional<std::string> code = std::nullopt) const;

    Executor executor_;
    APIClient& api_;
    IdentityStore& store_;
    TunnelEngine& engine_;
    Clock& clock_;
    TrafficGuard* guard_;
    // An automatic reconnection runs: its failure keeps the block.
    bool reconnecting_ = false;
    EventRecorder* events_ = &discardEvents();

    Snapshot snapshot_;
    std::optional<VPNConnection> current_;
    std::shared_ptr<ConnectionTask> connectionTask_;
    bool busy_ = false;
    bool cancelling_ = false;
    bool wanted_ = false;
    std::int64_t generation_ = 0;
    // The attempt whose tunnel the engine runs; absent once the controller
    // stopped it, so that late events of a stopped tunnel change nothing.
    std::optional<std::int64_t> tunnel_;
    SystemTime renewAt_ = SystemTime::max();
    SystemTime refreshAt_ = SystemTime::min();
    SystemTime retryAt_ = SystemTime::max();
    int retries_ = 0;
    // The node an automatic reconnection brings the tunnel back to: the one
    // of the grant held when the tunnel ended, kept when a try fails and
    // gives that grant back.
    std::string returnTo_;
    // The network changed under a connected tunnel: the next tick brings it
    // up anew.
    bool moved_ = false;
    // Never expires; cancelled whenever a cancel ends, to wake `shutdown`.
    asio::steady_timer cancelEnded_;
    bool maintenanceDue_ = false;
    // Never expires; cancelled whenever maintenance is requested.
    asio::steady_timer maintenanceWake_;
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
