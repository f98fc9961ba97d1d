#include "app/production.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QSysInfo>
#include <fstream>
#include <sstream>

#include "app/desktop_catalogue.hpp"
#include "app/registration.hpp"
#include "core/messages/translations.hpp"
#include "core/records/settings.hpp"
#include "core/system/installation.hpp"

namespace quorvane::app {

namespace {

constexpr const char* installRoot = "/opt/quorvane";
constexpr const char* configFile = "/etc/quorvane/quorvane.conf";

// The deployment's settings when the file is root's and nobody else can
// change it; the compiled-in defaults otherwise.
Settings deploymentSettings() {
    struct stat info {};
    // A link is followed, so the checks apply to its target. Mode 0644 passes; 0664 does not,
    // because the group could write.
    if (::stat(configFile, &info) != 0 || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    std::ifstream in(configFile);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return Settings::parse(text.str());
    } catch (const std::exception&) {
        // A file that does not parse counts like an absent one, so a typing mistake in it does not
        // stop the app from starting.
        return {};
    }
}

// The name a user gave this computer: the pretty host name when one is
// set, else the host name.
std::string computerName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        auto value = line.substr(key.size());
        // Strips one pair of equal quotes. The length test keeps a lone quote, which is front and
        // back at once, from being taken for a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // An empty value does not end the search; if no later line has one either, the host name
        // is used.
        if (!value.empty())
            return value;
    }
    return QSysInfo::machineHostName().toStdString();
}

}  // namespace

void nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    // Capitalised: status notifier hosts show it as the tray item's title.
    // The settings file keeps its own name (QtDesktop).
    QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvane"));
    // The installed desktop entry: the window's icon and name come from it.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.quorvane"));
}

AppEnvironment productionEnvironment() {
    AppEnvironment environment;
    environment.autostartFile = loginItemFile();
    environment.executable = QCoreApplication::applicationFilePath().toStdString();
    environment.localesFolder = std::filesystem::path(installRoot) / "share" / "locales";
    environment.libraryLocalesFolder = quorvane::Translations::module();
    environment.website = deploymentSettings().website;
    environment.systemLanguages = QLocale::system().uiLanguages();
    environment.computerName = computerName();
    environment.terminate = [] { QCoreApplication::quit(); };
    environment.awaitsOwner = [] { return quorvane::awaitsOwner(installRoot); };
    const auto session = desktop_catalogue::sessionEnvironment();
    environment.apps = {
        .applicationFolders = desktop_catalogue::applicationFolders(session),
        .currentDesktops = session.currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)};
    return environment;
}

}  // namespace quorvane::app
