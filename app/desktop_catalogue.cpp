#include "app/desktop_catalogue.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringView>
#include <algorithm>

namespace quorvane::app {

namespace {

// Real entries with every translation stay well under this; anything
// bigger is not one and is not read whole.
constexpr qint64 largestEntry = 512 * 1024;
// More than any desktop installs in one folder: a runaway tree ends here.
constexpr int mostEntries = 20'000;
// What a name on screen is cut to.
constexpr qsizetype longestName = 200;

// The desktop-entry format's escapes in string values.
QString unescaped(QStringView value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
            case 's':
            case 'n':
            case 't':
            case 'r':
                // A space, and a line break too: a name is one line on screen.
                out += QLatin1Char(' ');
                break;
            case '\\':
                out += QLatin1Char('\\');
                break;
            default:
                out += QLatin1Char('\\');
                out += next;
        }
    }
    return out;
}

// A name from somebody else's file, as one harmless line: controls and
// direction overrides out, runs of spaces as one, cut to a sane length.
QString cleanName(const QString& raw) {
    QString out;
    out.reserve(raw.size());
    for (const QChar c : raw) {
        const auto u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0);
        const bool directional = (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) ||
                                 u == 0x200e || u == 0x200f;
        out += (control || directional) ? QLatin1Char(' ') : c;
    }
    out = out.simplified();
    if (out.size() > longestName)
        out = out.left(longestName).trimmed() + QChar(0x2026);
    return out;
}

QStringList listValue(const QString& value) {
    QStringList out;
    for (const auto& item : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const auto trimmed = item.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

bool trueValue(const QString& value) {
    return value == QLatin1String("true") || value == QLatin1String("1");
}

bool absolute(const QString& path) {
    return path.startsWith(QLatin1Char('/'));
}

QString cleaned(const QString& path) {
    return QDir::cleanPath(path);
}

bool flatpakFolder(const QString& folder) {
    return cleaned(folder).endsWith(QLatin1String("/flatpak/exports/share/applications"));
}

// The locale suffixes to try for an interface language, best first.
QStringList localeKeys(const QString& language) {
    if (language == QLatin1String("zh-Hans"))
        return {QStringLiteral("zh_CN"), QStringLiteral("zh_Hans"), QStringLiteral("zh_SG"),
                QStringLiteral("zh")};
    if (language == QLatin1String("pt-BR"))
        return {QStringLiteral("pt_BR"), QStringLiteral("pt")};
    if (language == QLatin1String("en"))
        return {QStringLiteral("en_US"), QStringLiteral("en")};
    return {language};
}

}  // namespace

QString DesktopApp::nameIn(const QString& language) const {
    for (const auto& key : localeKeys(language)) {
        if (const auto found = localizedNames.constFind(key); found != localizedNames.cend())
            return *found;
    }
    // A file may name only a country's variant ("de_DE"): that is still the
    // language. Chinese is left alone: its other variants are another script.
    const auto bare = language.section(QLatin1Char('-'), 0, 0);
    if (bare != QLatin1String("zh") && bare != QLatin1String("en")) {
        QStringList variants;
        for (auto it = localizedNames.cbegin(); it != localizedNames.cend(); ++it) {
            if (it.key().startsWith(bare + QLatin1Char('_')) &&
                !it.key().contains(QLatin1Char('@')))
                variants << it.key();
        }
        if (!variants.isEmpty()) {
            variants.sort();
            return localizedNames.value(variants.front());
        }
    }
    return name;
}

namespace desktop_catalogue {

QStringList dataFolders(const Environment& environment) {
    QString dataHome = environment.dataHome;
    if (!absolute(dataHome))
        dataHome = absolute(environment.home) ? environment.home + QStringLiteral("/.local/share")
                                              : QString();
    QStringList dirs;
    for (const auto& dir : environment.dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (absolute(dir))
            dirs << cleaned(dir);
    }
    if (dirs.isEmpty())
        dirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};

    QStringList out;
    const auto add = [&out](const QString& folder) {
        const auto path = cleaned(folder);
        if (!out.contains(path))
            out << path;
    };
    if (!dataHome.isEmpty())
        add(dataHome);
    // A session that was not started through Flatpak's profile script lacks
    // its exports; its apps are installed all the same. Where the session
    // names them, its order holds.
    QStringList exports;
    if (!dataHome.isEmpty())
        exports << cleaned(dataHome + QStringLiteral("/flatpak/exports/share"));
    exports << QStringLiteral("/var/lib/flatpak/exports/share");
    for (const auto& folder : exports) {
        if (!dirs.contains(folder))
            add(folder);
    }
    for (const auto& dir : dirs)
        add(dir);
    return out;
}

QStringList applicationFolders(const Environment& environment) {
    QStringList out;
    for (const auto& folder : dataFolders(environment))
        out << folder + QStringLiteral("/applications");
    return out;
}

Environment sessionEnvironment() {
    return Environment{.home = qEnvironmentVariable("HOME"),
                       .dataHome = qEnvironmentVariable("XDG_DATA_HOME"),
                       .dataDirs = qEnvironmentVariable("XDG_DATA_DIRS"),
                       .currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP")};
}

std::optional<Parsed> parse(const QByteArray& bytes, const QString& id,
                            const QStringList& currentDesktops) {
    if (bytes.size() > largestEntry)
        return std::nullopt;
    QHash<QString, QString> keys;
    bool inEntry = false;
    bool sawEntry = false;
    for (const auto& rawLine : bytes.split('\n')) {
        const auto line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Only the first group of that name counts; actions and others
            // describe something else.
            inEntry = !sawEntry && line == QLatin1String("[Desktop Entry]");
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry)
            continue;
        const auto equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const auto key = line.left(equals).trimmed();
        if (!keys.contains(key))
            keys.insert(key, unescaped(QStringView(line).mid(equals + 1).trimmed()));
    }
    if (!sawEntry)
        return std::nullopt;

    Parsed parsed;
    parsed.hidden = trueValue(keys.value(QStringLiteral("Hidden")));
    auto& app = parsed.app;
    app.id = id;
    if (!parsed.hidden) {
        if (keys.value(QStringLiteral("Type")) != QLatin1String("Application"))
            return std::nullopt;
        app.name = cleanName(keys.value(QStringLiteral("Name")));
        if (app.name.isEmpty())
            return std::nullopt;
    }
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        const auto& key = it.key();
        if (!key.startsWith(QLatin1String("Name[")) || !key.endsWith(QLatin1Char(']')))
            continue;
        // "de_DE.UTF-8@euro": the encoding part says nothing about the language.
        auto locale = key.mid(5, key.size() - 6);
        const auto dot = locale.indexOf(QLatin1Char('.'));
        if (dot >= 0) {
            const auto at = locale.indexOf(QLatin1Char('@'), dot);
            locale = locale.left(dot) + (at >= 0 ? locale.mid(at) : QString());
        }
        const auto text = cleanName(it.value());
        if (!locale.isEmpty() && !text.isEmpty() && !app.localizedNames.contains(locale))
            app.localizedNames.insert(locale, text);
    }
    app.icon = keys.value(QStringLiteral("Icon")).trimmed();
    app.flatpak = keys.contains(QStringLiteral("X-Flatpak"));

    const auto only = listValue(keys.value(QStringLiteral("OnlyShowIn")));
    const auto notIn = listValue(keys.value(QStringLiteral("NotShowIn")));
    const auto any = [&currentDesktops](const QStringList& list) {
        return std::any_of(list.begin(), list.end(), [&currentDesktops](const QString& desktop) {
            return currentDesktops.contains(desktop, Qt::CaseInsensitive);
        });
    };
    // An entry kept to some desktops is their tool (a settings panel, a
    // session helper): with no desktop known it is left out too.
    app.shown = !trueValue(keys.value(QStringLiteral("NoDisplay"))) &&
                (only.isEmpty() || any(only)) && !any(notIn);
    return parsed;
}

QString desktopId(const QString& relative) {
    static const QString suffix = QStringLiteral(".desktop");
    if (!relative.endsWith(suffix) || relative.size() == suffix.size() || absolute(relative))
        return {};
    auto id = relative.left(relative.size() - suffix.size());
    id.replace(QLatin1Char('/'), QLatin1Char('-'));
    return id;
}

std::vector<DesktopApp> scan(const QStringList& folders, const QStringList& currentDesktops) {
    std::vector<DesktopApp> out;
    QSet<QString> decided;
    for (const auto& folder : folders) {
        const QDir root(folder);
        if (!root.exists())
            continue;
        QStringList files;
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext() && files.size() < mostEntries)
            files << root.relativeFilePath(it.next());
        // Two files of one folder with one ID ("a-b.desktop", "a/b.desktop"):
        // the same one wins every time.
        files.sort();
        const bool exported = flatpakFolder(folder);
        for (const auto& relative : files) {
            const auto id = desktopId(relative);
            if (id.isEmpty() || decided.contains(id))
                continue;
            QFile file(root.filePath(relative));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const auto parsed = parse(file.read(largestEntry + 1), id, currentDesktops);
            if (!parsed)
                continue;
            decided.insert(id);
            if (parsed->hidden)
                continue;
            out.push_back(parsed->app);
            out.back().flatpak = out.back().flatpak || exported;
        }
    }
    return out;
}

}  // namespace desktop_catalogue

}  // namespace quorvane::app
