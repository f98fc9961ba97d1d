#pragma once

// The two things the app registers with the system: the helper daemon (a
// systemd unit, read and enabled over systemd's D-Bus API, the enabling
// authorised through Quorvane's polkit action) and the app itself as a
// login item (an XDG autostart entry). Both are the system's: linux/.

#include <QObject>
#include <QProcess>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::app {

enum class RegistrationStatus {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,  // registered, the user still has to authorise it
    notFound = 3,          // the system does not know the service at all
};

// Where the user's login items live, the app's own entry among them
// ("~/.config/autostart/quorvane.desktop"). Needs a QCoreApplication.
std::filesystem::path loginItemFile();

// The app as a login item: present when the autostart entry exists and is
// not hidden, which is how desktops read "~/.config/autostart".
class LoginItem {
public:
    LoginItem(std::filesystem::path desktopFile, std::string executable);

    RegistrationStatus status() const;
    // Each returns the reason of a failure, nothing on success.
    std::optional<std::string> registerItem() const;
    std::optional<std::string> unregisterItem() const;

    // The entry's text; `executable` quoted the way desktop entries quote.
    std::string entryText() const;

private:
    std::filesystem::path desktopFile_;
    std::string executable_;
};

// How the app reaches systemd and the helper's enable mode.
struct SystemdAccess {
    std::string unit = "quorvane-helper.service";
    // The bus systemd answers on; empty for the system bus (which sd-bus
    // finds through DBUS_SYSTEM_BUS_ADDRESS or at its standard socket).
    std::string busAddress;
    // Enabling runs "<pkexec> <helper> --enable-service": the path the
    // helper's polkit action names, so that the prompt is Quorvane's own.
    std::string pkexec = "/usr/bin/pkexec";
    std::string helper = "/opt/quorvane/libexec/quorvane-helper";
};

// The helper daemon's registration. The state is the unit file's as systemd
// reports it (GetUnitFileState, one call on a kept connection for the
// once-a-second poll). Enabling needs root: pkexec runs the helper's enable
// mode, whose polkit action asks the user in Quorvane's words; until that
// answer comes the state reads `requiresApproval`.
class HelperService : public QObject {
    Q_OBJECT
public:
    explicit HelperService(SystemdAccess access, QObject* parent = nullptr);
    ~HelperService() override;

    RegistrationStatus status() const;

    // Starts the authorised enabling. Returns the reason when it could not
    // even start; the outcome arrives through `registrationFinished`.
    std::optional<std::string> registerService();
    bool approvalPending() const { return process_ != nullptr; }

signals:
    void registrationFinished(bool ok);

private:
    RegistrationStatus unitFileStatus() const;

    struct Bus;

    SystemdAccess access_;
    // The connection to systemd's bus, opened on first use and again after
    // it broke.
    mutable std::unique_ptr<Bus> bus_;
    // What a call that timed out leaves standing.
    mutable RegistrationStatus lastStatus_ = RegistrationStatus::notFound;
    QProcess* process_ = nullptr;
};

}  // namespace quorvane::app
