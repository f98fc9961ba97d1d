/*
 * Writes and removes the app's autostart entry, and enables the helper's unit by running systemctl
 * through pkexec. Both states are read from the file system on each call, so a change made
 * elsewhere shows at the next status(). Enabling is asynchronous: registerService() starts the
 * process, process_ marks it as pending, and registrationFinished carries the outcome.
 */
#include "app/registration.hpp"

#include <QSaveFile>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// Desktop entries quote an Exec argument in double quotes and escape the
// characters that stay special inside them.
std::string quoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        // A path such as /opt/a$b comes out as "/opt/a\$b", quotes included.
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
        if (line == "Hidden=true")
            return true;
    }
    return false;
}

bool present(const fs::path& path) {
    std::error_code error;
    // Looks at the link itself, not its target, so a link in wantsDir counts even when it dangles.
    // A path that cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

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
    // QSaveFile writes to a temporary file that commit() renames into place, so a failure leaves
    // an earlier entry intact. A failed write also makes commit() fail, which is why write() is
    // not checked by itself.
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
    // Removing a file that does not exist sets no error, so unregistering twice succeeds.
    fs::remove(desktopFile_, error);
    if (error)
        return desktopFile_.string() + ": " + error.message();
    return std::nullopt;
}

HelperService::HelperService(SystemdLayout layout, QObject* parent)
    : QObject(parent), layout_(std::move(layout)) {}

bool HelperService::unitFileExists() const {
    for (const auto& dir : layout_.unitDirs) {
        if (present(dir / layout_.unit))
            return true;
    }
    return false;
}

RegistrationStatus HelperService::status() const {
    // Comes first because the files still show the old state while the user is being asked.
    if (approvalPending())
        return RegistrationStatus::requiresApproval;
    if (!unitFileExists())
        return RegistrationStatus::notFound;
    if (present(layout_.wantsDir / layout_.unit))
        return RegistrationStatus::enabled;
    return RegistrationStatus::notRegistered;
}

std::optional<std::string> HelperService::registerService() {
    // A second call while one is pending opens no second prompt; the running process's signal
    // answers both.
    if (approvalPending())
        return std::nullopt;
    auto* process = new QProcess(this);
    process->setProgram(QString::fromStdString(layout_.pkexec));
    process->setArguments({QString::fromStdString(layout_.systemctl), QStringLiteral("enable"),
                           QStringLiteral("--now"), QString::fromStdString(layout_.unit)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // This blocks until the process starts or fails to. On failure process_ is still null, so
    // nothing reads as pending, and the returned reason is the only report.
    if (!process->waitForStarted()) {
        const auto reason = process->errorString().toStdString();
        delete process;
        return reason;
    }
    process_ = process;
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus how) {
                // Cleared before the signal, so that a slot calling status() gets the files' state
                // and not requiresApproval. The process is emitting here, hence deleteLater()
                // rather than delete.
                process_ = nullptr;
                process->deleteLater();
                emit registrationFinished(how == QProcess::NormalExit && code == 0);
            });
    return std::nullopt;
}

}  // namespace quorvane::app
