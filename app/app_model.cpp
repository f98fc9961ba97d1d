#include "app/app_model.hpp"

#include <unicode/locid.h>
#include <unicode/numsys.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>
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

#include "app/info_plist.hpp"
#include "core/messages/app_message.hpp"
#include "core/messages/connection_controls.hpp"
#include "core/messages/localized_bytes.hpp"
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

bool isOneOf(const QString& value, std::initializer_list<const char*> options) {
    return std::any_of(options.begin(), options.end(),
                       [&](const char* option) { return value == QLatin1String(option); });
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

// The exemplar city of a time zone in `countryCode` whose English name is
// `city`, named in `language`; empty when no zone of that country is named
// after the city or the locale data has no name for it.
std::string exemplarCity(const std::string& city, const std::string& countryCode,
                         const QString& language) {
    if (city.empty() || countryCode.size() != 2)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::StringEnumeration> zones(icu::TimeZone::createTimeZoneIDEnumeration(
        UCAL_ZONE_TYPE_CANONICAL_LOCATION, countryCode.c_str(), nullptr, status));
    if (U_FAILURE(status) || !zones)
        return {};
    const std::unique_ptr<icu::TimeZoneNames> english(
        icu::TimeZoneNames::createInstance(icu::Locale::getEnglish(), status));
    const auto display = icu::Locale::forLanguageTag(str(language), status);
    const std::unique_ptr<icu::TimeZoneNames> local(
        U_SUCCESS(status) ? icu::TimeZoneNames::createInstance(display, status) : nullptr);
    if (U_FAILURE(status) || !english || !local)
        return {};
    const auto wanted = icu::UnicodeString::fromUTF8(city);
    while (const icu::UnicodeString* zone = zones->snext(status)) {
        if (U_FAILURE(status))
            return {};
        icu::UnicodeString name;
        english->getExemplarLocationName(*zone, name);
        if (name.caseCompare(wanted, 0) != 0)
            continue;
        icu::UnicodeString translated;
        local->getExemplarLocationName(*zone, translated);
        std::string text;
        translated.toUTF8String(text);
        return text;
    }
    return {};
}

// The ten digits of the default numbering system of `language`; empty when
// it is not a decimal system of ten code points.
std::vector<icu::UnicodeString> digitsOf(const QString& language) {
    UErrorCode status = U_ZERO_ERROR;
    const auto locale = icu::Locale::forLanguageTag(str(language), status);
    if (U_FAILURE(status))
        return {};
    const std::unique_ptr<icu::NumberingSystem> system(
        icu::NumberingSystem::createInstance(locale, status));
    if (U_FAILURE(status) || !system || system->isAlgorithmic() || system->getRadix() != 10)
        return {};
    const auto description = system->getDescription();
    if (description.countChar32() != 10)
        return {};
    std::vector<icu::UnicodeString> digits;
    for (int32_t i = 0; i < description.length(); i = description.moveIndex32(i, 1))
        digits.emplace_back(description.char32At(i));
    return digits;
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
      service_(environment_.endpoint),
      helperService_(environment_.systemd),
      loginItem_(environment_.autostartFile, environment_.installedExecutable),
      settings_(
          environment_.settingsFile.isEmpty()
              ? std::make_unique<QSettings>()
              : std::make_unique<QSettings>(environment_.settingsFile, QSettings::IniFormat)) {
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
    english_ =
        Translations::read("en", environment_.localesFolder, environment_.libraryLocalesFolder);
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

    connect(&helperService_, &HelperService::registrationFinished, this,
            &AppModel::onRegistrationFinished);
    derived_ = derive();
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
    setHelperStatus(helperService_.status());
    // Keep polling while a connect runs, to show its progress; pause for
    // every other command.
    if (polling_ || (busy_ && !pendingConnect_) || cancelling_) {
        if (done)
            done();
        return;
    }
    polling_ = true;
    const auto sent = sequence_;
    service_.send(Command{.operation = "status"},
                  [self = QPointer(this), sent, done](ServiceOutcome outcome) {
                      if (!self)
                          return;
                      if (const auto* reply = std::get_if<Reply>(&outcome)) {
                          if (self->sequence_ == sent) {
                              self->accept(reply->snapshot);
                              ++self->pollCount_;
                              self->refreshSessionTime();
                              emit self->polled();
                          }
                      } else if (self->sequence_ == sent && !self->busy_) {
                          self->setReady(false);
                      }
                      self->polling_ = false;
                      self->refreshDerived();
                      if (done)
                          done();
                  });
}

// MARK: applying snapshots

void AppModel::accept(const Snapshot& snapshot) {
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
    refreshDerived();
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
    if (!ready_ || !snapshot_.device || busy_ || cancelling_)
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
    derivedDirty_ = true;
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
    if (snapshot_.connectedAt != next.connectedAt)
        refreshSessionTime();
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
    if (busy_) {
        if (done)
            done();
        return false;
    }
    setBusy(true);
    const auto sent = ++sequence_;
    setPendingConnect(command.operation == "connect");
    pendingSwitch_ = snapshot_.state == "connected" || snapshot_.state == "reconnecting";
    derivedDirty_ = true;
    setNotice({}, std::nullopt);
    if (command.operation == "disconnect") {
        // The screen reacts before the helper answers.
        auto next = snapshot_;
        next.state = "disconnecting";
        setSnapshot(std::move(next));
    }
    refreshDerived();

    service_.send(command, [self = QPointer(this), sent, operation = command.operation,
                            done](ServiceOutcome outcome) {
        if (!self)
            return;
        // A reply that arrives after a cancel moved the counter changes
        // nothing at all.
        if (self->sequence_ == sent) {
            if (const auto* reply = std::get_if<Reply>(&outcome)) {
                self->accept(reply->snapshot);
                if (reply->ok && operation == "activate")
                    self->setActivationCode({});
                if (!reply->ok)
                    self->showFailure(*reply);
            } else {
                self->showServiceError(std::get<ServiceError>(outcome));
            }
            self->setBusy(false);
            self->setPendingConnect(false);
            self->refreshDerived();
        }
        if (done)
            done();
    });
    return true;
}

void AppModel::toggle(Done done) {
    const auto action = buttonAction();
    if (action == QLatin1String("cancel"))
        return cancel(std::move(done));
    if (action == QLatin1String("disconnect")) {
        run(Command{.operation = "disconnect"}, std::move(done));
        return;
    }
    if (action == QLatin1String("connect") && !selected_.isEmpty()) {
        run(Command{.operation = "connect", .nodeId = str(selected_)}, std::move(done));
        return;
    }
    if (done)
        done();
}

void AppModel::cancel(Done done) {
    if (cancelling_) {
        if (done)
            done();
        return;
    }
    setCancelling(true);
    // Discards the reply of any outstanding run or poll.
    ++sequence_;
    setPendingConnect(false);
    refreshDerived();
    service_.send(Command{.operation = "cancel"},
                  [self = QPointer(this), done](ServiceOutcome outcome) {
                      if (!self)
                          return;
                      if (const auto* reply = std::get_if<Reply>(&outcome)) {
                          self->accept(reply->snapshot);
                          if (!reply->ok)
                              self->showFailure(*reply);
                      } else {
                          self->showServiceError(std::get<ServiceError>(outcome));
                      }
                      ++self->sequence_;
                      self->setCancelling(false);
                      self->setBusy(false);
                      self->refreshDerived();
                      if (done)
                          done();
                  });
}

void AppModel::locationChanged(const QString& nodeId, Done done) {
    const auto id = str(nodeId);
    if (busy_ || (snapshot_.selectedNodeId && *snapshot_.selectedNodeId == id) ||
        snapshot_.state != "connected") {
        if (done)
            done();
        return;
    }
    // The helper switches; the status reads "switching" meanwhile.
    run(Command{.operation = "connect", .nodeId = id}, std::move(done));
}

void AppModel::savePreferences(Done done) {
    // Nothing would be sent, so nothing may be reported as saved.
    if (busy_) {
        if (done)
            done();
        return;
    }
    if (syncLoginItem()) {
        setNotice(QStringLiteral("error.startup"), std::nullopt);
        refreshDerived();
        if (done)
            done();
        return;
    }
    // The form may be older than the last connection: the helper's own
    // lastNodeId is sent back as it is.
    auto sent = preferences_;
    sent.lastNodeId = snapshot_.preferences.lastNodeId;
    run(Command{.operation = "preferences", .preferences = sent}, [self = QPointer(this), done] {
        if (!self)
            return;
        if (self->notice().isEmpty()) {
            self->setNotice(QStringLiteral("settings.networkSaved"), std::nullopt);
            self->refreshDerived();
        }
        if (done)
            done();
    });
}

std::optional<std::string> AppModel::syncLoginItem() const {
    const auto status = loginItem_.status();
    if (preferences_.startWithMac && status != RegistrationStatus::enabled) {
        return loginItem_.registerItem();
    }
    if (!preferences_.startWithMac && status != RegistrationStatus::notRegistered) {
        return loginItem_.unregisterItem();
    }
    return std::nullopt;
}

void AppModel::quit(Done done) {
    if (!ready_ && !snapshot_.device) {
        // The helper was never reached, or this computer is not activated:
        // nothing to tear down.
        if (environment_.terminate)
            environment_.terminate();
        if (done)
            done();
        return;
    }
    if (quitting_) {
        if (done)
            done();
        return;
    }
    quitting_ = true;
    quitStalled_ = false;
    quitTimer_.start(environment_.quitGrace);
    auto finish = [self = QPointer(this), done] {
        if (!self)
            return;
        self->quitting_ = false;
        self->quitTimer_.stop();
        if (self->quitStalled_) {
            self->quitStalled_ = false;
            emit self->quitStallEnded();
        }
        if (self->snapshot_.state == "connected" || self->notice() == self->t("error.service")) {
            emit self->quitConfirmationRequested();
        } else if (self->environment_.terminate) {
            self->environment_.terminate();
        }
        if (done)
            done();
    };
    // The disconnect is sent in every state, also when nothing is connected.
    auto disconnect = [self = QPointer(this), finish] {
        if (self)
            self->run(Command{.operation = "disconnect"}, finish);
    };
    if (pendingConnect_ || buttonAction() == QLatin1String("cancel")) {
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

void AppModel::disconnectTunnel() {
    run(Command{.operation = "disconnect"}, Done{});
}

void AppModel::dismissNotice() {
    setNotice({}, std::nullopt);
    refreshDerived();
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
    stored.startWithMac = loginItem_.status() == RegistrationStatus::enabled;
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

// MARK: helper registration

void AppModel::enableHelper() {
    if (environment_.executable != environment_.installedExecutable) {
        setNotice(QStringLiteral("service.installHint"), std::nullopt);
        refreshDerived();
        return;
    }
    const auto status = helperService_.status();
    if (status == RegistrationStatus::notRegistered || status == RegistrationStatus::notFound) {
        if (helperService_.registerService()) {
            setNotice(QStringLiteral("service.enableError"), std::nullopt);
            refreshDerived();
            return;
        }
    }
    // While the authorisation runs this reads requiresApproval; polkit's own
    // agent is the approval dialog, so there is no settings pane to open.
    setHelperStatus(helperService_.status());
    setNotice(QStringLiteral("service.allowNotice"), std::nullopt);
    refreshDerived();
}

void AppModel::openServiceSettings() {
    if (helperService_.approvalPending())
        return;
    enableHelper();
}

void AppModel::onRegistrationFinished(bool ok) {
    setHelperStatus(helperService_.status());
    if (!ok) {
        setNotice(QStringLiteral("service.enableError"), std::nullopt);
        refreshDerived();
    }
}

// MARK: language and texts

void AppModel::setLanguage(bool persist) {
    loadTranslations();
    refreshSessionTime();
    if (persist)
        settings_->setValue(QStringLiteral("language"), language_);
    refreshDerived();
}

void AppModel::loadTranslations() {
    translated_ = Translations::read(str(language_), environment_.localesFolder,
                                     environment_.libraryLocalesFolder);
    ++textRevision_;
    derivedDirty_ = true;
    emit translationsChanged();
}

void AppModel::setLanguageCode(const QString& code) {
    const auto matched = qs(Translations::match(str(code)));
    if (matched == language_)
        return;
    language_ = matched;
    derivedDirty_ = true;
    emit languageChanged();
}

QString AppModel::t(const QString& key) const {
    const auto k = str(key);
    if (const auto found = translated_.find(k); found != translated_.end()) {
        return qs(found->second);
    }
    if (const auto found = english_.find(k); found != english_.end())
        return qs(found->second);
    return key;
}

QString AppModel::notice() const {
    return noticeKey_.isEmpty() ? QString() : t(noticeKey_);
}

// MARK: read-only values

QString AppModel::buttonState() const {
    if (cancelling_)
        return QStringLiteral("cancelling");
    if (pendingConnect_)
        return QStringLiteral("connecting");
    return state();
}

QString AppModel::buttonAction() const {
    return qs(ConnectionControls::action(str(buttonState())));
}

QString AppModel::connectionState() const {
    if (cancelling_)
        return QStringLiteral("cancelling");
    if (pendingConnect_) {
        return pendingSwitch_ ? QStringLiteral("switching") : QStringLiteral("connecting");
    }
    return state();
}

QString AppModel::connectionDescription() const {
    if (!snapshot_.active)
        return t(QStringLiteral("account.attention"));
    const auto shown = connectionState();
    if (isOneOf(shown,
                {"connecting", "switching", "reconnecting", "cancelling", "disconnecting"})) {
        return t(QStringLiteral("state.") + shown);
    }
    if (snapshot_.state == "connected" && snapshot_.selectedNodeId) {
        const auto& listed = sortedLocations_;
        const auto node = std::find_if(listed.begin(), listed.end(), [&](const Node& n) {
            return n.id == *snapshot_.selectedNodeId;
        });
        if (node != listed.end()) {
            const auto name =
                node->testing ? t(QStringLiteral("location.internal")) : cityName(*node);
            return t(QStringLiteral("connection.connectedTo")).replace(QStringLiteral("{0}"), name);
        }
    }
    return t(QStringLiteral("connection.ready"));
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
    return derived_.locations;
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
    if (!connectedAt)
        return QStringLiteral("\u2014");
    const auto seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - *connectedAt).count());
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                             static_cast<long long>((seconds / 60) % 60),
                             static_cast<long long>(seconds % 60));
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
    service_.send(Command{.operation = "diagnostics"}, [details](ServiceOutcome outcome) {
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
    refreshDerived();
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
    const auto digits = digitsOf(language_);
    if (digits.empty() || digits.front() == icu::UnicodeString(u'0'))
        return text;
    QString out;
    out.reserve(text.size());
    for (const auto c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            const auto& digit = digits[static_cast<std::size_t>(c.unicode() - u'0')];
            out += QString::fromUtf16(digit.getBuffer(), digit.length());
        } else {
            out += c;
        }
    }
    return out;
}

QString AppModel::cityName(const Node& node) const {
    // Looked up once per city and language: the names are derived again
    // whenever the snapshot changes, every second while connected.
    auto key = std::make_tuple(language_, node.countryCode, node.name);
    if (const auto found = cities_.find(key); found != cities_.end())
        return found->second;
    const auto translated = exemplarCity(node.name, node.countryCode, language_);
    // The service's own spelling is shown only with its controls written out.
    auto name = translated.empty() ? displayed(node.name) : qs(translated);
    cities_.emplace(std::move(key), name);
    return name;
}

QString AppModel::reason() const {
    return displayed(snapshot_.message);
}

QString AppModel::reasonKey() const {
    if (snapshot_.message.empty())
        return {};
    return qs(AppMessage::errorKey(snapshot_.message, std::nullopt));
}

AppModel::Derived AppModel::derive() const {
    const auto code = str(language_);
    Derived next{notice(),
                 connectionState(),
                 buttonAction(),
                 connectionDescription(),
                 {},
                 qs(LocalizedBytes::format(snapshot_.download, code)),
                 qs(LocalizedBytes::format(snapshot_.upload, code))};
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

void AppModel::refreshDerived() {
    if (!derivedDirty_)
        return;
    derivedDirty_ = false;
    auto next = derive();
    if (next == derived_)
        return;
    std::swap(next, derived_);
    if (next.notice != derived_.notice)
        emit noticeChanged();
    if (next.connectionState != derived_.connectionState ||
        next.buttonAction != derived_.buttonAction) {
        emit connectionStateChanged();
    }
    if (next.connectionDescription != derived_.connectionDescription) {
        emit connectionDescriptionChanged();
    }
    if (next.locations != derived_.locations)
        emit locationsChanged();
    if (next.download != derived_.download || next.upload != derived_.upload)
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
    if (noticeKey_ != key) {
        noticeKey_ = key;
        derivedDirty_ = true;
        emit noticeKeyChanged();
    }
    if (errorDetails_ != details) {
        errorDetails_ = std::move(details);
        emit errorDetailsChanged();
    }
}

void AppModel::setNoticeKey(const QString& key) {
    setNotice(key, key.isEmpty() ? std::nullopt : errorDetails_,
              key.isEmpty() ? QString() : noticeAddress_);
    refreshDerived();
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

void AppModel::setBusy(bool on) {
    if (busy_ == on)
        return;
    busy_ = on;
    emit busyChanged();
}

void AppModel::setCancelling(bool on) {
    if (cancelling_ == on)
        return;
    cancelling_ = on;
    derivedDirty_ = true;
    emit cancellingChanged();
}

void AppModel::setPendingConnect(bool on) {
    if (pendingConnect_ == on)
        return;
    pendingConnect_ = on;
    derivedDirty_ = true;
    emit pendingConnectChanged();
}

void AppModel::setHelperStatus(RegistrationStatus status) {
    if (helperStatus_ == status)
        return;
    helperStatus_ = status;
    emit helperStatusChanged();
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
