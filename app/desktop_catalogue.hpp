#pragma once

// The apps installed for this user, as their desktop entries describe
// them: the "applications" folders of the XDG data directories (the
// user's own first, then Flatpak's exports, then the system's), each entry
// known by its desktop-file ID, the first folder that has an ID deciding
// what it is. Nothing here runs an app or trusts an entry beyond showing
// its name and icon.

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace quorvane::app {

struct DesktopApp {
    // The desktop-file ID without ".desktop": "org.mozilla.firefox", or
    // "kde-okular" for "kde/okular.desktop".
    QString id;
    // "Name", and "Name[<locale>]" by the locale as the file writes it
    // ("de", "pt_BR", "sr@latin").
    QString name;
    QHash<QString, QString> localizedNames;
    // "Icon": a theme icon's name or an absolute file; empty for none.
    QString icon;
    // Installed through Flatpak (found in its exports, or marked so).
    bool flatpak = false;
    // In the menus of this desktop: not NoDisplay, and not kept to other
    // desktops by OnlyShowIn/NotShowIn. An app that is not still runs, and
    // a choice of it is still named by its entry.
    bool shown = true;

    // The name in an interface language ("de", "pt-BR", "zh-Hans"): the
    // entry's own text for that language, else "Name".
    QString nameIn(const QString& language) const;
    bool operator==(const DesktopApp&) const = default;
};

namespace desktop_catalogue {

// Where the entries live, from the XDG variables as the session sets them
// (unset or empty: the XDG base-directory defaults; relative paths are not
// paths and are skipped): "<data home>/applications", Flatpak's user and
// system exports unless the data directories name them already, then
// each of the data directories, each folder once.
struct Environment {
    QString home;
    QString dataHome;        // XDG_DATA_HOME
    QString dataDirs;        // XDG_DATA_DIRS
    QString currentDesktop;  // XDG_CURRENT_DESKTOP, ':' between names
};
QStringList dataFolders(const Environment& environment);
QStringList applicationFolders(const Environment& environment);
// The session's own, from the process's environment.
Environment sessionEnvironment();

// One entry's file, or nothing when it is not an application's: no
// "[Desktop Entry]" group, another Type, no Name, or larger than any real
// entry. `hidden` learns whether the entry is deleted (Hidden=true), which
// hides the ID in folders of lower precedence too.
struct Parsed {
    DesktopApp app;
    bool hidden = false;
};
std::optional<Parsed> parse(const QByteArray& bytes, const QString& id,
                            const QStringList& currentDesktops);

// The ID of the file at `relative` under an applications folder:
// "kde/okular.desktop" -> "kde-okular"; empty for a file that is not an
// entry.
QString desktopId(const QString& relative);

// Every application of `folders` (most important first), by ID, each ID
// once: what the first folder holding it says. Deleted entries are left
// out. Reads files; run it off the event loop.
std::vector<DesktopApp> scan(const QStringList& folders, const QStringList& currentDesktops);

}  // namespace desktop_catalogue

}  // namespace quorvane::app
