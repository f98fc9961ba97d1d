// Split tunnelling's model against a stand-in helper and a small set of
// installed apps: what the list shows and finds, what each change sends,
// how changes wait for a command that runs, and what a refusal and an
// unusable machine look like.

#include <QSignalSpy>
#include <QTest>

#include "app/split_tunnel_model.hpp"
#include "core/messages/text.hpp"
#include "fake_helper.hpp"
#include "model_rig.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

// The rig with the project's texts, a few installed apps, and a helper
// that stores the preferences it is sent, as the real one does.
struct Rig : ModelRig {
    explicit Rig(const QString& language = "en")
        : ModelRig(false, [language](AppEnvironment& environment) {
              environment.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
              environment.systemLanguages = {language};
          }) {
        install.writeApp("org.mozilla.firefox", "Firefox", "Name[de]=Firefox-Webbrowser\n");
        install.writeApp("org.gnome.Nautilus", "Files", "Name[de]=Dateien\nName[fr]=Fichiers\n");
        install.writeApp("org.example.Elan", "Élan");
        install.writeApp("org.example.Helper", "Helper", "NoDisplay=true\n");
        install.writeApp("1password app", "1Password");
        helper.script = [this](const Command& command) {
            if (command.operation == "preferences" && command.preferences)
                helper.snapshot.preferences = *command.preferences;
            return Answer::with(Reply{.ok = true, .snapshot = helper.snapshot});
        };
        poll();
        split().reload();
        QTRY_VERIFY(!split().loading());
    }

    SplitTunnelModel& split() { return *model->splitTunnel(); }

    QStringList column(int role) {
        QStringList out;
        auto* list = split().apps();
        for (int i = 0; i < list->rowCount(); ++i)
            out << list->data(list->index(i), role).toString();
        return out;
    }
    QStringList names() { return column(SplitAppList::nameRole); }
    const SplitAppList::Row* row(const QString& id) {
        for (const auto& r : split().apps()->rows()) {
            if (r.id == id)
                return &r;
        }
        return nullptr;
    }
    std::vector<Preferences> sentPreferences() const {
        std::vector<Preferences> out;
        for (const auto& received : helper.received()) {
            if (received.command.operation == "preferences")
                out.push_back(*received.command.preferences);
        }
        return out;
    }
};

std::vector<std::string> apps(std::initializer_list<const char*> ids) {
    return {ids.begin(), ids.end()};
}

}  // namespace

class SplitTunnelTest : public QObject {
    Q_OBJECT

private slots:
    // Installed apps by name in the language, hidden ones left out; chosen
    // ones that are not installed listed so they can be switched off; an
    // ID the helper would refuse listed but not choosable.
    void listsTheInstalledApps() {
        Rig rig;
        QCOMPARE(rig.names(), (QStringList{"1Password", "Élan", "Files", "Firefox"}));
        QCOMPARE(rig.row("org.gnome.Nautilus")->detail, QString("org.gnome.Nautilus"));
        QCOMPARE(rig.row("org.gnome.Nautilus")->chosen, false);
        const auto* odd = rig.row("1password app");
        QCOMPARE(odd->valid, false);
        QVERIFY2(odd->detail.contains("\"1password app\" is not an app ID"),
                 qPrintable(odd->detail));
        QCOMPARE(rig.split().emptyText(), QString());

        rig.helper.snapshot.preferences.splitApps = apps({"org.example.Helper", "org.gone.App"});
        rig.poll();
        QCOMPARE(rig.names(),
                 (QStringList{"1Password", "Élan", "Files", "Firefox", "Helper", "org.gone.App"}));
        QCOMPARE(rig.row("org.gone.App")->installed, false);
        QCOMPARE(rig.row("org.gone.App")->detail, QString("Not installed"));
        QCOMPARE(rig.row("org.gone.App")->chosen, true);
        QCOMPARE(rig.split().chosenText(), QString("2 apps chosen"));
    }

    void namesAndOrderFollowTheLanguage() {
        Rig rig("de");
        QCOMPARE(rig.names(), (QStringList{"1Password", "Dateien", "Élan", "Firefox-Webbrowser"}));
        QCOMPARE(rig.split().chosenText(), QString("0 Apps gewählt"));
        rig.model->interfaceLanguage()->setCode("fr");
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.names(), (QStringList{"1Password", "Élan", "Fichiers", "Firefox"}));
    }

    void search_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("name") << "en"
                              << "fire" << QStringList{"Firefox"};
        QTest::newRow("inside a name, any case") << "en"
                                                 << "ILE" << QStringList{"Files"};
        QTest::newRow("accents aside") << "en"
                                       << "elan" << QStringList{"Élan"};
        QTest::newRow("the ID") << "en"
                                << "gnome.naut" << QStringList{"Files"};
        QTest::newRow("the language's name") << "de"
                                             << "datei" << QStringList{"Dateien"};
        QTest::newRow("the English name too") << "de"
                                              << "files" << QStringList{"Dateien"};
        QTest::newRow("spaces round it") << "en"
                                         << "  fire " << QStringList{"Firefox"};
        QTest::newRow("nothing") << "en"
                                 << "zzz" << QStringList{};
    }

    void search() {
        QFETCH(QString, language);
        QFETCH(QString, filter);
        QFETCH(QStringList, names);
        Rig rig(language);
        rig.split().setFilter(filter);
        QCOMPARE(rig.names(), names);
        if (names.isEmpty())
            QCOMPARE(rig.split().emptyText(), rig.model->interfaceLanguage()->t("split.noMatch"));
        rig.split().setFilter({});
        QCOMPARE(rig.names().size(), 4);
    }

    // Each switch and the mode send the whole preferences as the helper
    // stores them, with split tunnelling changed and nothing else: not the
    // settings page's unsaved edits.
    void changesSendTheWholePreferences() {
        Rig rig;
        rig.helper.snapshot.preferences.allowLAN = false;
        rig.helper.snapshot.preferences.lastNodeId = "de-1";
        rig.poll();
        rig.model->settingsForm()->setIpv4Only(true);

        rig.split().setChosen("org.mozilla.firefox", true);
        QTRY_COMPARE(rig.sentPreferences().size(), 1u);
        auto sent = rig.sentPreferences().back();
        QCOMPARE(sent.splitApps, apps({"org.mozilla.firefox"}));
        QCOMPARE(sent.splitMode, SplitMode::off);
        QCOMPARE(sent.allowLAN, false);
        QCOMPARE(sent.ipv4Only, false);
        QCOMPARE(sent.lastNodeId, std::optional<std::string>("de-1"));
        QTRY_VERIFY(!rig.model->session()->busy());
        QCOMPARE(rig.row("org.mozilla.firefox")->chosen, true);
        // A switch is no notice; the settings form is as unsaved as before.
        QCOMPARE(rig.model->noticeKey(), QString());
        QCOMPARE(rig.model->settingsForm()->edited(), true);

        QSignalSpy mode(&rig.split(), &SplitTunnelModel::modeChanged);
        rig.split().setMode("exclude");
        QCOMPARE(rig.split().mode(), QString("exclude"));
        QTRY_COMPARE(rig.sentPreferences().size(), 2u);
        sent = rig.sentPreferences().back();
        QCOMPARE(sent.splitMode, SplitMode::exclude);
        QCOMPARE(sent.splitApps, apps({"org.mozilla.firefox"}));
        QTRY_VERIFY(!rig.model->session()->busy());
        QCOMPARE(mode.count(), 1);

        rig.split().setChosen("org.gnome.Nautilus", true);
        rig.split().setChosen("org.mozilla.firefox", false);
        QTRY_COMPARE(rig.helper.snapshot.preferences.splitApps, apps({"org.gnome.Nautilus"}));
        QTRY_VERIFY(!rig.model->session()->busy());
        QCOMPARE(rig.names().size(), 4);

        // Nothing changes, nothing is sent; an unknown mode is no mode.
        const auto before = rig.sentPreferences().size();
        rig.split().setChosen("org.gnome.Nautilus", true);
        rig.split().setMode("sometimes");
        rig.split().setChosen("1password app", true);
        QTest::qWait(50);
        QCOMPARE(rig.sentPreferences().size(), before);
        QCOMPARE(rig.split().mode(), QString("exclude"));
    }

    // A change made while another command runs is shown at once and sent
    // when that command has ended; changes made while one is out go
    // together in the next.
    void changesWaitForTheCommandThatRuns() {
        Rig rig;
        rig.helper.script = [&rig](const Command& command) {
            if (command.operation == "refresh")
                return Answer::with(Reply{.ok = true, .snapshot = rig.helper.snapshot}, 300);
            if (command.operation == "preferences" && command.preferences)
                rig.helper.snapshot.preferences = *command.preferences;
            const int delay = command.operation == "preferences" ? 150 : 0;
            return Answer::with(Reply{.ok = true, .snapshot = rig.helper.snapshot}, delay);
        };
        rig.model->refresh();
        QVERIFY(rig.model->session()->busy());
        rig.split().setChosen("org.mozilla.firefox", true);
        QCOMPARE(rig.row("org.mozilla.firefox")->chosen, true);
        QCOMPARE(rig.split().chosenCount(), 1);
        QTest::qWait(100);
        QCOMPARE(rig.sentPreferences().size(), 0u);

        QTRY_COMPARE(rig.sentPreferences().size(), 1u);
        // Out now: two more changes wait for its answer, then go as one.
        rig.split().setChosen("org.gnome.Nautilus", true);
        rig.split().setMode("include");
        QCOMPARE(rig.split().mode(), QString("include"));
        QTRY_COMPARE(rig.sentPreferences().size(), 2u);
        QCOMPARE(rig.sentPreferences()[0].splitApps, apps({"org.mozilla.firefox"}));
        QCOMPARE(rig.sentPreferences()[1].splitApps,
                 apps({"org.mozilla.firefox", "org.gnome.Nautilus"}));
        QCOMPARE(rig.sentPreferences()[1].splitMode, SplitMode::include);
        QTRY_VERIFY(!rig.model->session()->busy());
        QTest::qWait(50);
        QCOMPARE(rig.sentPreferences().size(), 2u);
        QCOMPARE(rig.split().mode(), QString("include"));
        QCOMPARE(rig.split().chosenCount(), 2);
    }

    // Refused, the page shows what the helper keeps, and the banner the
    // helper's sentence.
    void aRefusalShowsWhatTheHelperKeeps() {
        Rig rig;
        const std::string sentence = "Split tunnelling cannot be changed right now.";
        rig.helper.script = [&rig, sentence](const Command& command) {
            if (command.operation == "status")
                return Answer{};
            return Answer::with(
                Reply{.ok = false, .snapshot = rig.helper.snapshot, .error = sentence});
        };
        QSignalSpy chosen(&rig.split(), &SplitTunnelModel::chosenChanged);
        rig.split().setChosen("org.mozilla.firefox", true);
        QCOMPARE(rig.split().chosenCount(), 1);
        QTRY_COMPARE(rig.model->noticeKey(), QString("error.generic"));
        QTRY_COMPARE(rig.split().chosenCount(), 0);
        QCOMPARE(rig.row("org.mozilla.firefox")->chosen, false);
        QCOMPARE(rig.model->errorDetails(), QString::fromStdString(sentence));
        QVERIFY(rig.model->notice().endsWith(QString::fromStdString(sentence)));
        QCOMPARE(chosen.count(), 2);
    }

    // A change made elsewhere (quorvanectl split add) shows at the next
    // poll; the settings form neither counts it as its own edit nor sends
    // it back changed.
    void followsChangesMadeElsewhere() {
        Rig rig;
        rig.model->showDeviceSettings();
        rig.helper.snapshot.preferences.splitMode = SplitMode::include;
        rig.helper.snapshot.preferences.splitApps = apps({"org.gnome.Nautilus"});
        rig.poll();
        QCOMPARE(rig.split().mode(), QString("include"));
        QCOMPARE(rig.row("org.gnome.Nautilus")->chosen, true);
        QCOMPARE(rig.model->settingsForm()->edited(), false);

        // The form, loaded before, is saved after another change there.
        rig.model->settingsForm()->setIpv4Only(true);
        rig.helper.snapshot.preferences.splitApps = apps({"org.mozilla.firefox"});
        rig.poll();
        QCOMPARE(rig.model->settingsForm()->edited(), true);
        rig.model->savePreferences();
        QTRY_COMPARE(rig.sentPreferences().size(), 1u);
        const auto sent = rig.sentPreferences().back();
        QCOMPARE(sent.ipv4Only, true);
        QCOMPARE(sent.splitMode, SplitMode::include);
        QCOMPARE(sent.splitApps, apps({"org.mozilla.firefox"}));
    }

    // The helper's sentence in the interface language where this version
    // knows it, else as it came, made harmless.
    void unavailableSaysWhy_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("key");
        const auto text = [](std::string_view s) {
            return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
        };
        QTest::newRow("no cgroups") << "en" << text(splitTexts::noCgroups) << "split.noCgroups";
        QTest::newRow("no matching, German")
            << "de" << text(splitTexts::noMatching) << "split.noMatching";
        QTest::newRow("a newer helper's") << "de"
                                          << "Not here.\u202e"
                                          << "";
        QTest::newRow("available") << "en"
                                   << ""
                                   << "";
    }

    void unavailableSaysWhy() {
        QFETCH(QString, language);
        QFETCH(QString, sentence);
        QFETCH(QString, key);
        Rig rig(language);
        if (!sentence.isEmpty())
            rig.helper.snapshot.splitUnavailable = sentence.toStdString();
        rig.poll();
        if (sentence.isEmpty()) {
            QCOMPARE(rig.split().unavailable(), QString());
        } else if (key.isEmpty()) {
            QCOMPARE(rig.split().unavailable(),
                     QString::fromStdString(displaySafe(sentence.toStdString())));
            QVERIFY(!rig.split().unavailable().contains(QChar(0x202e)));
        } else {
            QCOMPARE(rig.split().unavailable(), rig.model->interfaceLanguage()->t(key));
            if (language != "en")
                QVERIFY(rig.split().unavailable() != sentence);
        }
        // Off, the tray says nothing of it; on, it says every app uses the VPN.
        QCOMPARE(rig.split().summary(), QString());
        rig.helper.snapshot.preferences.splitMode = SplitMode::exclude;
        rig.poll();
        const auto unavailable = rig.model->interfaceLanguage()->t("split.summaryUnavailable");
        if (sentence.isEmpty())
            QVERIFY(!rig.split().summary().isEmpty() && rig.split().summary() != unavailable);
        else
            QCOMPARE(rig.split().summary(), unavailable);
    }

    // A look for apps that ends after the model is gone changes nothing.
    void aLateScanIsDropped() {
        auto rig = std::make_unique<Rig>();
        rig->split().reload();
        rig.reset();
        QTest::qWait(100);
    }
};

QTEST_MAIN(SplitTunnelTest)
#include "split_tunnel_test.moc"
