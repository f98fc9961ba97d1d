/*
 * Holds the state the window shows and turns the user's actions into commands for the helper.
 * Snapshots come from polls and from command replies; both pass through accept(), which stores
 * them, moves the selected location and lets the settings form and split tunnelling follow. Values
 * computed from several inputs live in derived_: a changed input invalidates them, derive() builds
 * them anew and announce() emits signals for those that differ. Commands leave through session_,
 * whose started signal clears the old notice so that the outcome can set a new one.
 */
#include "app/app_model.hpp"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/app_font.hpp"
#include "app/continuation.hpp"
#include "app/info_plist.hpp"
#include "app/plan_text.hpp"
#include "core/messages/app_message.hpp"
#include "core/messages/connection_controls.hpp"
#include "core/messages/text.hpp"
#include "core/presentation/diagnostics_text.hpp"
#include "core/records/split_tunnel.hpp"

namespace quorvane::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text from the service or the helper, as the window shows it: with its
// control characters and direction overrides written out.
QString displayed(std::string_view text) {
    return qs(displaySafe(text));
}

std::string str(const QString& text) {
    return text.toStdString();
}

// The result points into the argument's own string, so it may be used only while that optional
// lives and is unchanged. showFailure() passes fields of a reply that outlives the call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// The parameter is moved into environment_, so everything after it reads the member and not the
// argument. desktop_ has to exist before language_, locations_ and quitNotice_, which are built
// from its settings; without a desktop from the environment, a QtDesktop on the settings file
// serves.
AppModel::AppModel(AppEnvironment environment, bool poll, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      desktop_(environment_.desktop ? environment_.desktop
                                    : std::make_shared<QtDesktop>(environment_.settingsFile)),
      session_(environment_.endpoint),
      setup_(SetupModel::Places{.systemd = environment_.systemd,
                                .autostartFile = environment_.autostartFile,
                                .executable = environment_.executable,
                                .installedExecutable = environment_.installedExecutable}),
      language_(desktop_->settings(), environment_.systemLanguages,
                {.app = environment_.localesFolder, .library = environment_.libraryLocalesFolder}),
      locations_(desktop_->settings(), language_, environment_.flagsFolder),
      quitNotice_(desktop_->settings()),
      form_(snapshot_, setup_),
      split_(snapshot_, language_, environment_.apps,
             {.busy = [this] { return busy(); },
              .send =
                  [this](const Preferences& preferences, std::function<void()> done) {
                      run(Command{.operation = std::string(operations::preferences),
                                  .preferences = preferences},
                          std::move(done));
                  }}),
      sessionTime_(duration(std::nullopt, SystemTime{})),
      derived_([this] { return derive(); },
               [this](const Derived& before, const Derived& after) { announce(before, after); }) {
    deviceName_ = fallbackDeviceName();
    // The version in the property list wins; the built-in Product::version stands in when that
    // cannot be read.
    const auto version =
        readPlistString(environment_.endpoint.infoPlistPath, "CFBundleShortVersionString");
    appVersion_ = qs(version ? *version : std::string(Product::version));

    // The session's flags the screen's state is made of are inputs of the
    // derived values.
    connect(&session_, &HelperSession::cancellingChanged, this, [this] { derived_.invalidate(); });
    connect(&session_, &HelperSession::pendingConnectChanged, this,
            [this] { derived_.invalidate(); });
    // split_ was given busy() to look at and run() to send with, so it gets another try as soon as
    // the session is free again.
    connect(&session_, &HelperSession::busyChanged, this, [this] {
        if (!session_.busy())
            split_.retry();
    });
    // Whatever one step of the session changes is announced once, at its end.
    connect(&session_, &HelperSession::updateBegins, this, [this] {
        // The batches form a stack: each begin pushes one and each end pops the latest, so nested
        // steps would balance too. An end without its begin would pop an empty container.
        sessionUpdates_.push_back(std::make_unique<DerivedValues<Derived>::Batch>(derived_));
    });
    connect(&session_, &HelperSession::updateEnds, this, [this] { sessionUpdates_.pop_back(); });
    connect(&session_, &HelperSession::started, this, &AppModel::onStarted);
    connect(&session_, &HelperSession::polled, this, &AppModel::onPolled);
    // Only the readiness is dropped. The last snapshot stays in place, and the next one accepted
    // sets the model ready again.
    connect(&session_, &HelperSession::pollFailed, this, [this] { setReady(false); });
    connect(&session_, &HelperSession::replied, this, &AppModel::onReplied);
    connect(&session_, &HelperSession::unreachable, this,
            [this](const Command&, const ServiceError& error) { showServiceError(error); });

    // Every text in the app's own typeface, its CJK forms the language's.
    const auto useFont = [this] {
        // Fonts belong to QGuiApplication; under a plain QCoreApplication, or with no application
        // object at all, there is none to set.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr)
            QGuiApplication::setFont(appFont(language_.code()));
    };
    // Called once by hand because codeChanged reports only later changes, not the language the app
    // starts in.
    useFont();
    connect(&language_, &InterfaceLanguage::codeChanged, this, [this, useFont] {
        useFont();
        derived_.invalidate();
    });
    // New tables word everything again, the session time's digits too.
    connect(&language_, &InterfaceLanguage::translationsChanged, this, [this] {
        // Both steps share one batch, so the reworded texts are announced together. The session
        // time is not among the derived values and needs its own refresh.
        auto batch = derived_.batch();
        derived_.invalidate();
        refreshSessionTime();
    });
    connect(&setup_, &SetupModel::notice, this,
            [this](const QString& key) { setNotice(key, std::nullopt); });

    // Done last, when the members that derive() reads are built and the signals connected.
    derived_.prime();
    // A zero timer runs the first poll from the event loop, after the constructor has returned and
    // its caller can connect to the model's signals.
    if (poll)
        QTimer::singleShot(0, this, &AppModel::loop);
}

AppModel::~AppModel() = default;

// MARK: polling

void AppModel::loop() {
    // The answer may come after the model is gone. QPointer turns null then, and the loop ends
    // instead of touching a deleted object.
    poll([self = QPointer(this)] {
        if (!self)
            return;
        // Measured from the end of one poll, so polls never overlap.
        QTimer::singleShot(self->environment_.pollInterval, self, &AppModel::loop);
    });
}

void AppModel::poll(Done done) {
    setup_.refreshHelperStatus();
    session_.poll(std::move(done));
}

// The snapshot is applied before polled is emitted, so listeners read the new state. The session
// time is refreshed here as well because it moves on with the clock even when the snapshot is the
// same.
void AppModel::onPolled(const Snapshot& snapshot) {
    accept(snapshot);
    ++pollCount_;
    refreshSessionTime();
    emit polled();
}

// MARK: applying snapshots

void AppModel::accept(const Snapshot& snapshot) {
    // Held to the end of the method, so that the snapshot, the selection and the notice changed
    // below lead to one announcement of derived values.
    auto batch = derived_.batch();
    // These three are copied before setSnapshot() replaces snapshot_; the comparisons further down
    // need the old values to see what has changed.
    const bool wasReauth = snapshot_.reauthRequired;
    const bool hadDevice = snapshot_.device.has_value();
    const auto helpersNodeBefore = snapshot_.selectedNodeId;
    // An equal snapshot is not stored again and emits nothing, but the steps after it still run,
    // among them the check that the selected location is still listed.
    if (!(snapshot_ == snapshot))
        setSnapshot(snapshot);
    setReady(true);

    // Read after setSnapshot(), which hands the new nodes to locations_.
    const auto& listed = locations_.listed();
    // A connection made elsewhere (quorvanectl connect) moves the helper's
    // node: the box follows it, and while a tunnel is up or on its way it
    // shows the tunnel's node. A pick of the user's own while disconnected
    // stays until the helper's node moves; one on its way (a command out)
    // is left alone.
    const auto& helpersNode = snapshot_.selectedNodeId;
    const auto& shown = snapshot_.state;
    const bool tunnel = shown == states::connected || shown == states::connecting ||
                        shown == states::switching || shown == states::reconnecting;
    // While disconnected with the helper at A, a user's pick of C stays as long as the helper
    // reports A. When it reports B, the node differs from the one before and the box moves to B.
    // With a tunnel up, the box goes to the helper's node even if that has not moved.
    if (helpersNode && locations_.listedNode(qs(*helpersNode)) != nullptr && !busy() &&
        (helpersNode != helpersNodeBefore || tunnel)) {
        setSelected(qs(*helpersNode));
    } else if (selected_.isEmpty() || locations_.listedNode(selected_) == nullptr) {
        // Nothing valid is selected here. The helper's node comes first, then the first available
        // one in the list; with neither, the selection becomes empty and toggle() will not
        // connect.
        if (snapshot_.selectedNodeId) {
            setSelected(qs(*snapshot_.selectedNodeId));
        } else {
            const auto first = std::find_if(listed.begin(), listed.end(),
                                            [](const Node& node) { return node.available; });
            setSelected(first != listed.end() ? qs(first->id) : QString());
        }
    }

    // Acts only on the change from false to true. Later snapshots with the flag still set would
    // otherwise wipe an activation code being typed and bring back a dismissed notice.
    if (snapshot_.reauthRequired && !wasReauth) {
        setPage(QStringLiteral("connection"));
        setActivationCode({});
        setDeviceName(snapshot_.suggestedDeviceName ? qs(*snapshot_.suggestedDeviceName)
                                                    : fallbackDeviceName());
        setNotice(QStringLiteral("auth.revoked"), std::nullopt);
    }

    // A computer removed from the account starts over: an activation that
    // follows lands on the connection page, not on the old device's form.
    if (hadDevice && !snapshot_.device)
        setPage(QStringLiteral("connection"));

    // Both follow only after the new snapshot is stored, since they take no argument and were
    // built on snapshot_.
    form_.follow();
    split_.follow();
    // Remembered only once connected: a node that was merely picked, or whose connection is still
    // on its way, does not count.
    if (snapshot_.state == states::connected && snapshot_.selectedNodeId)
        locations_.remember(qs(*snapshot_.selectedNodeId));
}

// Tells whether picking a location in the menu may act. With the button at "disconnect" it may
// only while connected, where a pick means a switch; with "connect" the snapshot must also be
// active.
bool AppModel::canConnectFromMenu() const {
    if (!ready_ || !snapshot_.device || busy() || cancelling())
        return false;
    const auto action = buttonAction();
    if (action == QLatin1String("disconnect"))
        return snapshot_.state == states::connected;
    return action == QLatin1String("connect") && snapshot_.active;
}

void AppModel::connectTo(const QString& nodeId) {
    if (!canConnectFromMenu())
        return;
    // The node is looked up again on each call, so an id that has left the list or become
    // unavailable sends nothing.
    const Node* listed = locations_.listedNode(nodeId);
    if (listed == nullptr || !listed->available)
        return;
    // Must come before toggle(), which takes the node to connect to from selected_ and not from an
    // argument.
    setSelected(nodeId);
    // A connected tunnel is switched and not toggled, as toggle() does what the button says and
    // could disconnect. Picking the node already in use ends in locationChanged() without a
    // command.
    if (snapshot_.state == states::connected) {
        locationChanged(nodeId, Done{});
    } else {
        toggle(Done{});
    }
}

void AppModel::setSnapshot(Snapshot next) {
    // The nodes are handed over before the signals below, so a listener that asks for locations
    // gets the new list. It also has to precede the swap, after which `next` holds the old nodes.
    locations_.setNodes(next.nodes);
    std::swap(snapshot_, next);
    emit snapshotChanged();
    // `next` now holds the previous snapshot.
    if (snapshot_.state != next.state)
        emit stateChanged();
    if (snapshot_.device.has_value() != next.device.has_value())
        emit hasDeviceChanged();
    if (snapshot_.active != next.active)
        emit activeChanged();
    if (snapshot_.message != next.message)
        emit reasonChanged();
    // A new connection start changes the time shown at once, without waiting for the next poll.
    if (snapshot_.connectedAt != next.connectedAt)
        refreshSessionTime();
    derived_.invalidate();
}

void AppModel::refreshSessionTime() {
    // Compared as finished text in the language's digits, so the signal is emitted only when what
    // is shown really differs.
    auto text = language_.localDigits(duration());
    if (text == sessionTime_)
        return;
    sessionTime_ = std::move(text);
    emit sessionTimeChanged();
}

// MARK: commands

bool AppModel::run(const Command& command, Done done) {
    return session_.run(command, std::move(done));
}

void AppModel::onStarted(const Command& command) {
    // Kept for connectionState(), which shows a pending connect as "switching" if a tunnel was up
    // or reconnecting at the start, else as "connecting". It is read before the state is
    // overwritten below.
    pendingSwitch_ =
        snapshot_.state == states::connected || snapshot_.state == states::reconnecting;
    derived_.invalidate();
    // Clearing the notice here is what lets sendPreferences() take an empty key at the end as a
    // sign that nothing went wrong meanwhile.
    setNotice({}, std::nullopt);
    if (command.operation == operations::disconnect) {
        // The screen reacts before the helper answers.
        auto next = snapshot_;
        // Changes a copy and passes it through setSnapshot(), so that the usual signals are
        // emitted. The next accepted snapshot replaces this guess with the helper's own state.
        next.state = states::disconnecting;
        setSnapshot(std::move(next));
    }
}

// The snapshot is accepted even from a failed reply, as it carries the current state. The failure
// is shown last, so it replaces a notice that accept() may have set.
void AppModel::onReplied(const Command& command, const Reply& reply) {
    accept(reply.snapshot);
    // A failed activation leaves the code in its field, where it can be corrected and sent again.
    if (reply.ok && command.operation == operations::activate)
        setActivationCode({});
    if (!reply.ok)
        showFailure(reply);
}

void AppModel::toggle(Done done) {
    Continuation next(std::move(done));
    // The action comes from the same value the button shows, so a press does what its label says.
    // "connect" without a selected location sends nothing.
    const auto action = buttonAction();
    if (action == QLatin1String("cancel")) {
        // Goes to the session's own cancel() and not through run(), since it concerns the command
        // already on its way.
        cancel(next.handOn());
    } else if (action == QLatin1String("disconnect")) {
        run(Command{.operation = std::string(operations::disconnect)}, next.handOn());
    } else if (action == QLatin1String("connect") && !selected_.isEmpty()) {
        run(Command{.operation = std::string(operations::connect), .nodeId = str(selected_)},
            next.handOn());
    }
}

void AppModel::cancel(Done done) {
    session_.cancel(std::move(done));
}

// Switches a running tunnel to another node. It leaves selected_ alone; connectTo() sets that
// before calling.
void AppModel::locationChanged(const QString& nodeId, Done done) {
    Continuation next(std::move(done));
    const auto id = str(nodeId);
    if (id.empty() && snapshot_.state == states::connected && !busy()) {
        // "—" names no location: the helper would refuse it in these words.
        setNotice(QStringLiteral("location.choose"), std::nullopt);
        return;
    }
    // Connected at A, picking A again sends nothing and picking B sends a connect for B. While
    // disconnected a pick is only a choice, used later by toggle().
    if (busy() || (snapshot_.selectedNodeId && *snapshot_.selectedNodeId == id) ||
        snapshot_.state != states::connected) {
        return;
    }
    // The helper switches; the status reads "switching" meanwhile.
    run(Command{.operation = std::string(operations::connect), .nodeId = id}, next.handOn());
}

void AppModel::savePreferences(Done done) {
    Continuation next(std::move(done));
    // Nothing would be sent, so nothing may be reported as saved.
    if (busy())
        return;
    // A true result means the login entry could not be set. The method stops there, before the
    // helper is sent anything, so the notice does not claim a save.
    if (setup_.setStartsAtLogin(preferences().startWithMac)) {
        setNotice(QStringLiteral("error.startup"), std::nullopt);
        return;
    }
    // Lockdown turned on with no tunnel wanted blocks at once, not from the
    // next connection: the notice says so.
    const bool lockdownNow = preferences().blockWhenDisconnected &&
                             !snapshot_.preferences.blockWhenDisconnected &&
                             snapshot_.state == states::disconnected;
    // What starts with the computer or the login changes nothing of a
    // connection: no word of the next one.
    Preferences tunnel = preferences();
    // These three fields are levelled with the helper's values, so the comparison below sees only
    // differences in the others. Changing just startWithMac leaves the two equal and gives
    // "settings.saved".
    tunnel.startWithMac = snapshot_.preferences.startWithMac;
    tunnel.connectAtStart = snapshot_.preferences.connectAtStart;
    tunnel.lastNodeId = snapshot_.preferences.lastNodeId;
    // Lockdown is tested first: turning it on also makes `tunnel` differ from the stored
    // preferences, so the later test would pick "settings.networkSaved".
    const QString saved = lockdownNow ? QStringLiteral("settings.lockdownSaved")
                          : tunnel == snapshot_.preferences
                              ? QStringLiteral("settings.saved")
                              : QStringLiteral("settings.networkSaved");
    sendPreferences(preferences(), saved, next.handOn());
}

// Takes its own copy of the preferences because it overwrites fields in it. The notice `saved` is
// shown only when the command has finished.
void AppModel::sendPreferences(Preferences sent, QString saved, Done done) {
    Continuation next(std::move(done));
    // The form may be older than the last connection: the helper's own
    // lastNodeId is sent back as it is, and split tunnelling as its page
    // last set it.
    sent.lastNodeId = snapshot_.preferences.lastNodeId;
    sent.splitMode = snapshot_.preferences.splitMode;
    sent.splitApps = snapshot_.preferences.splitApps;
    run(Command{.operation = std::string(operations::preferences), .preferences = sent},
        [self = QPointer(this), saved = std::move(saved), done = next.handOn()] {
            if (!self)
                return;
            Continuation last(done);
            // A notice set since the command started, such as a failure or a revoked device, is
            // kept; "saved" must not cover it.
            if (self->noticeKey_.isEmpty())
                self->setNotice(saved, std::nullopt);
        });
}

// There are two ways out of a block. In lockdown the stored preference is turned off; for other
// blocks a disconnect is sent.
void AppModel::unblock() {
    const auto standing = presentation::protection(snapshot_);
    if (!standing.blocked || busy())
        return;
    if (standing.state == presentation::shown::lockdown) {
        // Turned off in what the helper stores; the settings form follows.
        auto off = snapshot_.preferences;
        // Built from the helper's stored preferences and not from the form, so edits the user has
        // not saved are not sent along.
        off.blockWhenDisconnected = false;
        sendPreferences(off, QStringLiteral("settings.lockdownOff"), Done{});
        return;
    }
    disconnectTunnel();
}

// When the notice is due, this call only asks for it and returns. quitAfterNotice() then ends the
// app, so whoever shows the notice has to call it.
void AppModel::quit(Done done) {
    Continuation next(std::move(done));
    // The tunnel stays with the helper, which keeps it without the app: a
    // quit sends nothing, and says so once.
    if (quitNotice_.due(snapshot_, session_.pendingConnect())) {
        emit quitNoticeRequested();
        return;
    }
    if (environment_.terminate)
        environment_.terminate();
}

void AppModel::quitAfterNotice(bool dontShowAgain) {
    if (dontShowAgain)
        quitNotice_.dismissForGood();
    // The callback is optional: with none given, quitting ends nothing.
    if (environment_.terminate)
        environment_.terminate();
}

void AppModel::activate() {
    run(Command{.operation = std::string{operations::activate},
                .activationCode = str(activationCode_),
                .deviceName = str(deviceName_)},
        Done{});
}

void AppModel::refresh() {
    run(Command{.operation = std::string{operations::refresh}}, Done{});
}

// The name is the one typed in the settings form, not deviceName_, which belongs to activation.
void AppModel::saveName() {
    run(Command{.operation = std::string{operations::rename}, .deviceName = str(form_.rename())},
        Done{});
}

void AppModel::deactivate() {
    run(Command{.operation = std::string{operations::deactivate}}, Done{});
}

void AppModel::disconnectTunnel() {
    run(Command{.operation = std::string{operations::disconnect}}, Done{});
}

void AppModel::dismissNotice() {
    setNotice({}, std::nullopt);
}

void AppModel::showDeviceSettings() {
    // The page is set first and the form reopened after it, even when the settings page was
    // already showing.
    setPage(QStringLiteral("settings"));
    form_.reopen();
}

// MARK: texts

QString AppModel::notice() const {
    if (noticeKey_.isEmpty())
        return {};
    // No notice of ours names the cause: the helper's sentence says it.
    if (noticeKey_ == QLatin1String("error.generic") && errorDetails_ && !errorDetails_->isEmpty())
        return language_.t(noticeKey_) + QLatin1Char(' ') + *errorDetails_;
    return language_.t(noticeKey_);
}

// MARK: read-only values

QString AppModel::buttonState() const {
    // Cancelling is asked first because a connect may still be pending while it is being
    // cancelled; the button would otherwise go on showing "connecting".
    if (cancelling())
        return qs(states::cancelling);
    if (pendingConnect())
        return qs(states::connecting);
    return state();
}

QString AppModel::buttonAction() const {
    return qs(ConnectionControls::action(str(buttonState())));
}

// Unlike buttonState(), this tells a switch from a first connection and takes the resting state
// from the protection rules, which can report lockdown where the helper's plain state does not.
QString AppModel::connectionState() const {
    if (cancelling())
        return qs(states::cancelling);
    if (pendingConnect()) {
        return qs(pendingSwitch_ ? states::switching : states::connecting);
    }
    return qs(presentation::protection(snapshot_).state);
}

QString AppModel::connectionDescription() const {
    return qs(
        presentation::description(language_.phrases(), snapshot_, str(connectionState()),
                                  [this](const Node& node) { return str(locations_.city(node)); }));
}

QVariantList AppModel::locationRows() const {
    return derived_.get().locations;
}

QString AppModel::duration() const {
    return duration(snapshot_.connectedAt, std::chrono::system_clock::now());
}

QString AppModel::duration(std::optional<SystemTime> connectedAt, SystemTime now) {
    return qs(presentation::sessionTime(connectedAt, now));
}

QVariantMap AppModel::snapshotMap() const {
    // Goes through the snapshot's own JSON form, so the map has the same keys and nesting as
    // toJson() gives.
    const auto json = QByteArray::fromStdString(dumpJson(snapshot_.toJson()));
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

// The details at once; then, when the helper has answered, the details
// followed by its diagnostics report (checks and recent events, nothing
// secret), which is what support needs. A helper that cannot be asked
// leaves the details alone on the clipboard.
void AppModel::copyDetails() {
    if (!errorDetails_)
        return;
    copyReport(
        QStringLiteral("Quorvane Linux ") + appVersion_ + QStringLiteral("\n") + *errorDetails_,
        {});
}

void AppModel::copyDiagnostics() {
    // Here the user asked for the report itself, so the outcome is told: "help.copied" if the
    // helper supplied diagnostics, "error.service" if not. copyDetails() passes no callback and
    // stays silent.
    copyReport(
        QStringLiteral("Quorvane Linux ") + appVersion_, [self = QPointer(this)](bool complete) {
            if (self)
                self->setNotice(
                    complete ? QStringLiteral("help.copied") : QStringLiteral("error.service"),
                    std::nullopt);
        });
}

// Puts the details on the clipboard before asking, so there is something to paste even if no
// answer comes. `copied` may be empty and is told whether diagnostics arrived, not whether the
// clipboard was written again.
void AppModel::copyReport(const QString& details, const std::function<void(bool)>& copied) {
    desktop_->setClipboardText(details);
    session_.ask(Command{.operation = std::string{operations::diagnostics}},
                 // The desktop is shared: it outlives a model gone before the answer.
                 [desktop = desktop_, details, copied](ServiceOutcome outcome) {
                     const auto* reply = std::get_if<Reply>(&outcome);
                     // A reply without diagnostics counts as unanswered, as does an error; this
                     // also guards the dereference below.
                     const bool answered = reply != nullptr && reply->diagnostics;
                     // Something else may have been copied meanwhile.
                     if (answered && desktop->clipboardText() == details) {
                         desktop->setClipboardText(details + QStringLiteral("\n\n") +
                                                   qs(presentation::diagnosticsText(
                                                       *reply->diagnostics, reply->snapshot)));
                     }
                     if (copied)
                         copied(answered);
                 });
}

void AppModel::open(const QString& path) {
    // Strict parsing rejects a malformed address instead of repairing it. With no website set, a
    // path such as "/help" parses as a relative URL without a scheme and is refused by the next
    // check.
    const QUrl url(qs(environment_.website) + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    if (desktop_->openUrl(url))
        return;
    // No browser took it: say so, with the address to open by hand.
    setNotice(QStringLiteral("error.noBrowser"), std::nullopt, url.toString(QUrl::FullyEncoded));
}

void AppModel::copyAddress() {
    if (!noticeAddress_.isEmpty())
        desktop_->setClipboardText(noticeAddress_);
}

QString AppModel::noticeTone() const {
    // Any key not in this list has the warning tone, so a new message of success has to be added
    // here as well.
    static const QStringList successes{
        QStringLiteral("settings.networkSaved"), QStringLiteral("settings.lockdownSaved"),
        QStringLiteral("settings.saved"), QStringLiteral("settings.lockdownOff"),
        QStringLiteral("help.copied")};
    return successes.contains(noticeKey_) ? QStringLiteral("success") : QStringLiteral("warning");
}

QString AppModel::reason() const {
    return displayed(snapshot_.message);
}

QString AppModel::reasonKey() const {
    // A block's own reason comes before the helper's message, which is used only when nothing is
    // blocked.
    if (const auto standing = presentation::protection(snapshot_); standing.blocked)
        return qs(standing.reasonKey);
    if (snapshot_.message.empty())
        return {};
    return qs(AppMessage::errorKey(snapshot_.message, std::nullopt));
}

// Builds the values from the current members without changing any, so it can run whenever an input
// was invalidated. A new input has to call derived_.invalidate(), or these values stay as they
// were.
AppModel::Derived AppModel::derive() const {
    const auto [download, upload] = presentation::traffic(snapshot_, language_.tag());
    const auto standing = presentation::protection(snapshot_);
    Derived next{
        .notice = notice(),
        .connectionState = connectionState(),
        .protection = qs(standing.state),
        .blocked = standing.blocked,
        .buttonAction = buttonAction(),
        .connectionDescription = connectionDescription(),
        .locations = {},
        .download = qs(download),
        .upload = qs(upload),
        .plan = app::planLines(snapshot_.plan, language_.phrases(), QLocale(language_.code()),
                               QDateTime::currentDateTimeUtc())};
    for (const auto& node : locations_.listed()) {
        // Each row is a plain map, which lets announce() compare the whole list by value: one node
        // turning unavailable is enough for locationsChanged.
        next.locations.push_back(QVariantMap{
            {QStringLiteral("id"), qs(node.id)},
            {QStringLiteral("name"), locations_.name(node)},
            {QStringLiteral("available"), node.available},
            {QStringLiteral("testing"), node.testing},
        });
    }
    return next;
}

// One signal can stand for several values: connectionStateChanged covers the state, the button's
// action, the protection and the block. A field added to Derived needs a comparison here, or its
// changes go unannounced.
void AppModel::announce(const Derived& before, const Derived& after) {
    if (before.notice != after.notice)
        emit noticeChanged();
    if (before.connectionState != after.connectionState ||
        before.buttonAction != after.buttonAction || before.protection != after.protection ||
        before.blocked != after.blocked) {
        emit connectionStateChanged();
    }
    if (before.connectionDescription != after.connectionDescription)
        emit connectionDescriptionChanged();
    if (before.locations != after.locations)
        emit locationsChanged();
    if (before.download != after.download || before.upload != after.upload)
        emit trafficChanged();
    if (before.plan != after.plan)
        emit planLinesChanged();
}

// MARK: setters

QString AppModel::fallbackDeviceName() const {
    if (!environment_.computerName.empty())
        return qs(environment_.computerName);
    return QStringLiteral("My Linux PC");
}

// Address, key and details are compared one by one, each with its own signal, so setting the same
// notice twice emits nothing.
void AppModel::setNotice(const QString& key, std::optional<QString> details, QString address) {
    if (noticeAddress_ != address) {
        noticeAddress_ = std::move(address);
        emit noticeAddressChanged();
    }
    const bool keyChanged = noticeKey_ != key;
    if (keyChanged) {
        noticeKey_ = key;
        emit noticeKeyChanged();
    }
    if (errorDetails_ != details) {
        errorDetails_ = std::move(details);
        emit errorDetailsChanged();
    }
    if (keyChanged)
        derived_.invalidate();
}

void AppModel::setNoticeKey(const QString& key) {
    // An empty key dismisses the notice together with its details and address; another key keeps
    // both as they are.
    setNotice(key, key.isEmpty() ? std::nullopt : errorDetails_,
              key.isEmpty() ? QString() : noticeAddress_);
}

void AppModel::showFailure(const Reply& reply) {
    // Split tunnelling's sentences have texts of their own, which say all
    // the helper's English does; the keyword rules would misread them.
    const auto own = reply.error ? splitSentenceKey(*reply.error) : std::string_view{};
    const auto key =
        own.empty() ? AppMessage::errorKey(view(reply.error), view(reply.code)) : std::string{own};
    setNotice(qs(key), reply.error ? std::optional(displayed(*reply.error)) : std::nullopt);
}

void AppModel::showServiceError(const ServiceError& error) {
    // Asked first, so that a helper still waiting for its owner is reported as that and not as a
    // service failure. The callback is optional and tested before the call.
    if (environment_.awaitsOwner && environment_.awaitsOwner()) {
        setNotice(QStringLiteral("error.owner"), std::nullopt);
        return;
    }
    setNotice(QStringLiteral("error.service"), displayed(error.details()));
}

void AppModel::setActivationCode(const QString& value) {
    if (activationCode_ == value)
        return;
    activationCode_ = value;
    emit activationCodeChanged();
}

void AppModel::setDeviceName(const QString& value) {
    if (deviceName_ == value)
        return;
    deviceName_ = value;
    emit deviceNameChanged();
}

void AppModel::setPage(const QString& value) {
    if (page_ == value)
        return;
    page_ = value;
    emit pageChanged();
}

void AppModel::setSelected(const QString& id) {
    // Returning early on an equal value, as the setters around it do, keeps a binding that writes
    // back what it has just read from setting off another signal.
    if (selected_ == id)
        return;
    selected_ = id;
    emit selectedChanged();
}

void AppModel::setReady(bool on) {
    if (ready_ == on)
        return;
    ready_ = on;
    emit readyChanged();
}

bool AppModel::notificationsEnabled() const {
    // Read from the settings on each call and not cached; with nothing stored yet, notifications
    // count as on.
    return desktop_->settings().value(QStringLiteral("notifications"), true).toBool();
}

void AppModel::setNotificationsEnabled(bool on) {
    // Compared with the effective value: turning them on while nothing is stored matches the
    // default, so nothing is written or announced.
    if (notificationsEnabled() == on)
        return;
    desktop_->settings().setValue(QStringLiteral("notifications"), on);
    emit notificationsEnabledChanged();
}

void AppModel::setTrayAvailable(bool on) {
    if (trayAvailable_ == on)
        return;
    trayAvailable_ = on;
    emit trayAvailableChanged();
}

}  // namespace quorvane::app
