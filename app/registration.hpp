#pragma once

// The two things the app registers with the system: the helper daemon (a
// systemd unit, enabled through polkit) and the app itself as a login item
// (an XDG autostart entry).

#include <QObject>
#include <QProcess>
#include <filesystem>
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

// Where systemd keeps unit files and the enablement links of the helper.
struct SystemdLayout {
    std::string unit = "quorvane-helper.service";
    // Searched in order for the unit file.
    std::vector<std::filesystem::path> unitDirs = {"/etc/systemd/system", "/usr/lib/systemd/system",
                                                   "/lib/systemd/system"};
    // The unit counts as enabled when it is linked from here.
    std::filesystem::path wantsDir = "/etc/systemd/system/multi-user.target.wants";
    // Runs "<pkexec> <systemctl> enable --now <unit>".
    std::string pkexec = "/usr/bin/pkexec";
    std::string systemctl = "/usr/bin/systemctl";
};

// The helper daemon's registration. The state is read from the file system
// (what `systemctl is-enabled` looks at), so the once-a-second poll costs a
// few stat calls and no process. Enabling needs root: it runs systemctl
// through pkexec, whose polkit agent asks the user; until that answer comes
// the state reads `requiresApproval`.
class HelperService : public QObject {
    Q_OBJECT
public:
    explicit HelperService(SystemdLayout layout, QObject* parent = nullptr);

    RegistrationStatus status() const;

    // Starts the authorised "enable --now". Returns the reason when it could
    // not even start; the outcome arrives through `registrationFinished`.
    std::optional<std::string> registerService();
    bool approvalPending() const { return process_ != nullptr; }

signals:
    void registrationFinished(bool ok);

private:
    bool unitFileExists() const;

    SystemdLayout layout_;
    QProcess* process_ = nullptr;
};

}  // namespace quorvane::app
