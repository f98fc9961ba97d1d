// The catalogue of installed apps against small trees of desktop entries
// in temp folders: which folders are read and in what order, how IDs are
// formed, which entry wins, what is left out, and the names by language.

#include "app/desktop_catalogue.hpp"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_icon_provider.hpp"

using namespace quorvane::app;
namespace catalogue = quorvane::app::desktop_catalogue;

namespace {

// A tree of data folders under one temp folder.
class Tree {
public:
    // Joins only; nothing is created here, so a path to a folder that doesn't exist can be made
    // too, as scanning() does with "missing/applications". A trailing slash in the argument is
    // kept.
    QString path(const QString& relative) const { return dir_.path() + "/" + relative; }

    // Creates the parent folders first, since opening a file for writing doesn't make them. A
    // failed QVERIFY returns from this helper alone: the failure is recorded, but the calling test
    // carries on without the file.
    void write(const QString& relative, const QByteArray& body) {
        const auto file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(body);
    }

    // Puts the extra lines after Name and Exec, still inside the main group, so they can add keys
    // such as NoDisplay. They can't replace the name, because the parser keeps the first value of
    // a key. An empty name writes a bare "Name=" line.
    void entry(const QString& relative, const QByteArray& name, const QByteArray& more = {}) {
        write(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + more);
    }

private:
    // Deletes the whole tree when the Tree goes out of scope, so a test must keep its Tree alive
    // for as long as it reads the files.
    QTemporaryDir dir_;
};

// Keeps the order of the vector; a test that doesn't care about order sorts the result itself.
QStringList ids(const std::vector<DesktopApp>& apps) {
    QStringList out;
    for (const auto& app : apps)
        out << app.id;
    return out;
}

// The pointer points into the caller's vector, so it is good only while that vector lives
// unchanged. An unknown ID gives nullptr; scanning() dereferences the result directly because its
// comparison of the full ID list has already ended the test if one is absent.
const DesktopApp* find(const std::vector<DesktopApp>& apps, const QString& id) {
    for (const auto& app : apps) {
        if (app.id == id)
            return &app;
    }
    return nullptr;
}

}  // namespace

// QTest runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and reads its columns by name with QFETCH, so the
// column names and types in both must agree.
class DesktopCatalogueTest : public QObject {
    Q_OBJECT

private slots:
    void folders_data() {
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("dataDirs");
        QTest::addColumn<QStringList>("expected");
        const QString userExports = "/home/ana/.local/share/flatpak/exports/share";
        const QString systemExports = "/var/lib/flatpak/exports/share";
        // Empty settings fall back to .local/share under the home folder and to the two /usr
        // folders. The Flatpak exports go between them, the user's before the system's, so they
        // come ahead of the distribution's own entries.
        QTest::newRow("defaults") << ""
                                  << ""
                                  << QStringList{"/home/ana/.local/share", userExports,
                                                 systemExports, "/usr/local/share", "/usr/share"};
        // The user's exports follow the data home, here /data/ana, not the home folder. Both
        // export folders are already in the list, so they stay where the session put them and are
        // not added a second time at the front.
        QTest::newRow("session's own order, Flatpak named in it")
            << "/data/ana" << systemExports + ":/usr/share:/data/ana/flatpak/exports/share"
            << QStringList{"/data/ana", systemExports, "/usr/share",
                           "/data/ana/flatpak/exports/share"};
        // A relative data home counts as unset. In the list, "share" is dropped for being
        // relative, and "/opt/x/share/" loses its slash, so the later "/opt/x/share" is recognised
        // as the same folder and appears once, at its first position.
        QTest::newRow("relative paths and repeats skipped")
            << "relative/home"
            << "share:/opt/x/share/:/usr/share:/opt/x/share"
            << QStringList{"/home/ana/.local/share", userExports, systemExports, "/opt/x/share",
                           "/usr/share"};
    }

    void folders() {
        QFETCH(QString, dataHome);
        QFETCH(QString, dataDirs);
        QFETCH(QStringList, expected);
        const catalogue::Environment environment{
            .home = "/home/ana", .dataHome = dataHome, .dataDirs = dataDirs, .currentDesktop = {}};
        QCOMPARE(catalogue::dataFolders(environment), expected);
        // The data home's applications folder has to lead, since the first folder holding an ID
        // decides the entry.
        QCOMPARE(catalogue::applicationFolders(environment).front(),
                 expected.front() + "/applications");
    }

    void desktopIds_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("id");
        QTest::newRow("plain") << "org.mozilla.firefox.desktop"
                               << "org.mozilla.firefox";
        // Slashes turn into dashes, so "kde/okular.desktop" gets the same ID as a flat
        // "kde-okular.desktop". scanning() checks which of the two then wins.
        QTest::newRow("sub-folder") << "kde/okular.desktop"
                                    << "kde-okular";
        QTest::newRow("two levels") << "a/b/c.desktop"
                                    << "a-b-c";
        // An empty ID means the file is no desktop entry; a bare suffix leaves nothing to use as
        // an ID and ends the same way.
        QTest::newRow("not an entry") << "readme.txt"
                                      << "";
        QTest::newRow("only the suffix") << ".desktop"
                                         << "";
    }

    void desktopIds() {
        QFETCH(QString, relative);
        QFETCH(QString, id);
        QCOMPARE(catalogue::desktopId(relative), id);
    }

    // What one file says, and when it says nothing.
    void parsing_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("desktops");
        QTest::addColumn<bool>("application");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        const QByteArray head = "[Desktop Entry]\nType=Application\n";
        // Several names can describe one desktop at once. A single match is enough for OnlyShowIn
        // or NotShowIn to take effect.
        const QStringList gnome{"ubuntu", "GNOME"};
        QTest::newRow("an app") << head + "Name=Files\nIcon=org.gnome.Nautilus\n"
                                << gnome << true << false << true << "Files"
                                << "org.gnome.Nautilus";
        QTest::newRow("CRLF, comments, spaces round '='")
            << QByteArray(
                   "# made by hand\r\n[Desktop Entry]\r\nType = Application\r\n"
                   "Name = Notes \r\n")
            << gnome << true << false << true << "Notes"
            << "";
        // The file holds a literal backslash with s, n or t; each comes out as a plain space, so a
        // name stays on one line. The three bytes e2 80 ae are U+202E, the right-to-left override,
        // which leaves no character behind. The literal is split before "evil" because its first
        // letter is a hex digit and would otherwise be read as part of the \xae escape.
        QTest::newRow("escapes, controls and overrides out")
            << head +
                   "Name=Two\\sWords\\nand\\ttab \xe2\x80\xae"
                   "evil\n"
            << gnome << true << false << true << "Two Words and tab evil"
            << "";
        QTest::newRow("first key wins, actions ignored")
            << head + "Name=Editor\nName=Other\n[Desktop Action new]\nName=New window\n"
            << gnome << true << false << true << "Editor"
            << "";
        QTest::newRow("keys before the group are not the entry's")
            << QByteArray("Name=Stray\n") + head + "Name=Mail\n"
            << gnome << true << false << true << "Mail"
            << "";
        QTest::newRow("NoDisplay") << head + "Name=Helper\nNoDisplay=true\n"
                                   << gnome << true << false << false << "Helper"
                                   << "";
        QTest::newRow("OnlyShowIn this desktop") << head + "Name=Tweaks\nOnlyShowIn=GNOME;Unity;\n"
                                                 << gnome << true << false << true << "Tweaks"
                                                 << "";
        QTest::newRow("OnlyShowIn another desktop") << head + "Name=Panel\nOnlyShowIn=KDE;\n"
                                                    << gnome << true << false << false << "Panel"
                                                    << "";
        // With no desktop known nothing can match the list, so the entry is kept but not shown.
        QTest::newRow("OnlyShowIn, no desktop known")
            << head + "Name=Panel\nOnlyShowIn=KDE;\n"
            << QStringList{} << true << false << false << "Panel"
            << "";
        // The entry says "gnome" while the desktop is "GNOME": the match ignores case.
        QTest::newRow("NotShowIn this desktop") << head + "Name=Other\nNotShowIn=gnome;\n"
                                                << gnome << true << false << false << "Other"
                                                << "";
        // Hidden is a result of its own and not a failed parse, because scan() must remember the
        // ID to mask it in later folders. The shown and name columns are fillers here; parsing()
        // stops before comparing them.
        QTest::newRow("Hidden: deleted, needs no name")
            << QByteArray("[Desktop Entry]\nHidden=true\n") << gnome << true << true << true << ""
            << "";
        // From here on the rows expect no result at all, so the columns after "application" are
        // not compared.
        QTest::newRow("a link") << QByteArray("[Desktop Entry]\nType=Link\nName=Site\nURL=x\n")
                                << gnome << false << false << false << ""
                                << "";
        QTest::newRow("no type") << QByteArray("[Desktop Entry]\nName=Odd\n") << gnome << false
                                 << false << false << ""
                                 << "";
        QTest::newRow("no name") << head << gnome << false << false << false << ""
                                 << "";
        QTest::newRow("no group") << QByteArray("Type=Application\nName=X\n") << gnome << false
                                  << false << false << ""
                                  << "";
        // The type and name are valid, and only the comment of 614,400 bytes makes the body too
        // large. The whole entry is refused, not cut short.
        QTest::newRow("larger than any entry")
            << head + "Name=Big\nComment=" + QByteArray(600 * 1024, 'x') + "\n"
            << gnome << false << false << false << ""
            << "";
    }

    void parsing() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, desktops);
        QFETCH(bool, application);
        QFETCH(bool, hidden);
        QFETCH(bool, shown);
        QFETCH(QString, name);
        QFETCH(QString, icon);
        // The second argument is the ID, which the parser takes from its caller and hands back
        // unchanged, as the body holds none.
        const auto parsed = catalogue::parse(body, "x", desktops);
        QCOMPARE(parsed.has_value(), application);
        if (!parsed)
            return;
        // Checked before the app's fields, since a deleted entry needs no name and the rest of the
        // row says nothing about it.
        QCOMPARE(parsed->hidden, hidden);
        if (hidden)
            return;
        QCOMPARE(parsed->app.id, QString("x"));
        QCOMPARE(parsed->app.shown, shown);
        QCOMPARE(parsed->app.name, name);
        QCOMPARE(parsed->app.icon, icon);
    }

    void namesByLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::newRow("German") << "de"
                                << "Dateien";
        // The body has no plain "fr", so the variant "fr_FR.UTF-8" serves, with its encoding
        // ignored.
        QTest::newRow("a country's variant only") << "fr"
                                                  << "Fichiers (FR)";
        // The dash of the language tag matches the underscore of the key "pt_BR", and that exact
        // variant is preferred to the plain "pt", which would give "Ficheiros".
        QTest::newRow("Brazilian before Portuguese") << "pt-BR"
                                                     << "Arquivos";
        // The tag names a script while the files name countries: zh-Hans is looked up as zh_CN,
        // even though zh_TW comes first in the body.
        QTest::newRow("Simplified Chinese from zh_CN") << "zh-Hans"
                                                       << "文件";
        // The body has "Name[ko]=" with nothing after it. An empty translation counts as none, so
        // the plain Name is used instead of a blank label.
        QTest::newRow("no Traditional for Simplified") << "ko"
                                                       << "Files";
        QTest::newRow("English is Name") << "en"
                                         << "Files";
        // Only "ja@kana" is present, and a variant with a modifier doesn't stand in for the
        // language, unlike the country variant in the French row.
        QTest::newRow("a modifier's variant is not the language") << "ja"
                                                                  << "Files";
    }

    void namesByLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, name);
        const QByteArray body =
            "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n"
            "Name[fr_FR.UTF-8]=Fichiers (FR)\nName[pt]=Ficheiros\nName[pt_BR]=Arquivos\n"
            "Name[zh_TW]=檔案\nName[zh_CN]=文件\nName[ja@kana]=ファイル\nName[ko]=\n";
        const auto parsed = catalogue::parse(body, "files", {});
        QVERIFY(parsed);
        QCOMPARE(parsed->app.nameIn(language), name);
        // Traditional is never taken for Simplified.
        auto traditionalOnly = parsed->app;
        // Works on a copy, keyed as the file spells the locale. With zh_CN gone, zh_TW is the only
        // Chinese name left, yet the result must be the plain Name.
        traditionalOnly.localizedNames.remove("zh_CN");
        QCOMPARE(traditionalOnly.nameIn("zh-Hans"), QString("Files"));
    }

    // Precedence, masking, sub-folders and Flatpak's exports over a real tree.
    void scanning() {
        // The three folders stand for the user's own entries, Flatpak's exports and the system's,
        // and are scanned in that order. The same IDs are placed in several of them on purpose, so
        // the result shows which file was used.
        Tree tree;
        const QString home = "home/applications/";
        const QString user = "flatpak-user/flatpak/exports/share/applications/";
        const QString system = "usr/share/applications/";
        tree.entry(home + "org.example.Editor.desktop", "My Editor");
        tree.entry(system + "org.example.Editor.desktop", "Editor");
        // Deleted by the user: hidden in every later folder too.
        tree.write(home + "org.example.Games.desktop", "[Desktop Entry]\nHidden=true\n");
        tree.entry(system + "org.example.Games.desktop", "Games");
        // Hidden from menus by the user: still known, not shown.
        tree.entry(home + "org.example.Chat.desktop", "Chat", "NoDisplay=true\n");
        tree.entry(system + "org.example.Chat.desktop", "Chat");
        tree.entry(system + "kde/okular.desktop", "Okular");
        // The same ID twice in one folder: the same file wins every time.
        tree.entry(system + "kde-okular.desktop", "Okular (flat)");
        // Has no X-Flatpak key, so only its place under flatpak/exports/share can mark it as a
        // Flatpak app. The next entry is the reverse: an ordinary folder, but with the key.
        tree.entry(user + "org.mozilla.firefox.desktop", "Firefox", "Icon=org.mozilla.firefox\n");
        tree.entry(system + "firefox-esr.desktop", "Firefox ESR", "X-Flatpak=org.example.Esr\n");
        // The empty name makes the parse fail, so this ID must be absent from the result.
        tree.entry(system + "broken.desktop", "");
        tree.write(system + "notes.txt", "not an entry");
        tree.entry(system + "panel.desktop", "Panel", "OnlyShowIn=KDE;\n");

        // A folder that is a link, as Flatpak's exports are.
        QDir().mkpath(tree.path("linked"));
        // The link points at the kde sub-folder itself, so okular.desktop sits at its top level
        // and gets the ID "okular". The same file reached through the system folder would be
        // "kde-okular", which is why both IDs are expected below.
        QVERIFY(
            QFile::link(tree.path("usr/share/applications/kde"), tree.path("linked/applications")));

        // Earlier folders win over later ones. The missing folder must be passed over without
        // stopping the scan of the linked one after it.
        const auto apps =
            catalogue::scan({tree.path(home), tree.path(user), tree.path(system),
                             tree.path("missing/applications"), tree.path("linked/applications")},
                            {"GNOME"});
        auto listed = ids(apps);
        listed.sort();
        // Compares the full list, so it also proves what is left out: the deleted Games, the
        // nameless entry and the text file. Entries that are merely not shown, Chat and panel, are
        // still present.
        QCOMPARE(listed, (QStringList{"firefox-esr", "kde-okular", "okular", "org.example.Chat",
                                      "org.example.Editor", "org.mozilla.firefox", "panel"}));
        QCOMPARE(find(apps, "org.example.Editor")->name, QString("My Editor"));
        QCOMPARE(find(apps, "org.example.Chat")->shown, false);
        QCOMPARE(find(apps, "panel")->shown, false);
        QCOMPARE(find(apps, "kde-okular")->name, QString("Okular (flat)"));
        // Reached through the link, under that folder's own ID rules.
        QCOMPARE(find(apps, "okular")->name, QString("Okular"));
        const auto* firefox = find(apps, "org.mozilla.firefox");
        QCOMPARE(firefox->flatpak, true);
        QCOMPARE(firefox->icon, QString("org.mozilla.firefox"));
        QCOMPARE(find(apps, "firefox-esr")->flatpak, true);
        // Neither its folder nor a key speaks of Flatpak, so the mark is not given by default.
        QCOMPARE(find(apps, "org.example.Editor")->flatpak, false);
    }

    // Icons by theme name (Flatpak's exported icons among the themes), from
    // "pixmaps", or by path; a name that finds nothing, or tries to be a
    // path, draws the list's symbol in the colour asked for.
    void icons_data() {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("colour");  // of the middle pixel; empty: the symbol
        QTest::newRow("theme, Flatpak's exports") << "org.example.Themed"
                                                  << "#ff0000";
        QTest::newRow("pixmaps") << "legacy"
                                 << "#00ff00";
        QTest::newRow("pixmaps, with its suffix") << "legacy.png"
                                                  << "#00ff00";
        // A placeholder: the real path lies in a temp folder that exists only once the test runs,
        // so icons() puts it in.
        QTest::newRow("a path") << "PATH"
                                << "#0000ff";
        QTest::newRow("not found") << "org.example.Missing"
                                   << "";
        // Joined to the pixmaps folder, this would lead back to legacy.png, which does exist.
        // Getting the symbol therefore shows that the name was refused, not that the file was
        // absent.
        QTest::newRow("a name that is a path") << "../pixmaps/legacy"
                                               << "";
    }

    void icons() {
        QFETCH(QString, icon);
        QFETCH(QString, colour);
        Tree tree;
        // Fills the square with one flat colour, so scaling from 48 to 24 pixels can't change the
        // middle pixel, and the colour alone tells which file was used. As in Tree::write, a
        // failed QVERIFY leaves only the lambda.
        const auto square = [](const QString& file, const QColor& fill) {
            QImage image(48, 48, QImage::Format_ARGB32);
            image.fill(fill);
            QDir().mkpath(QFileInfo(file).path());
            QVERIFY(image.save(file));
        };
        const QString exports = tree.path("flatpak/exports/share");
        // Qt looks for icons in the directories that a theme's index lists, so the red square is
        // found by name only if this file names 48x48/apps.
        tree.write("flatpak/exports/share/icons/hicolor/index.theme",
                   "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                   "[48x48/apps]\nSize=48\nType=Fixed\n");
        square(exports + "/icons/hicolor/48x48/apps/org.example.Themed.png", Qt::red);
        square(tree.path("usr/share/pixmaps/legacy.png"), Qt::green);
        square(tree.path("elsewhere/own.png"), Qt::blue);
        if (icon == "PATH")
            icon = tree.path("elsewhere/own.png");

        // The icon theme settings belong to the whole process and the rows run in the same one, so
        // they are reset before each provider is made; otherwise paths from an earlier row's
        // deleted tree could linger.
        QIcon::setThemeSearchPaths({});
        AppIconProvider provider({exports, tree.path("usr/share")});
        QIcon::setThemeName("hicolor");
        QSize size;
        // The QML engine strips the scheme and provider name before it calls a provider. The test
        // calls the provider directly, so it cuts off that prefix itself.
        const auto id = AppIconProvider::source(icon).mid(QString("image://appicon/").size());
        // The ink colour is the last part of the id, in hex without the "#".
        const auto image = provider.requestImage(id + "/112233", &size, QSize(24, 24));
        QVERIFY(!image.isNull());
        // The size starts out invalid, so this also proves that the provider filled it in.
        QCOMPARE(size, image.size());
        QCOMPARE(image.size(), QSize(24, 24));
        if (!colour.isEmpty()) {
            QCOMPARE(image.pixelColor(12, 12).name(), colour);
            return;
        }
        // The symbol: transparent where it draws nothing, its ink elsewhere.
        bool inked = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const auto pixel = image.pixelColor(x, y);
                // Only fully opaque pixels must match the ink exactly. On the symbol's soft edges
                // the colour may be slightly off through rounding, so partly transparent pixels
                // pass whatever their colour.
                QVERIFY(pixel.alpha() == 0 || pixel.rgb() == QColor("#112233").rgb() ||
                        pixel.alpha() < 255);
                inked = inked || pixel.alpha() == 255;
            }
        }
        // Without this, an entirely transparent image would pass the loop above.
        QVERIFY(inked);
    }
};

// Creates the application object before the tests run, which Qt's icon and pixmap classes need.
// The moc output is included after it because the class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_MAIN(DesktopCatalogueTest)
#include "desktop_catalogue_test.moc"
