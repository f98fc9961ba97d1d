/*
 * Manages two registrations: an autostart entry in the user's configuration folder, and the
 * helper's systemd unit. The login item is judged and changed purely through its file. The unit's
 * state is read over the system bus with a blocking call, while enabling it runs the helper
 * through pkexec and ends later, in registrationFinished. While approvalPending() holds, status()
 * reports that and leaves systemd unasked.
 */
#include "app/registration.hpp"

#include <systemd/sd-bus.h>

#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/system/linux/system_bus.hpp"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// Desktop entries quote an Exec argument in double quotes and escape the
// characters that stay special inside them.
std::string quoteExecArgument(const std::string& argument) {
    // For example, /opt/my app$1 comes out as "/opt/my app\$1", with the quotes included.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool hiddenEntry(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Desktop entries mark deletion this way, so a file that exists may still mean no login
        // item.
        if (line == "Hidden=true")
            return true;
    }
    return false;
}

bool present(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling symlink counts as present. The
    // error_code overload keeps a failure from throwing.
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

fs::path loginItemFile() {
    return (QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
            QStringLiteral("/autostart/quorvane.desktop"))
        .toStdString();
}

LoginItem::LoginItem(fs::path desktopFile, std::string executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

RegistrationStatus LoginItem::status() const {
    if (!present(desktopFile_) || hiddenEntry(desktopFile_))
        return RegistrationStatus::notRegistered;
    return RegistrationStatus::enabled;
}

std::string LoginItem::entryText() const {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Quorvane\n"
         << "Exec=" << quoteExecArgument(executable_) << " --hidden\n"
         << "Icon=quorvane\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

std::optional<std::string> LoginItem::registerItem() const {
    std::error_code error;
    fs::create_directories(desktopFile_.parent_path(), error);
    if (error)
        return desktopFile_.parent_path().string() + ": " + error.message();
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure leaves
    // an earlier entry intact. A failed write also makes commit() fail, so write()'s result needs
    // no check of its own.
    QSaveFile file(QString::fromStdString(desktopFile_.string()));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString().toStdString();
    const auto text = entryText();
    file.write(text.data(), static_cast<qint64>(text.size()));
    if (!file.commit())
        return file.errorString().toStdString();
    return std::nullopt;
}

std::optional<std::string> LoginItem::unregisterItem() const {
    std::error_code error;
    // Removing a missing file is no error, so unregistering twice succeeds.
    fs::remove(desktopFile_, error);
    if (error)
        return desktopFile_.string() + ": " + error.message();
    return std::nullopt;
}

namespace {

// The unit-file states systemd reports for a unit that starts with the
// system (or is pulled in without an [Install] section of its own);
// "disabled", "masked", "linked", "indirect" and the rest do not.
bool startsWithTheSystem(std::string_view state) {
    return state == "enabled" || state == "enabled-runtime" || state == "static" ||
           state == "alias";
}

// Long enough for a systemd busy with a reload, short enough that a hung
// one does not freeze the window for long.
constexpr std::uint64_t stateCallTimeoutMicroseconds = 2'000'000;

}  // namespace

struct HelperService::Bus {
    SystemBus bus;
};

HelperService::HelperService(SystemdAccess access, QObject* parent)
    : QObject(parent), access_(std::move(access)) {}

// Defaulted here, where Bus is a complete type, because destroying bus_ has to delete one.
HelperService::~HelperService() = default;

RegistrationStatus HelperService::status() const {
    if (approvalPending())
        return RegistrationStatus::requiresApproval;
    lastStatus_ = unitFileStatus();
    return lastStatus_;
}

RegistrationStatus HelperService::unitFileStatus() const {
    // The connection is opened on first use and kept; a failed open leaves bus_ empty, so the next
    // call tries again.
    if (!bus_) {
        auto opened = openSystemBus(access_.busAddress, stateCallTimeoutMicroseconds);
        if (opened.result < 0) {
            return RegistrationStatus::notFound;
        }
        bus_ = std::make_unique<Bus>(Bus{std::move(opened.bus)});
    }
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_->bus.get(), "org.freedesktop.systemd1",
                               "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                               "GetUnitFileState", &error, &reply, "s", access_.unit.c_str());
    const char* state = nullptr;
    // A failed call leaves no reply to read, so its error code is carried past the read.
    r = r < 0 ? r : sd_bus_message_read(reply, "s", &state);
    auto status = RegistrationStatus::notFound;
    if (r >= 0) {
        status = startsWithTheSystem(state) ? RegistrationStatus::enabled
                                            : RegistrationStatus::notRegistered;
    } else if (r == -ETIMEDOUT) {
        // A timeout says nothing about the unit, so the status remembered by status() stands
        // instead of notFound.
        status = lastStatus_;
    }
    // An error systemd answered (no such unit file, no systemd on the bus)
    // leaves the connection good; anything else means it broke.
    if (r < 0 && !sd_bus_error_is_set(&error))
        bus_.reset();
    // Released only now: `state` points into the reply's memory and was used above.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return status;
}

// Returns once pkexec has started: nullopt means that it runs or that an approval was already
// pending, not that the unit is enabled.
std::optional<std::string> HelperService::registerService() {
    if (approvalPending())
        return std::nullopt;
    auto* process = new QProcess(this);
    process->setProgram(QString::fromStdString(access_.pkexec));
    process->setArguments(
        {QString::fromStdString(access_.helper), QStringLiteral("--enable-service")});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted()) {
        const auto reason = process->errorString().toStdString();
        // Nothing is connected yet, so the process can be deleted directly; the handler below runs
        // inside the process's own signal and needs deleteLater().
        delete process;
        return reason;
    }
    process_ = process;
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus how) {
                process_ = nullptr;
                process->deleteLater();
                // A dismissed pkexec dialog exits with 126 and so reports false, as does a crash.
                emit registrationFinished(how == QProcess::NormalExit && code == 0);
            });
    return std::nullopt;
}

}  // namespace quorvane::app
