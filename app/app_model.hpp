#pragma once

// The object the window and the tray are built with. Its typed parts are
// properties of their own types, and the pages bind to them directly:
//
//   session            HelperSession: poll, run, cancel and the rule that
//                      drops superseded replies; busy, cancelling, pending
//   setup              SetupModel: the helper's registration, the login item
//   interfaceLanguage  InterfaceLanguage: the language, its texts, digits
//                      and direction, the picker's options
//   locationList       LocationList: the nodes' names and flags, the pinned
//                      and recent ones, the picker's search
//   settingsForm       SettingsForm: the settings page's edits until saved
//
// The model itself holds what is made of the helper's snapshot and the
// user's own input: the snapshot's fields, the state as the screen shows
// it (presentation:: in core/presentation words it), the selection, the
// activation input, the banner's notice, the page, and quitting. The
// clipboard, the browser and the app's stored settings are the desktop's
// (desktop.hpp). Everything runs on the Qt event loop; an operation's
// optional `Done` runs exactly once, after its last step (continuation.hpp),
// and the derived texts are recomputed whenever an input changed
// (derived_values.hpp).

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/derived_values.hpp"
#include "app/desktop.hpp"
#include "app/helper_session.hpp"
#include "app/interface_language.hpp"
#include "app/location_list.hpp"
#include "app/quit_notice.hpp"
#include "app/registration.hpp"
#include "app/service_client.hpp"
#include "app/settings_form.hpp"
#include "app/setup_model.hpp"
#include "app/split_tunnel_model.hpp"
#include "core/presentation/phrasebook.hpp"
#include "core/presentation/presentation.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

// Everything the model needs from the machine; only main() knows the
// production values.
struct AppEnvironment {
    HelperEndpoint endpoint;
    SystemdAccess systemd;
    // The login item: "~/.config/autostart/quorvane.desktop".
    std::filesystem::path autostartFile;
    // The running executable and where an installed one lives; the helper
    // is only registered from the installed location.
    std::string executable;
    std::string installedExecutable = "/opt/quorvane/bin/quorvane";
    // The app's own translation files, searched before the library's.
    std::optional<std::filesystem::path> localesFolder;
    std::optional<std::filesystem::path> libraryLocalesFolder;
    // Website origin, "https://..." without a trailing slash.
    std::string website;
    // The clipboard, the browser and the app's settings; unset, the Qt
    // desktop's with `settingsFile`.
    std::shared_ptr<Desktop> desktop;
    // The QSettings file of the Qt desktop; empty for the user's own
    // (QtDesktop).
    QString settingsFile;
    // The system's preferred languages, most preferred first.
    QStringList systemLanguages;
    // The user-visible host name; empty when the system reports none.
    std::string computerName;
    std::chrono::milliseconds pollInterval{1'000};
    // Ends the app (the model never calls exit itself).
    std::function<void()> terminate;
    // The country flags (iso-flags-svg, a dependency of the package), one
    // "<code>.svg" each.
    std::filesystem::path flagsFolder = "/usr/share/iso-flags-svg/country-4x3";
    // True while the installation has no owner (an unattended install): the
    // helper is stopped until an administrator sets one.
    std::function<bool()> awaitsOwner;
    // Where the installed apps' desktop entries are, for split tunnelling;
    // none unless given.
    SplitTunnelModel::Places apps;
};

// In QML the one model the window is built with: pages take it as a
// typed `required property AppModel model`; only main() and the tests make
// one.
class AppModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app's model is made by main() and handed to the window.")
    Q_PROPERTY(QVariantMap snapshot READ snapshotMap NOTIFY snapshotChanged)
    // The parts, each for what only needs it.
    Q_PROPERTY(quorvane::app::HelperSession* session READ session CONSTANT)
    Q_PROPERTY(quorvane::app::SetupModel* setup READ setup CONSTANT)
    Q_PROPERTY(quorvane::app::InterfaceLanguage* interfaceLanguage READ interfaceLanguage CONSTANT)
    Q_PROPERTY(quorvane::app::LocationList* locationList READ locationList CONSTANT)
    Q_PROPERTY(quorvane::app::SettingsForm* settingsForm READ settingsForm CONSTANT)
    // Split tunnelling: its page, and the line the tray and the connection
    // page show while it is on.
    Q_PROPERTY(quorvane::app::SplitTunnelModel* splitTunnel READ splitTunnel CONSTANT)
    // The snapshot's fields the screens bind to, each announced only when
    // it changed: while connected the traffic counters change the snapshot
    // nearly every second, and nothing else needs to move with them.
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool hasDevice READ hasDevice NOTIFY hasDeviceChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QString noticeKey READ noticeKey WRITE setNoticeKey NOTIFY noticeKeyChanged)
    Q_PROPERTY(QString errorDetails READ errorDetails NOTIFY errorDetailsChanged)
    Q_PROPERTY(bool hasErrorDetails READ hasErrorDetails NOTIFY errorDetailsChanged)
    Q_PROPERTY(QString activationCode READ activationCode WRITE setActivationCode NOTIFY
                   activationCodeChanged)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(QString selected READ selected WRITE setSelected NOTIFY selectedChanged)
    Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
    // Desktop notifications of the tunnel's changes; the app's own setting
    // "notifications", on unless turned off, kept at once.
    Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled WRITE setNotificationsEnabled
                   NOTIFY notificationsEnabledChanged)
    // Whether a tray icon is up; without one closing the window quits, and
    // the window says so. The shell sets it.
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
    // The plan's renewal or end and a complimentary period, one line each
    // (plan_text.hpp); empty until the helper tells a plan.
    Q_PROPERTY(QStringList planLines READ planLines NOTIFY planLinesChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // "success" for a notice that reports something done, else "warning".
    Q_PROPERTY(QString noticeTone READ noticeTone NOTIFY noticeKeyChanged)
    // An address the notice asks the user to open themselves; empty if none.
    Q_PROPERTY(QString noticeAddress READ noticeAddress NOTIFY noticeAddressChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    // The helper's state as the user reads it: with "blocked" and
    // "lockdown" where the kill switch holds traffic back (presentation::
    // protection), and not the app's own pending request.
    Q_PROPERTY(QString protectionState READ protectionState NOTIFY connectionStateChanged)
    // Traffic outside the tunnel goes nowhere and `unblock` is the way out.
    Q_PROPERTY(bool blocked READ blocked NOTIFY connectionStateChanged)
    Q_PROPERTY(QString buttonAction READ buttonAction NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectionDescription READ connectionDescription NOTIFY
                   connectionDescriptionChanged)
    // Why the tunnel is down, or why the last automatic try failed: the
    // helper's sentence as the window shows it, and the key of the notice
    // that says it in the interface language. Both empty when all is well.
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString reasonKey READ reasonKey NOTIFY reasonChanged)
    // The listed nodes as the picker shows them: {id, name, available,
    // testing}, in the locations' display order.
    Q_PROPERTY(QVariantList locations READ locationRows NOTIFY locationsChanged)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    // Counts accepted status polls: what makes the session time move on,
    // once a second, in the same wake-up as the poll.
    Q_PROPERTY(int pollCount READ pollCount NOTIFY polled)
    // `duration()` as of the last accepted poll, announced only when the
    // text changed, so a poll while not connected moves nothing on screen.
    Q_PROPERTY(QString sessionTime READ sessionTime NOTIFY sessionTimeChanged)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY trafficChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY trafficChanged)

public:
    using Done = std::function<void()>;

    AppModel(AppEnvironment environment, bool poll, QObject* parent = nullptr);
    ~AppModel() override;

    // The parts.
    HelperSession* session() { return &session_; }
    const HelperSession* session() const { return &session_; }
    SetupModel* setup() { return &setup_; }
    InterfaceLanguage* interfaceLanguage() { return &language_; }
    const InterfaceLanguage* interfaceLanguage() const { return &language_; }
    LocationList* locationList() { return &locations_; }
    const LocationList* locationList() const { return &locations_; }
    SettingsForm* settingsForm() { return &form_; }
    const SettingsForm* settingsForm() const { return &form_; }
    Desktop& desktop() { return *desktop_; }

    // Observable fields.
    const Snapshot& snapshot() const { return snapshot_; }
    QVariantMap snapshotMap() const;
    QString state() const { return QString::fromStdString(snapshot_.state); }
    bool hasDevice() const { return snapshot_.device.has_value(); }
    bool active() const { return snapshot_.active; }
    bool ready() const { return ready_; }
    QString noticeKey() const { return noticeKey_; }
    void setNoticeKey(const QString& key);
    QString errorDetails() const { return errorDetails_.value_or(QString()); }
    bool hasErrorDetails() const { return errorDetails_.has_value(); }
    QString activationCode() const { return activationCode_; }
    void setActivationCode(const QString& value);
    QString deviceName() const { return deviceName_; }
    void setDeviceName(const QString& value);
    QString selected() const { return selected_; }
    void setSelected(const QString& id);
    QString page() const { return page_; }
    void setPage(const QString& value);
    bool notificationsEnabled() const;
    void setNotificationsEnabled(bool on);
    bool trayAvailable() const { return trayAvailable_; }
    QStringList planLines() const { return derived_.get().plan; }
    void setTrayAvailable(bool on);
    SplitTunnelModel* splitTunnel() { return &split_; }
    int pollCount() const { return pollCount_; }
    QString sessionTime() const { return sessionTime_; }

    // Read-only values.
    QString notice() const;
    QString connectionState() const;
    QString protectionState() const { return derived_.get().protection; }
    bool blocked() const { return derived_.get().blocked; }
    // ConnectionControls::action of the button state.
    QString buttonAction() const;
    QString connectionDescription() const;
    QString reason() const;
    QString reasonKey() const;
    QVariantList locationRows() const;
    QString appVersion() const { return appVersion_; }
    QString downloadText() const { return derived_.get().download; }
    QString uploadText() const { return derived_.get().upload; }
    // The session time: "—" when not connected, else hours (not wrapped
    // at 24), minutes and seconds since the tunnel came up.
    Q_INVOKABLE QString duration() const;
    static QString duration(std::optional<SystemTime> connectedAt, SystemTime now);
    QString noticeTone() const;
    QString noticeAddress() const { return noticeAddress_; }
    // Whether `connectTo` would act now.
    bool canConnectFromMenu() const;

    // Operations. Each `Done` runs once the operation has finished.
    void poll(Done done);
    void accept(const Snapshot& snapshot);
    // Returns false when it sent nothing because another command runs.
    bool run(const Command& command, Done done);
    void toggle(Done done);
    void cancel(Done done);
    void locationChanged(const QString& nodeId, Done done);
    void savePreferences(Done done);
    void quit(Done done);

    Q_INVOKABLE void toggle() { toggle(Done{}); }
    Q_INVOKABLE void cancel() { cancel(Done{}); }
    Q_INVOKABLE void locationChanged(const QString& nodeId) { locationChanged(nodeId, Done{}); }
    Q_INVOKABLE void savePreferences() { savePreferences(Done{}); }
    Q_INVOKABLE void quit() { quit(Done{}); }
    // The error's details, with the app's version, to the clipboard; then
    // the helper's diagnostics report after them once the helper answered.
    Q_INVOKABLE void copyDetails();
    // Without a browser to take it, the notice says so and shows the address.
    Q_INVOKABLE void open(const QString& path);
    // The answer of the quit notice: end the app, and with `dontShowAgain`
    // quit without the notice from now on.
    Q_INVOKABLE void quitAfterNotice(bool dontShowAgain);
    // Connects to `nodeId`, or switches to it while connected: the tray
    // menu's location items.
    Q_INVOKABLE void connectTo(const QString& nodeId);
    // The address of the notice to the clipboard.
    Q_INVOKABLE void copyAddress();

    // The commands the pages send, built from the model's fields.
    Q_INVOKABLE void activate();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void saveName();
    Q_INVOKABLE void deactivate();
    // Sent whatever the button offers: lifts a block that outlived the
    // tunnel, which the button, offering to connect, cannot.
    Q_INVOKABLE void disconnectTunnel();
    // The way out of a block: a tunnel that went down is given up (the
    // block goes with it), lockdown is turned off (it would hold again
    // after any other way out).
    Q_INVOKABLE void unblock();
    // The helper's diagnostics report (checks, recent events, nothing
    // secret) to the clipboard, from any state; the notice says when it is
    // there.
    Q_INVOKABLE void copyDiagnostics();
    // The banner's dismiss button.
    Q_INVOKABLE void dismissNotice();
    // The sidebar's device item: shows the settings page, reloaded from the
    // helper's snapshot so unsaved edits are discarded.
    Q_INVOKABLE void showDeviceSettings();

signals:
    void snapshotChanged();
    void stateChanged();
    void hasDeviceChanged();
    void activeChanged();
    void sessionTimeChanged();
    void readyChanged();
    void noticeKeyChanged();
    void errorDetailsChanged();
    void activationCodeChanged();
    void deviceNameChanged();
    void selectedChanged();
    void pageChanged();
    void noticeChanged();
    void connectionStateChanged();
    void connectionDescriptionChanged();
    void reasonChanged();
    void locationsChanged();
    void trafficChanged();
    void planLinesChanged();
    void polled();
    // A quit while a tunnel is up or on its way: the shell says once that
    // the VPN stays connected ("dialog.quitConnected") and answers with
    // `quitAfterNotice`.
    void quitNoticeRequested();
    void noticeAddressChanged();
    void notificationsEnabledChanged();
    void trayAvailableChanged();

private:
    // What the window shows that is made of other values; see
    // derived_values.hpp for when it is recomputed.
    struct Derived {
        QString notice;
        QString connectionState;
        QString protection;
        bool blocked = false;
        QString buttonAction;
        QString connectionDescription;
        QVariantList locations;
        QString download;
        QString upload;
        QStringList plan;
        bool operator==(const Derived&) const = default;
    };

    void loop();
    // The session's outcomes.
    void onStarted(const Command& command);
    void onPolled(const Snapshot& snapshot);
    void onReplied(const Command& command, const Reply& reply);
    // Takes `next` as the snapshot and announces what changed.
    void setSnapshot(Snapshot next);
    void refreshSessionTime();
    void setReady(bool on);
    void setNotice(const QString& key, std::optional<QString> details, QString address = {});
    void showFailure(const Reply& reply);
    // `details` to the clipboard at once, the helper's diagnostics report
    // after it once the helper answered; `copied` learns whether it did.
    void copyReport(const QString& details, const std::function<void(bool)>& copied);
    void showServiceError(const ServiceError& error);
    // Sends `preferences` with the helper's own lastNodeId; `saved` is the
    // notice of success.
    void sendPreferences(Preferences sent, QString saved, Done done);
    bool busy() const { return session_.busy(); }
    bool cancelling() const { return session_.cancelling(); }
    bool pendingConnect() const { return session_.pendingConnect(); }
    const Preferences& preferences() const { return form_.preferences(); }
    QString buttonState() const;
    QString fallbackDeviceName() const;
    Derived derive() const;
    void announce(const Derived& before, const Derived& after);

    AppEnvironment environment_;
    std::shared_ptr<Desktop> desktop_;
    HelperSession session_;
    SetupModel setup_;
    InterfaceLanguage language_;
    LocationList locations_;
    QuitNotice quitNotice_;

    Snapshot snapshot_;
    SettingsForm form_;
    SplitTunnelModel split_;
    bool ready_ = false;
    QString noticeKey_;
    std::optional<QString> errorDetails_;
    QString activationCode_;
    QString deviceName_;
    QString selected_;
    QString page_ = QStringLiteral("connection");

    // The connect out started from a connected (or reconnecting) tunnel:
    // the screen says "switching", not "connecting".
    bool pendingSwitch_ = false;
    int pollCount_ = 0;
    QString sessionTime_;
    QString appVersion_;
    DerivedValues<Derived> derived_;
    // The batch of each session step under way (see HelperSession::Update).
    std::vector<std::unique_ptr<DerivedValues<Derived>::Batch>> sessionUpdates_;
    QString noticeAddress_;
    bool trayAvailable_ = true;
};

}  // namespace quorvane::app
