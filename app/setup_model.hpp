#pragma once

// What the app registers with the system, and what the setup page and the
// "Start when I log in" setting ask of it: the helper's systemd unit (its
// state read once a second with the poll, enabled through the helper's own
// polkit action) and the login item (the autostart entry on disk).
//
// Outcomes that the banner tells arrive as `notice` keys.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "app/registration.hpp"

namespace quorvane::app {

class SetupModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.setup.")
    Q_PROPERTY(int helperStatus READ helperStatus NOTIFY helperStatusChanged)

public:
    struct Places {
        SystemdAccess systemd;
        // "~/.config/autostart/quorvane.desktop".
        std::filesystem::path autostartFile;
        // The running executable and the installed one; the helper is only
        // registered from the installed location, and the login item starts
        // the installed one.
        std::string executable;
        std::string installedExecutable;
    };

    explicit SetupModel(Places places, QObject* parent = nullptr);

    // A `RegistrationStatus`, as of the last `refreshHelperStatus`.
    int helperStatus() const { return static_cast<int>(helperStatus_); }
    void refreshHelperStatus();
    HelperService& helperService() { return helperService_; }

    // Asks for the helper to be enabled: a hint outside the installation,
    // else polkit's prompt (the state reads `requiresApproval` meanwhile).
    Q_INVOKABLE void enableHelper();
    // The setup page's second link. Where the platform has an approval pane
    // it opens it; here polkit's own prompt is the approval, so this asks
    // for it again.
    Q_INVOKABLE void openServiceSettings();

    // Whether the desktop will start the app at login: the entry on disk.
    bool startsAtLogin() const;
    // Adds or removes the entry to match `wanted`; the reason it could not.
    std::optional<std::string> setStartsAtLogin(bool wanted) const;

signals:
    void helperStatusChanged();
    // "service.installHint", "service.allowNotice" or "service.enableError".
    void notice(const QString& key);

private:
    void setHelperStatus(RegistrationStatus status);
    void onRegistrationFinished(bool ok);

    Places places_;
    HelperService helperService_;
    LoginItem loginItem_;
    RegistrationStatus helperStatus_ = RegistrationStatus::notRegistered;
};

}  // namespace quorvane::app
