#include "app/app_model.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/continuation.hpp"
#include "app/info_plist.hpp"
#include "core/messages/app_message.hpp"
#include "core/messages/connection_controls.hpp"
#include "core/messages/text.hpp"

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

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

std::string regionName(const std::string& countryCode, const QString& language) {
    if (countryCode.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const auto display = icu::Locale::forLanguageTag(str(language), status);
    if (U_FAILURE(status))
        return {};
    const icu::Locale region("", countryCode.c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(display, name);
    std::string text;
    name.toUTF8String(text);
    // ICU hands back the code itself for a region it has no name for.
    if (text == countryCode)
        return {};
    return text;
}

constexpr int recentLimit = 5;

// `pattern` with "{0}", "{1}"... replaced in one pass, so that a value that
// itself reads "{1}" stays as it is.
QString fillIn(const QString& pattern, std::initializer_list<QString> values) {
    const std::vector<QString> filled(values);
    QString out;
    // A table without the pattern hands back the key itself.
    if (!pattern.contains(QLatin1String("{0}")))
        return fillIn(QStringLiteral("{0}, {1}"), values);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == QLatin1Char('{') && i + 2 < pattern.size() &&
            pattern[i + 2] == QLatin1Char('}') && pattern[i + 1].isDigit()) {
            const auto index = static_cast<std::size_t>(pattern[i + 1].digitValue());
            if (index < filled.size()) {
                out += filled[index];
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace

AppModel::AppModel(AppEnvironment environment, bool poll, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      session_(environment_.endpoint),
      setup_(SetupModel::Places{.systemd = environment_.systemd,
                                .autostartFile = environment_.autostartFile,
                                .executable = environment_.executable,
                                .installedExecutable = environment_.installedExecutable}),
      settings_(environment_.settingsFile.isEmpty()
                    ? std::make_unique<QSettings>()
                    : std::make_unique<QSettings>(environment_.settingsFile, QSettings::IniFormat)),
      sessionTime_(duration(std::nullopt, SystemTime{})),
      derived_([this] { return derive(); },
               [this](const Derived& before, const Derived& after) { announce(before, after); }) {
    deviceName_ = fallbackDeviceName();
    const auto version =
        readPlistString(environment_.endpoint.infoPlistPath, "CFBundleShortVersionString");
    appVersion_ = qs(version ? *version : std::string(Product::version));

    const auto stored = settings_->value(QStringLiteral("language"));
    QString wanted = QStringLiteral("en");
    if (stored.isValid() && stored.typeId() == QMetaType::QString) {
        wanted = stored.toString();
    } else if (!environment_.systemLanguages.isEmpty()) {
        wanted = environment_.systemLanguages.front();
    }
    language_ = qs(Translations::match(str(wanted)));
    loadTranslations();

    pinned_ = settings_->value(QStringLiteral("pinnedLocations")).toStringList();
    recent_ = settings_->value(QStringLiteral("recentLocations")).toStringList();
    quitTimer_.setSingleShot(true);
    connect(&quitTimer_, &QTimer::timeout, this, [this] {
        if (!quitting_)
            return;
        quitStalled_ = true;
        emit quitStalled();
    });

    // The session's flags are the model's too; those the screen's state is
    // made of are inputs of the derived values.
    connect(&session_, &HelperSession::busyChanged, this, &AppModel::busyChanged);
    connect(&session_, &HelperSession::cancellingChanged, this, [this] {
        emit cancellingChanged();
        derived_.invalidate();
    });
    connect(&session_, &HelperSession::pendingConnectChanged, this, [this] {
        emit pendingConnectChanged();
        derived_.invalidate();
    });
    // Whatever one step of the session changes is announced once, at its end.
    connect(&session_, &HelperSession::updateBegins, this, [this] {
        sessionUpdates_.push_back(std::make_unique<DerivedValues<Derived>::Batch>(derived_));
    });
    connect(&session_, &HelperSession::updateEnds, this, [this] { sessionUpdates_.pop_back(); });
    connect(&session_, &HelperSession::started, this, &AppModel::onStarted);
    connect(&session_, &HelperSession::polled, this, &AppModel::onPolled);
    connect(&session_, &HelperSession::pollFailed, this, [this] { setReady(false); });
    connect(&session_, &HelperSession::replied, this, &AppModel::onReplied);
    connect(&session_, &HelperSession::unreachable, this,
            [this](const Command&, const ServiceError& error) { showServiceError(error); });

    connect(&setup_, &SetupModel::helperStatusChanged, this, &AppModel::helperStatusChanged);
    connect(&setup_, &SetupModel::notice, this,
            [this](const QString& key) { setNotice(key, std::nullopt); });

    derived_.prime();
    if (poll)
        QTimer::singleShot(0, this, &AppModel::loop);
}

AppModel::~AppModel() = default;

// MARK: polling

void AppModel::loop() {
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

void AppModel::onPolled(const Snapshot& snapshot) {
    accept(snapshot);
    ++pollCount_;
    refreshSessionTime();
    emit polled();
}

// MARK: applying snapshots

void AppModel::accept(const Snapshot& snapshot) {
    auto batch = derived_.batch();
    const bool wasReauth = snapshot_.reauthRequired;
    if (!(snapshot_ == snapshot))
        setSnapshot(snapshot);
    setReady(true);

    const auto& listed = sortedLocations_;
    const auto has = [&](const std::string& id) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const Node& node) { return node.id == id; });
    };
    if (selected_.isEmpty() || !has(str(selected_))) {
        if (snapshot_.selectedNodeId) {
            setSelected(qs(*snapshot_.selectedNodeId));
        } else {
            const auto first = std::find_if(listed.begin(), listed.end(),
                                            [](const Node& node) { return node.available; });
            setSelected(first != listed.end() ? qs(first->id) : QString());
        }
    }

    if (snapshot_.reauthRequired && !wasReauth) {
        setPage(QStringLiteral("connection"));
        setActivationCode({});
        setDeviceName(snapshot_.suggestedDeviceName ? qs(*snapshot_.suggestedDeviceName)
                                                    : fallbackDeviceName());
        setNotice(QStringLiteral("auth.revoked"), std::nullopt);
    }

    // A name the user is typing is never overwritten, nor are unsaved
    // toggles; an untouched form follows the helper and the disk.
    if (rename_.isEmpty() && snapshot_.device)
        setRename(qs(snapshot_.device->name));
    if (!settingsEdited())
        loadSettingsForm();
    rememberRecent();
    refreshSettingsEdited();
}

void AppModel::rememberRecent() {
    if (snapshot_.state != "connected" || !snapshot_.selectedNodeId)
        return;
    const auto id = qs(*snapshot_.selectedNodeId);
    if (!recent_.isEmpty() && recent_.front() == id)
        return;
    recent_.removeAll(id);
    recent_.prepend(id);
    while (recent_.size() > recentLimit)
        recent_.removeLast();
    storeList("recentLocations", recent_);
    emit recentLocationsChanged();
}

void AppModel::storeList(const char* key, const QStringList& list) {
    settings_->setValue(QLatin1String(key), list);
    settings_->sync();
}

void AppModel::setPinned(const QString& nodeId, bool pinned) {
    if (nodeId.isEmpty() || pinned_.contains(nodeId) == pinned)
        return;
    if (pinned)
        pinned_.append(nodeId);
    else
        pinned_.removeAll(nodeId);
    storeList("pinnedLocations", pinned_);
    emit pinnedLocationsChanged();
}

std::vector<Node> AppModel::menuLocations() const {
    std::vector<Node> nodes;
    QStringList seen;
    for (const auto* list : {&pinned_, &recent_}) {
        for (const auto& id : *list) {
            if (seen.contains(id))
                continue;
            const auto found = std::find_if(sortedLocations_.begin(), sortedLocations_.end(),
                                            [&](const Node& node) { return qs(node.id) == id; });
            if (found == sortedLocations_.end())
                continue;
            seen.append(id);
            nodes.push_back(*found);
        }
    }
    return nodes;
}

bool AppModel::canConnectFromMenu() const {
    if (!ready_ || !snapshot_.device || busy() || cancelling())
        return false;
    const auto action = buttonAction();
    if (action == QLatin1String("disconnect"))
        return snapshot_.state == "connected";
    return action == QLatin1String("connect") && snapshot_.active;
}

void AppModel::connectTo(const QString& nodeId) {
    if (!canConnectFromMenu())
        return;
    const auto listed = std::find_if(sortedLocations_.begin(), sortedLocations_.end(),
                                     [&](const Node& node) { return qs(node.id) == nodeId; });
    if (listed == sortedLocations_.end() || !listed->available)
        return;
    setSelected(nodeId);
    if (snapshot_.state == "connected") {
        locationChanged(nodeId, Done{});
    } else {
        toggle(Done{});
    }
}

void AppModel::setSnapshot(Snapshot next) {
    if (snapshot_.nodes != next.nodes)
        sortedLocations_ = sortLocations(next.nodes);
    std::swap(snapshot_, next);
    emit snapshotChanged();
    // `next` now holds the previous snapshot.
    if (snapshot_.state != next.state)
        emit stateChanged();
    if (snapshot_.device.has_value() != next.device.has_value())
        emit hasDeviceChanged();
    if (snapshot_.active != next.active)
        emit activeChanged();
    if (snapshot_.connectedAt != next.connectedAt)
        refreshSessionTime();
    derived_.invalidate();
}

void AppModel::refreshSessionTime() {
    auto text = localDigits(duration());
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
    pendingSwitch_ =
        snapshot_.state == states::connected || snapshot_.state == states::reconnecting;
    derived_.invalidate();
    setNotice({}, std::nullopt);
    if (command.operation == operations::disconnect) {
        // The screen reacts before the helper answers.
        auto next = snapshot_;
        next.state = states::disconnecting;
        setSnapshot(std::move(next));
    }
}

void AppModel::onReplied(const Command& command, const Reply& reply) {
    accept(reply.snapshot);
    if (reply.ok && command.operation == operations::activate)
        setActivationCode({});
    if (!reply.ok)
        showFailure(reply);
}

void AppModel::toggle(Done done) {
    Continuation next(std::move(done));
    const auto action = buttonAction();
    if (action == QLatin1String("cancel")) {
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

void AppModel::locationChanged(const QString& nodeId, Done done) {
    Continuation next(std::move(done));
    const auto id = str(nodeId);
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
    if (setup_.setStartsAtLogin(preferences_.startWithMac)) {
        setNotice(QStringLiteral("error.startup"), std::nullopt);
        return;
    }
    // The form may be older than the last connection: the helper's own
    // lastNodeId is sent back as it is.
    auto sent = preferences_;
    sent.lastNodeId = snapshot_.preferences.lastNodeId;
    run(Command{.operation = std::string(operations::preferences), .preferences = sent},
        [self = QPointer(this), done = next.handOn()] {
            if (!self)
                return;
            Continuation last(done);
            if (self->noticeKey_.isEmpty())
                self->setNotice(QStringLiteral("settings.networkSaved"), std::nullopt);
        });
}

void AppModel::quit(Done done) {
    Continuation next(std::move(done));
    if (!ready_ && !snapshot_.device) {
        // The helper was never reached, or this computer is not activated:
        // nothing to tear down.
        if (environment_.terminate)
            environment_.terminate();
        return;
    }
    if (quitting_)
        return;
    quitting_ = true;
    quitStalled_ = false;
    quitTimer_.start(environment_.quitGrace);
    auto finish = [self = QPointer(this), done = next.handOn()] {
        if (!self)
            return;
        Continuation last(done);
        self->quitting_ = false;
        self->quitTimer_.stop();
        if (self->quitStalled_) {
            self->quitStalled_ = false;
            emit self->quitStallEnded();
        }
        // Still connected, or the helper could not be asked: the user decides.
        if (self->snapshot_.state == states::connected ||
            self->noticeKey_ == QLatin1String("error.service")) {
            emit self->quitConfirmationRequested();
        } else if (self->environment_.terminate) {
            self->environment_.terminate();
        }
    };
    // The disconnect is sent in every state, also when nothing is connected.
    auto disconnect = [self = QPointer(this), finish] {
        if (self)
            self->run(Command{.operation = std::string(operations::disconnect)}, finish);
    };
    if (pendingConnect() || buttonAction() == QLatin1String("cancel")) {
        cancel(disconnect);
    } else {
        disconnect();
    }
}

void AppModel::quitAnyway() {
    quitTimer_.stop();
    if (environment_.terminate)
        environment_.terminate();
}

void AppModel::activate() {
    run(Command{.operation = "activate",
                .activationCode = str(activationCode_),
                .deviceName = str(deviceName_)},
        Done{});
}

void AppModel::refresh() {
    run(Command{.operation = "refresh"}, Done{});
}

void AppModel::saveName() {
    run(Command{.operation = "rename", .deviceName = str(rename_)}, Done{});
}

void AppModel::deactivate() {
    run(Command{.operation = "deactivate"}, Done{});
}

void AppModel::dismissNotice() {
    setNotice({}, std::nullopt);
}

void AppModel::showDeviceSettings() {
    setPage(QStringLiteral("settings"));
    // Unsaved edits wait here until they are saved; the page says so.
    if (!settingsEdited()) {
        loadSettingsForm();
        setRename(snapshot_.device ? qs(snapshot_.device->name) : QString());
    }
}

Preferences AppModel::storedPreferences() const {
    auto stored = snapshot_.preferences;
    // The helper remembers what was last saved; the autostart entry is what
    // the desktop will do, and it may have been added or removed since.
    stored.startWithMac = setup_.startsAtLogin();
    return stored;
}

void AppModel::loadSettingsForm() {
    auto stored = storedPreferences();
    stored.lastNodeId.reset();
    formBase_ = stored;
    setPreferences(stored);
}

bool AppModel::settingsEdited() const {
    auto form = preferences_;
    form.lastNodeId.reset();
    auto stored = storedPreferences();
    stored.lastNodeId.reset();
    const bool renamed =
        snapshot_.device && !rename_.isEmpty() && rename_ != qs(snapshot_.device->name);
    // Unsaved: changed since the form was loaded, and not what is stored
    // now either (a save, or the same change made elsewhere, settles it).
    return (form != formBase_ && form != stored) || renamed;
}

void AppModel::refreshSettingsEdited() {
    const bool edited = settingsEdited();
    if (edited == settingsEdited_)
        return;
    settingsEdited_ = edited;
    emit settingsEditedChanged();
}

// MARK: language and texts

void AppModel::setLanguage(bool persist) {
    auto batch = derived_.batch();
    loadTranslations();
    refreshSessionTime();
    if (persist)
        settings_->setValue(QStringLiteral("language"), language_);
}

void AppModel::loadTranslations() {
    phrases_ =
        Phrasebook(str(language_), environment_.localesFolder, environment_.libraryLocalesFolder);
    ++textRevision_;
    emit translationsChanged();
    derived_.invalidate();
}

void AppModel::setLanguageCode(const QString& code) {
    const auto matched = qs(Translations::match(str(code)));
    if (matched == language_)
        return;
    language_ = matched;
    emit languageChanged();
    derived_.invalidate();
}

QString AppModel::t(const QString& key) const {
    return qs(phrases_(str(key)));
}

QString AppModel::notice() const {
    return noticeKey_.isEmpty() ? QString() : t(noticeKey_);
}

// MARK: read-only values

QString AppModel::buttonState() const {
    if (cancelling())
        return QStringLiteral("cancelling");
    if (pendingConnect())
        return QStringLiteral("connecting");
    return state();
}

QString AppModel::buttonAction() const {
    return qs(ConnectionControls::action(str(buttonState())));
}

QString AppModel::connectionState() const {
    if (cancelling())
        return QStringLiteral("cancelling");
    if (pendingConnect()) {
        return pendingSwitch_ ? QStringLiteral("switching") : QStringLiteral("connecting");
    }
    return state();
}

QString AppModel::connectionDescription() const {
    return qs(presentation::description(phrases_, snapshot_, str(connectionState()),
                                        [this](const Node& node) { return str(cityName(node)); }));
}

std::vector<Node> AppModel::locations() const {
    return sortedLocations_;
}

std::vector<Node> AppModel::sortLocations(const std::vector<Node>& listed) {
    std::vector<std::pair<std::string, Node>> keyed;
    for (const auto& node : listed) {
        if (!node.address)
            continue;
        keyed.emplace_back((node.testing ? "z" : "a") + node.country + node.name, node);
    }
    // Plain scalar order after NFC, the same in every language; stable, so
    // equal keys keep the helper's order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return scalarLess(a.first, b.first); });
    std::vector<Node> nodes;
    nodes.reserve(keyed.size());
    for (auto& entry : keyed)
        nodes.push_back(std::move(entry.second));
    return nodes;
}

QVariantList AppModel::locationList() const {
    return derived_.get().locations;
}

QString AppModel::locationName(const Node& node) const {
    auto region = regionName(node.countryCode, language_);
    if (region.empty())
        region = node.country;
    auto name = node.testing ? t(QStringLiteral("location.internal"))
                             : fillIn(t(QStringLiteral("location.place")),
                                      {cityName(node), displayed(region)});
    if (!node.available) {
        name += QStringLiteral(" \u00b7 ") + t(QStringLiteral("location.unavailable"));
    }
    return name;
}

QString AppModel::locationName(const QString& nodeId) const {
    for (const auto& node : snapshot_.nodes) {
        if (qs(node.id) == nodeId)
            return locationName(node);
    }
    return {};
}

QString AppModel::duration() const {
    return duration(snapshot_.connectedAt, std::chrono::system_clock::now());
}

QString AppModel::duration(std::optional<SystemTime> connectedAt, SystemTime now) {
    return qs(presentation::sessionTime(connectedAt, now));
}

QVariantList AppModel::languageOptions() const {
    QVariantList options;
    for (const auto code : Translations::codes) {
        UErrorCode status = U_ZERO_ERROR;
        const auto locale = icu::Locale::forLanguageTag(std::string(code), status);
        std::string name;
        if (U_SUCCESS(status)) {
            icu::UnicodeString display;
            locale.getDisplayName(locale, display);
            display.toUTF8String(name);
        }
        if (name.empty())
            name = std::string(code);
        options.push_back(
            QVariantMap{{QStringLiteral("code"), qs(code)}, {QStringLiteral("name"), qs(name)}});
    }
    return options;
}

QVariantMap AppModel::snapshotMap() const {
    const auto json = QByteArray::fromStdString(dumpJson(snapshot_.toJson()));
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

// The details at once; then, when the helper has answered, the details
// followed by its diagnostics report (checks and recent events, nothing
// secret), which is what support needs. A helper that cannot be asked
// leaves the details alone on the clipboard.
void AppModel::copyDetails() const {
    if (!errorDetails_)
        return;
    const QString details =
        QStringLiteral("Quorvane Linux ") + appVersion_ + QStringLiteral("\n") + *errorDetails_;
    QGuiApplication::clipboard()->setText(details);
    session_.ask(Command{.operation = "diagnostics"}, [details](ServiceOutcome outcome) {
        const auto* reply = std::get_if<Reply>(&outcome);
        if (reply == nullptr || !reply->diagnostics)
            return;
        auto* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr || clipboard->text() != details)
            return;  // something else was copied meanwhile
        clipboard->setText(details + QStringLiteral("\n\n") +
                           qs(formatDiagnostics(*reply->diagnostics, reply->snapshot)));
    });
}

void AppModel::open(const QString& path) {
    const QUrl url(qs(environment_.website) + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    const bool opened =
        environment_.openUrl ? environment_.openUrl(url) : QDesktopServices::openUrl(url);
    if (opened)
        return;
    // No browser took it: say so, with the address to open by hand.
    setNotice(QStringLiteral("error.noBrowser"), std::nullopt, url.toString(QUrl::FullyEncoded));
}

void AppModel::copyAddress() const {
    if (!noticeAddress_.isEmpty())
        QGuiApplication::clipboard()->setText(noticeAddress_);
}

QString AppModel::noticeTone() const {
    static const QStringList successes{QStringLiteral("settings.networkSaved")};
    return successes.contains(noticeKey_) ? QStringLiteral("success") : QStringLiteral("warning");
}

QString AppModel::localDigits(const QString& text) const {
    return qs(presentation::localDigits(str(text), str(language_)));
}

QString AppModel::cityName(const Node& node) const {
    return qs(cities_(node, str(language_)));
}

AppModel::Derived AppModel::derive() const {
    const auto [download, upload] = presentation::traffic(snapshot_, str(language_));
    Derived next{notice(), connectionState(), buttonAction(), connectionDescription(),
                 {},       qs(download),      qs(upload)};
    for (const auto& node : sortedLocations_) {
        next.locations.push_back(QVariantMap{
            {QStringLiteral("id"), qs(node.id)},
            {QStringLiteral("name"), locationName(node)},
            {QStringLiteral("available"), node.available},
            {QStringLiteral("testing"), node.testing},
        });
    }
    return next;
}

void AppModel::announce(const Derived& before, const Derived& after) {
    if (before.notice != after.notice)
        emit noticeChanged();
    if (before.connectionState != after.connectionState ||
        before.buttonAction != after.buttonAction) {
        emit connectionStateChanged();
    }
    if (before.connectionDescription != after.connectionDescription)
        emit connectionDescriptionChanged();
    if (before.locations != after.locations)
        emit locationsChanged();
    if (before.download != after.download || before.upload != after.upload)
        emit trafficChanged();
}

// MARK: setters

QString AppModel::fallbackDeviceName() const {
    if (!environment_.computerName.empty())
        return qs(environment_.computerName);
    return QStringLiteral("My Linux PC");
}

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
    setNotice(key, key.isEmpty() ? std::nullopt : errorDetails_,
              key.isEmpty() ? QString() : noticeAddress_);
}

void AppModel::showFailure(const Reply& reply) {
    const auto key = AppMessage::errorKey(view(reply.error), view(reply.code));
    setNotice(qs(key), reply.error ? std::optional(displayed(*reply.error)) : std::nullopt);
}

void AppModel::showServiceError(const ServiceError& error) {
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

void AppModel::setRename(const QString& value) {
    if (rename_ == value)
        return;
    rename_ = value;
    emit renameChanged();
    refreshSettingsEdited();
}

void AppModel::setPage(const QString& value) {
    if (page_ == value)
        return;
    page_ = value;
    emit pageChanged();
}

void AppModel::setSelected(const QString& id) {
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

void AppModel::setPreferences(const Preferences& preferences) {
    if (preferences_ == preferences)
        return;
    preferences_ = preferences;
    emit preferencesChanged();
    refreshSettingsEdited();
}

void AppModel::setAutoReconnect(bool on) {
    auto next = preferences_;
    next.autoReconnect = on;
    setPreferences(next);
}

void AppModel::setIpv4Only(bool on) {
    auto next = preferences_;
    next.ipv4Only = on;
    setPreferences(next);
}

void AppModel::setAllowLAN(bool on) {
    auto next = preferences_;
    next.allowLAN = on;
    setPreferences(next);
}

void AppModel::setBlockWhenDisconnected(bool on) {
    auto next = preferences_;
    next.blockWhenDisconnected = on;
    setPreferences(next);
}

void AppModel::setStartWithMac(bool on) {
    auto next = preferences_;
    next.startWithMac = on;
    setPreferences(next);
}

}  // namespace quorvane::app
