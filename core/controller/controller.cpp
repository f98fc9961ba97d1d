#include "core/controller/controller.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/api/characters.hpp"
#include "core/async/phase_timing.hpp"
#include "core/controller/shared.hpp"
#include "core/controller/verdict.hpp"

namespace quorvane {

using namespace controllerShared;

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr Duration giveBackLimit = 3s;
constexpr Duration releaseDeadline = 45s;
constexpr Duration releasePoll = 500ms;
// A kept grant this close to its end is not worth a try.
constexpr std::int64_t reuseMarginSeconds = 30;
// How long the engine may take to re-establish a tunnel by itself (its
// own restart after a lost gateway) before that counts as a failed try.
// Over UDP the runtime keeps retrying a gateway that does not answer for
// minutes, and the user would wait that long on "reconnecting", blocked.
constexpr Duration reestablishDeadline = 30s;
constexpr std::size_t maxDeviceName = 60;

const std::string chooseLocationMessage = "Choose a location first.";
const std::string badGatewayMessage = "The gateway is not ready.";

}  // namespace

// Shown while the tunnel the user wants is down and the kill switch holds
// every packet back.
const std::string Controller::blockedNotice =
    "Traffic is blocked until the VPN is back. Disconnect to lift the block.";

namespace {

[[noreturn]] void throwCancelled() {
    throw boost::system::system_error{asio::error::operation_aborted};
}

[[noreturn]] void fail(const std::string& message) {
    throw ClientError::invalid(message);
}

}  // namespace

Controller::Controller(Executor executor, APIClient& api, IdentityStore& store,
                       TunnelEngine& engine, Clock& clock, TrafficGuard* guard)
    : executor_{std::move(executor)},
      api_{api},
      store_{store},
      engine_{engine},
      clock_{clock},
      guard_{guard},
      maintenanceDue_{std::in_place, executor_} {}

Controller::~Controller() {
    *alive_ = false;
}

std::string_view Controller::name(State state) {
    switch (state) {
        case State::unactivated:
            return states::unactivated;
        case State::disconnected:
            return states::disconnected;
        case State::connecting:
            return states::connecting;
        case State::switching:
            return states::switching;
        case State::connected:
            return states::connected;
        case State::reconnecting:
            return states::reconnecting;
        case State::cancelling:
            return states::cancelling;
        case State::disconnecting:
            return states::disconnecting;
        case State::attention:
            return states::attention;
    }
    return states::unactivated;
}

Snapshot Controller::status() const {
    Snapshot out = snapshot_;
    out.state = name(state_);
    out.splitUnavailable = splitUnavailable_;
    return out;
}

Reply Controller::reply(bool ok, std::optional<std::string> error,
                        std::optional<std::string> code) const {
    return Reply{
        .ok = ok, .snapshot = status(), .error = std::move(error), .code = std::move(code)};
}

// ---------------------------------------------------------------------------
// Commands

// Not a coroutine itself: the task is spawned as its own thread of work,
// with a slot that nothing ever emits on.
template <class T>
Task<T> Controller::shielded(Task<T> task) {
    return asio::co_spawn(
        executor_, std::move(task),
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
}

Task<Reply> Controller::execute(Command command) {
    // The app asks for the status every second; the answer is read in one
    // step, with nothing to shield and no task to start.
    if (command.operation == operations::status) {
        co_return reply(true);
    }
    co_return co_await shielded(executeNow(std::move(command)));
}

Task<Reply> Controller::executeNow(Command command) {
    if (command.operation == operations::cancel || command.operation == operations::disconnect) {
        Reply answer = co_await cancelNow();
        recordOutcome(command, answer);
        co_return answer;
    }
    if (command.operation == operations::restoreNetwork) {
        (void)co_await cancelNow();
        if (guard_ != nullptr) {
            co_await guard_->restore();
        }
        co_return reply(true);
    }
    // The state says the tunnel was given up, so the user may connect
    // elsewhere at once: a look for the gateway under way gives way.
    const bool replacesTunnel =
        command.operation == operations::connect || command.operation == operations::deactivate;
    if (watching() && connectionTask_ && replacesTunnel) {
        connectionTask_->task->cancel();
        while (const auto* tick = std::get_if<Ticking>(&running_)) {
            co_await tick->ended.wait();
        }
    }
    if (busy() || cancel_) {
        Reply answer = reply(false, ClientError::busyMessage);
        recordOutcome(command, answer);
        co_return answer;
    }
    running_.emplace<Operating>();
    std::exception_ptr error;
    try {
        co_await perform(command);
    } catch (...) {
        error = std::current_exception();
    }
    Reply answer = reply(true);
    if (error) {
        const Verdict verdict = classify(error);
        if (verdict.recovery == Verdict::Recovery::cancelled) {
            answer = reply(true, std::nullopt, std::string{codes::cancelled});
        } else {
            answer = co_await failure(verdict);
        }
    }
    running_.emplace<Idle>();
    recordOutcome(command, answer);
    co_return answer;
}

// The operation and its outcome, never the command's fields: a code, a
// device name or preferences are the user's business.
void Controller::recordOutcome(const Command& command, const Reply& answer) const {
    std::string text = command.operation;
    if (command.nodeId) {
        text += " " + *command.nodeId;
    }
    if (answer.ok) {
        text += answer.code == codes::cancelled ? ": cancelled" : ": done";
        events_->record(eventKinds::command, text);
        return;
    }
    text += " failed: " + answer.error.value_or("");
    if (answer.code) {
        text += " (code " + *answer.code + ")";
    }
    events_->record(eventKinds::error, text);
}

void Controller::setState(State state) {
    if (state_ != state) {
        events_->record(eventKinds::state,
                        std::string{name(state_)} + " -> " + std::string{name(state)});
    }
    state_ = state;
}

void Controller::reset() {
    snapshot_ = Snapshot{};
    setState(State::unactivated);
}

Task<void> Controller::perform(const Command& command) {
    static const std::unordered_map<std::string_view, Operation> table{
        {operations::refresh, &Controller::refreshOperation},
        {operations::activate, &Controller::activateOperation},
        {operations::connect, &Controller::connectOperation},
        {operations::rename, &Controller::renameOperation},
        {operations::preferences, &Controller::preferencesOperation},
        {operations::deactivate, &Controller::deactivateOperation},
    };
    const auto found = table.find(command.operation);
    if (found == table.end()) {
        fail("Unknown command.");
    }
    co_await (this->*found->second)(command);
}

Task<void> Controller::refreshOperation(const Command&) {
    co_await refresh();
}

Task<void> Controller::activateOperation(const Command& command) {
    // Named arguments: GCC 12 mishandles temporaries passed to a coroutine
    // inside a co_await expression.
    const std::string code = command.activationCode.value_or("");
    const std::string name = command.deviceName.value_or("");
    events_->secret(code);
    events_->secret(trimWhitespace(code));
    co_await api_.activate(code, name);
    co_await refresh();
}

Task<void> Controller::connectOperation(const Command& command) {
    const std::string node = command.nodeId.value_or("");
    // Refused before the attempt is numbered: a new generation would make
    // every later event of the running tunnel stale although nothing
    // replaced it, freezing its traffic and hiding its exit.
    if (node.empty()) {
        fail(chooseLocationMessage);
    }
    const std::int64_t attempt = ++generation_;
    if (auto error = co_await runConnectionTask(node, attempt, false)) {
        std::rethrow_exception(error);
    }
}

Task<void> Controller::renameOperation(const Command& command) {
    const std::string name = trimWhitespace(command.deviceName.value_or(""));
    const std::size_t length = characterCount(name);
    if (length < 1 || length > maxDeviceName) {
        fail("Enter a device name.");
    }
    co_await api_.rename(name);
    co_await refresh();
}

Task<void> Controller::preferencesOperation(const Command& command) {
    if (!command.preferences) {
        fail("Settings are missing.");
    }
    Identity identity = co_await store_.read();
    identity.preferences = *command.preferences;
    co_await store_.save(identity);
    snapshot_.preferences = *command.preferences;
    // Lockdown turned on or off while nothing is wanted takes effect now; a
    // tunnel that is wanted keeps its block until the user ends it.
    if (!wanted_ && !connectionTask_) {
        co_await releaseTraffic();
    } else if (guard_ != nullptr) {
        co_await guard_->preferencesChanged(snapshot_.preferences);
    }
}

Task<void> Controller::deactivateOperation(const Command&) {
    // A forgotten device keeps no lockdown either: the preferences go back
    // to their initial values before the block is lifted.
    snapshot_.preferences = Preferences{};
    co_await takeDown(shownDown());
    std::exception_ptr error;
    try {
        co_await api_.deactivate();
    } catch (...) {
        error = std::current_exception();
    }
    // The device is already gone at the service: forgetting it is the goal.
    if (error && !classify(error).deviceGone) {
        std::rethrow_exception(error);
    }
    const Identity fresh;
    co_await store_.save(fresh);
    reset();
    co_await keepState();  // nothing of a forgotten device is kept
}

Task<Reply> Controller::cancel() {
    co_return co_await shielded(cancelNow());
}

Task<Reply> Controller::cancelNow() {
    if (cancel_) {
        co_return reply(true);
    }
    cancel_.emplace(executor_);
    wanted_ = false;
    ++generation_;
    const auto task = connectionTask_ ? connectionTask_->task : nullptr;
    setState(task ? State::cancelling : State::disconnecting);
    if (task) {
        task->cancel();
        co_await task->ended();
    }
    co_await takeDown(snapshot_.device ? State::disconnected : State::unactivated);
    snapshot_.connectedAt.reset();
    snapshot_.message.clear();
    cancel_->ended.fire();
    cancel_.reset();
    co_return reply(true);
}

// The process ends when this returns: a cancel already running (which a
// second cancel would not wait for) has to have stopped the tunnel first.
Task<void> Controller::shutdown() {
    stopping_ = true;
    while (cancel_) {
        co_await cancel_->ended.wait();
    }
    (void)co_await cancel();
}

Task<void> Controller::resume(std::string node) {
    co_await shielded(resumeNow(std::move(node)));
}

Task<void> Controller::resumeNow(std::string node) {
    if (busy() || cancel_ || connectionTask_ || stopping_) {
        co_return;
    }
    running_.emplace<Operating>();
    // The block of the first try is built from the user's preferences (the
    // local network, lockdown), which no refresh has read yet.
    try {
        snapshot_.preferences = (co_await store_.read()).preferences;
    } catch (...) {
        // The defaults block as much; the try's own refresh reads them again.
    }
    if (co_await showKept()) {
        refreshAt_ = clock_.now() + schedule_->keptRefresh();
        requestMaintenanceAt(refreshAt_);
    }
    // The last helper's grant, still valid for this node, is the first
    // try's: a fleet restarted at once asks the service nothing for it.
    if (inherited_ && inherited_->nodeId == node) {
        current_ = std::exchange(inherited_, std::nullopt);
        // Renewed at the schedule's moment, or halfway to its end when
        // that comes first.
        renewAt_ = clock_.now() + schedule_->firstRenewal();
        if (current_->expiresAt) {
            const SystemTime end{std::chrono::seconds{*current_->expiresAt}};
            renewAt_ = std::min(renewAt_, clock_.now() + (end - clock_.now()) / 2);
        }
    }
    // As if the tunnel had just ended under this helper: the first try now,
    // the tries left after it, the block kept through each of them.
    wanted_ = true;
    returnTo_ = node;
    co_await reconnect(std::move(node));
    if (inherited_) {
        const std::string connectionId = inherited_->connectionId.value_or("");
        inherited_.reset();
        co_await (giveBack(connectionId) || clock_.sleep(giveBackLimit));
        co_await keepState();
    }
    running_.emplace<Idle>();
}

Task<bool> Controller::restore() {
    co_return co_await shielded(restoreNow());
}

Task<bool> Controller::restoreNow() {
    if (busy() || cancel_ || stopping_) {
        co_return false;
    }
    running_.emplace<Operating>();
    const bool shown = co_await showKept();
    if (shown) {
        // Woken for it rather than at the next tick: helpers started in the
        // same instant tick in step, and their refreshes would too.
        refreshAt_ = clock_.now() + schedule_->keptRefresh();
        requestMaintenanceAt(refreshAt_);
    }
    // Kept for a tunnel the user no longer wants: it goes back at once.
    if (inherited_ && inherited_->connectionId) {
        const std::string connectionId = *inherited_->connectionId;
        inherited_.reset();
        co_await (giveBack(connectionId) || clock_.sleep(giveBackLimit));
        co_await keepState();
    }
    running_.emplace<Idle>();
    co_return shown;
}

Task<bool> Controller::showKept() {
    KeptState kept;
    Identity identity;
    try {
        kept = co_await store_.readKept();
        identity = co_await store_.read();
    } catch (...) {
        co_return false;  // the refresh shows the state instead
    }
    kept_ = kept;
    if (schedule_->keepsGrants() && kept.grant && !hasExpired(*kept.grant, clock_.now())) {
        inherited_ = kept.grant;
    } else if (kept.grant && kept.grant->connectionId) {
        inherited_ = kept.grant;  // only to be given back
        inherited_->nodeId.reset();
    }
    // Shown only for a device still signed in with an active plan; anything
    // else the refresh settles at once.
    if (!identity.tokens || !kept.account || !kept.account->active) {
        co_return false;
    }
    snapshot_.preferences = identity.preferences;
    snapshot_.suggestedDeviceName = identity.lastDeviceName;
    snapshot_.reauthRequired = identity.signedOut;
    snapshot_.device = kept.account->device;
    snapshot_.active = true;
    snapshot_.nodes = kept.nodes;
    if (!snapshot_.selectedNodeId) {
        snapshot_.selectedNodeId = identity.preferences.lastNodeId;
    }
    if (state_ == State::unactivated) {
        setState(State::disconnected);
    }
    co_return true;
}

Task<void> Controller::keepState() {
    KeptState state;
    if (snapshot_.device) {
        state.account = Account{.device = *snapshot_.device, .active = snapshot_.active};
        state.nodes = snapshot_.nodes;
    }
    if (schedule_->keepsGrants() && current_ && current_->state == "ready") {
        state.grant = current_;
    }
    if (inherited_) {
        state.grant = inherited_;
    }
    if (state == kept_) {
        co_return;
    }
    try {
        co_await store_.keep(state);
        kept_ = std::move(state);
    } catch (...) {
        // Nothing depends on it: the next helper refreshes and asks anew.
    }
}

// ---------------------------------------------------------------------------
// Account state

Task<void> Controller::refresh() {
    const Identity identity = co_await store_.read();
    snapshot_.preferences = identity.preferences;
    snapshot_.suggestedDeviceName = identity.lastDeviceName;
    snapshot_.reauthRequired = identity.signedOut;
    if (!identity.tokens) {
        setState(State::unactivated);
        co_return;
    }
    if (!snapshot_.device) {
        snapshot_.device = identity.tokens->device;
    }
    // Neither answer depends on the other, so both requests go out at once;
    // the outcome is still that of asking in turn: a failed account wins
    // (the locations request is then abandoned), and a failed locations
    // request counts only once the account has arrived.
    const phases::Timer both{"account+locations"};
    Started<Account> accountAsked{executor_, api_.account()};
    Started<std::vector<Node>> locations{executor_, api_.locations()};
    std::optional<Account> answered;
    std::exception_ptr accountFailed;
    try {
        answered = co_await accountAsked.result();
    } catch (...) {
        accountFailed = std::current_exception();
    }
    if (accountFailed) {
        co_await locations.abandon();
        std::rethrow_exception(accountFailed);
    }
    const Account account = std::move(*answered);
    const std::vector<Node> nodes = co_await locations.result();

    snapshot_.device = account.device;
    snapshot_.active = account.active;
    snapshot_.plan = PlanSummary::of(account);
    snapshot_.reauthRequired = false;
    snapshot_.nodes.clear();
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(snapshot_.nodes),
                 [](const Node& node) { return node.address.has_value(); });
    if (!snapshot_.selectedNodeId) {
        snapshot_.selectedNodeId = identity.preferences.lastNodeId;
    }
    if (state_ == State::unactivated || state_ == State::attention) {
        setState(State::disconnected);
    }
    refreshFailures_ = 0;
    refreshAt_ = clock_.now() + schedule_->refresh(0);
    if (!account.active) {
        co_await takeDown(State::attention);
    }
    co_await keepState();
}

// ---------------------------------------------------------------------------
// Connection lifecycle

Task<std::exception_ptr> Controller::runConnectionTask(std::string node, std::int64_t attempt,
                                                       bool automatic) {
    auto task =
        std::make_shared<Started<void>>(executor_, connect(std::move(node), attempt, automatic));
    connectionTask_ = ConnectionTask{.task = task, .automatic = automatic};
    co_await task->ended();
    if (connectionTask_ && connectionTask_->task == task) {
        connectionTask_.reset();
    }
    co_return task->error();
}

Task<void> Controller::connect(std::string node, std::int64_t attempt, bool automatic) {
    if (node.empty()) {
        fail(chooseLocationMessage);
    }
    wanted_ = false;
    // An automatic try after the tunnel dropped is no switch the user made,
    // though the old grant is still held.
    // A look for a kept grant's gateway leaves the given-up state shown.
    const State shown = watching()  ? State::disconnected
                        : automatic ? State::reconnecting
                        : current_  ? State::switching
                                    : State::connecting;
    const bool leaving = current_ && (state_ == State::connected || state_ == State::reconnecting);
    std::exception_ptr error;
    try {
        // Before the old tunnel goes down, so that a switch or a
        // reconnection never has a moment without the block, and before the
        // state says so, so that a crash in between leaves it in force. A
        // tunnel still up keeps its gateway let through until it is down, so
        // that its exit notice reaches the gateway; the block without it
        // follows the stop.
        co_await holdTraffic(leaving ? &*current_ : nullptr, node);
        co_await abortIfStale(attempt);
        setState(shown);
        if (!watching()) {
            snapshot_.message.clear();
        }
        co_await bringUp(node, attempt, leaving, automatic);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Clean-up must still wait for the engine and the service even when
        // this task was cancelled.
        co_await asio::this_coro::reset_cancellation_state();
        wanted_ = false;
        // A gateway that went silent under an automatic try did not refuse
        // the grant: it stays held for the next try, which then asks the
        // service nothing.
        if (automatic && generation_ == attempt && schedule_->keepsGrants() &&
            classify(error).gatewaySilent && grantReusable(node)) {
            co_await stopEngine();
        } else {
            co_await stopTunnel();
        }
        // A failed command gives up, and its reply says why. A failed
        // automatic reconnection keeps the block the user had, with the
        // notice, until the user acts. A cancel or a newer attempt owns the
        // block instead.
        if (generation_ == attempt && !automatic) {
            co_await releaseTraffic();
        } else if (generation_ == attempt && guard_ != nullptr) {
            try {
                co_await guard_->hold(snapshot_.preferences, nullptr, node);
            } catch (...) {
                // The block of the failed attempt stays in force.
            }
            if (!watching()) {
                snapshot_.message = blockedNotice;
            }
        }
        setState(State::disconnected);
        snapshot_.connectedAt.reset();
        std::rethrow_exception(error);
    }
}

Task<void> Controller::abortIfStale(std::int64_t attempt) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none || generation_ != attempt) {
        throwCancelled();
    }
}

Task<void> Controller::bringUp(const std::string& node, std::int64_t attempt, bool leaving,
                               bool automatic) {
    if (automatic && schedule_->keepsGrants() && grantReusable(node)) {
        co_await bringUpKept(node, attempt);
        co_return;
    }
    {
        const phases::Timer phase{"old-tunnel-stop"};
        co_await stopTunnel();
    }
    if (leaving) {
        co_await holdTraffic(nullptr, node);
    }
    co_await abortIfStale(attempt);

    snapshot_.selectedNodeId = node;
    snapshot_.connectedAt.reset();
    snapshot_.download = 0;
    snapshot_.upload = 0;

    co_await refresh();
    co_await abortIfStale(attempt);
    if (!snapshot_.active) {
        throw APIError(403, "An active plan is required.", {.authenticationLost = false});
    }
    const auto chosen = std::find_if(snapshot_.nodes.begin(), snapshot_.nodes.end(),
                                     [&](const Node& candidate) { return candidate.id == node; });
    if (chosen == snapshot_.nodes.end() || !chosen->available) {
        fail("This location is temporarily unavailable. Choose another location.");
    }
    // A gateway without IPv6 support would leak IPv6 outside the tunnel.
    const bool ipv4Only = snapshot_.preferences.ipv4Only || chosen->ipv6 != true;
    {
        const phases::Timer phase{"connect-request"};
        current_ = co_await api_.connect(node, ipv4Only);
    }
    events_->secret(current_->username.value_or(""));
    events_->secret(current_->credential.value_or(""));

    {
        const phases::Timer phase{"release-polls"};
        co_await awaitRelease();
    }
    if (!current_ || current_->state != "ready" || !current_->connectionId ||
        !current_->credential) {
        fail(badGatewayMessage);
    }
    co_await abortIfStale(attempt);
    // Only the grant's gateway joins the block; the guard refuses a gateway
    // that is not an address before any rule changes.
    co_await holdTraffic(&*current_, node);
    co_await abortIfStale(attempt);
    renewAt_ = clock_.now() + schedule_->firstRenewal();
    co_await startEngine(node, attempt);
}

// The grant held was given for this node and is still valid: neither a
// refresh nor a new grant is needed to bring its tunnel back, and the
// rules let through its gateway alone, as for any tunnel.
Task<void> Controller::bringUpKept(const std::string& node, std::int64_t attempt) {
    // A grant the last helper kept is new to this one's event record.
    events_->secret(current_->username.value_or(""));
    events_->secret(current_->credential.value_or(""));
    co_await stopEngine();
    co_await abortIfStale(attempt);
    snapshot_.selectedNodeId = node;
    snapshot_.download = 0;
    snapshot_.upload = 0;
    co_await holdTraffic(&*current_, node);
    co_await abortIfStale(attempt);
    if (renewAt_ == SystemTime::max()) {
        renewAt_ = clock_.now() + schedule_->firstRenewal();
    }
    co_await startEngine(node, attempt);
}

Task<void> Controller::startEngine(const std::string& node, std::int64_t attempt) {
    const Executor executor = executor_;
    const std::function<void(EngineEvent)> callback = [this, executor, attempt](EngineEvent e) {
        // May run on any thread: only hop onto the controller's executor.
        asio::post(executor, [this, e, attempt] { event(e, attempt); });
    };
    tunnel_ = EngineTunnel{.attempt = attempt};
    {
        const phases::Timer phase{"engine-start"};
        co_await engine_.start(*current_, callback);
    }
    co_await abortIfStale(attempt);

    wanted_ = true;
    retries_ = 0;
    watchAt_ = SystemTime::max();
    looks_ = 0;
    {
        const phases::Timer phase{"last-node-saved"};
        co_await rememberNode(node);
    }
    co_await keepState();
}

bool Controller::grantReusable(const std::string& node) const {
    return current_ && current_->nodeId == node && current_->state == "ready" &&
           current_->connectionId && current_->credential &&
           !(current_->expiresAt &&
             unixSeconds(clock_.now()) + reuseMarginSeconds >= *current_->expiresAt);
}

Task<void> Controller::stopEngine() {
    tunnel_.reset();
    snapshot_.connectedAt.reset();
    co_await shielded([](TunnelEngine& engine) -> Task<void> {
        try {
            co_await engine.stop();
        } catch (...) {
            // The engine's stop never fails.
        }
    }(engine_));
}

// The service may still be releasing the device's previous grant; poll until
// it is ready, for at most 45 seconds.
Task<void> Controller::awaitRelease() {
    const SystemTime deadline = clock_.now() + releaseDeadline;
    while (current_ && current_->state == "switching") {
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throwCancelled();
        }
        if (!(clock_.now() < deadline)) {
            fail("The old connection did not release in time. Try again.");
        }
        co_await clock_.sleep(releasePoll);
        const VPNConnection polled = co_await api_.status();
        if (!current_) {
            break;
        }
        if (polled.connectionId != current_->connectionId) {
            fail("This connection was replaced.");
        }
        current_->state = polled.state;
    }
}

Task<void> Controller::rememberNode(const std::string& node) {
    Identity identity = co_await store_.read();
    // Reconnecting to the same location is the common case: no fsynced
    // write for a record that would not change.
    if (identity.preferences.lastNodeId != node) {
        identity.preferences.lastNodeId = node;
        co_await store_.save(identity);
    }
    snapshot_.preferences = identity.preferences;
}

void Controller::event(EngineEvent reported, std::int64_t attempt) {
    if (attempt != generation_ || !tunnel_ || tunnel_->attempt != attempt) {
        return;
    }
    if (state_ == State::cancelling || state_ == State::disconnecting) {
        return;
    }
    switch (reported.kind) {
        case EngineEvent::Kind::traffic:
            snapshot_.download = reported.received;
            snapshot_.upload = reported.sent;
            break;
        case EngineEvent::Kind::connected:
            setState(State::connected);
            snapshot_.connectedAt = clock_.now();
            snapshot_.message.clear();
            tunnel_->reestablishBy = SystemTime::max();
            break;
        case EngineEvent::Kind::reconnecting:
            if (state_ != State::reconnecting) {
                tunnel_->reestablishBy = clock_.now() + reestablishDeadline;
            }
            setState(State::reconnecting);
            break;
        case EngineEvent::Kind::exited:
            tunnel_->reestablishBy = SystemTime::max();
            setState(State::disconnected);
            snapshot_.connectedAt.reset();
            returnTo_ = current_ ? current_->nodeId.value_or("") : "";
            // The first try comes at once, or within the schedule's spread:
            // the engine reports the exit the moment the process ends, and
            // every second waited is a second of the user's traffic going
            // nowhere. A tunnel that ended after its network moved is this
            // computer's own event, not one a fleet shares: its try comes at
            // once, and replaces the restart the move had asked for.
            const bool moved = std::exchange(moved_, false);
            retryAt_ = clock_.now() + (moved ? Duration::zero() : schedule_->firstTry());
            if (guard_ != nullptr) {
                snapshot_.message = blockedNotice;
            }
            if (reconnectionAllowed()) {
                requestMaintenanceAt(retryAt_);
            }
            break;
    }
}

Task<void> Controller::stopTunnel() {
    // A cancel that reaches the caller must not leave the engine half
    // stopped or the grant held.
    co_await shielded(stopTunnelNow());
}

Task<void> Controller::stopTunnelNow() {
    tunnel_.reset();
    try {
        const phases::Timer phase{"engine-stop"};
        co_await engine_.stop();
    } catch (...) {
        // The engine's stop never fails; if it does anyway the grant still
        // has to go back.
    }
    const std::optional<VPNConnection> grant = std::exchange(current_, std::nullopt);
    snapshot_.connectedAt.reset();
    if (grant && grant->connectionId) {
        // Stopped by the service manager while the tunnel is wanted: the
        // grant is kept for the next helper, which resumes with it.
        if (stopping_ && schedule_->keepsGrants() && kept_.grant == grant) {
            co_return;
        }
        const phases::Timer phase{"grant-given-back"};
        co_await (giveBack(*grant->connectionId) || clock_.sleep(giveBackLimit));
        co_await keepState();
    }
}

// For the paths that stop the tunnel and may then fail before they settle
// the state themselves: the app must not go on showing a tunnel that is gone.
Controller::State Controller::shownDown() const {
    return state_ == State::connected || state_ == State::reconnecting ? State::disconnected
                                                                       : state_;
}

Task<void> Controller::holdTraffic(const VPNConnection* grant, const std::string& node) {
    if (guard_ != nullptr) {
        co_await guard_->hold(snapshot_.preferences, grant, node);
    }
}

Task<void> Controller::releaseTraffic() {
    // Stopped by the service manager, not by the user: the block and the
    // wish stay for the next start.
    if (guard_ == nullptr || stopping_) {
        co_return;
    }
    if (snapshot_.message.find(blockedNotice) != std::string::npos) {
        snapshot_.message.clear();
    }
    try {
        co_await guard_->release(snapshot_.preferences);
    } catch (...) {
        // The guard reports its own failures; releasing never fails here.
    }
}

Task<void> Controller::takeDown(State next) {
    wanted_ = false;
    if (guard_ != nullptr && !stopping_) {
        guard_->forget(snapshot_.preferences);
    }
    co_await stopTunnel();
    co_await releaseTraffic();
    setState(next);
}

Task<void> Controller::giveBack(std::string connectionId) {
    try {
        co_await api_.disconnect(connectionId);
    } catch (...) {
        // The grant expires at the service on its own.
    }
}

// ---------------------------------------------------------------------------
// Errors

Task<Reply> Controller::failure(Verdict verdict) {
    switch (verdict.recovery) {
        case Verdict::Recovery::signInLost:
            co_await signInLost();
            break;
        case Verdict::Recovery::planEnded:
            co_await takeDown(State::attention);
            snapshot_.active = false;
            break;
        case Verdict::Recovery::cancelled:
        case Verdict::Recovery::none:
            break;
    }
    co_return reply(false, verdict.message, verdict.code);
}

// The service no longer accepts this device's tokens: forget them, keep the
// name and the preferences, and bring the app back to the activation form.
Task<void> Controller::signInLost() {
    // The state is settled below, by what the store still holds.
    co_await takeDown(state_);
    std::optional<Identity> identity;
    try {
        identity = co_await store_.read();
    } catch (...) {
        identity.reset();
    }
    if (!identity) {
        setState(shownDown());
        co_return;
    }
    const std::optional<std::string> name = snapshot_.device
                                                ? std::optional<std::string>{snapshot_.device->name}
                                                : identity->lastDeviceName;
    identity->lastDeviceName = name;
    identity->tokens.reset();
    identity->needsRecovery = true;
    identity->signedOut = true;
    try {
        co_await store_.save(*identity);
    } catch (...) {
        // The snapshot already shows the activation form; the next refresh
        // meets the same refusal and tries again.
    }
    reset();
    co_await keepState();
    snapshot_.preferences = identity->preferences;
    snapshot_.reauthRequired = true;
    snapshot_.suggestedDeviceName = name;
}

}  // namespace quorvane
