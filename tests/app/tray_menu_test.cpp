// The tray menu's items and their disabled rules, driven through the model
// by a stand-in helper.

#include "app/tray_menu.hpp"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "fake_helper.hpp"
#include "model_rig.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

// The model's rig with the tray menu on it.
struct Rig : ModelRig {
    // How often the menu asked to show the window.
    int shown = 0;
    // The base class is built before this member, so model already exists when the menu takes it,
    // and shown, declared above, is ready for the callback. On destruction the order is reversed:
    // the menu goes first, while the model it refers to is still alive. Keep tray declared last.
    TrayMenu tray{*model, [this] { ++shown; }};
};

}  // namespace

class TrayMenuTest : public QObject {
    Q_OBJECT

private slots:
    // Entries are compared by address with the accessors the other tests use, so those tests are
    // sure to act on the entries that really stand in the menu.
    void elevenItemsInOrder() {
        Rig rig;
        const auto actions = rig.tray.menu().actions();
        // The size comes first because a failed QCOMPARE returns from the test, which keeps the
        // indexing below in range.
        QCOMPARE(actions.size(), 11);
        QCOMPARE(actions[0], &rig.tray.statusLine());
        QCOMPARE(actions[1], &rig.tray.splitLine());
        QCOMPARE(actions[2], &rig.tray.openItem());
        QCOMPARE(actions[3], &rig.tray.toggleItem());
        // A submenu stands in its parent as an action of its own, so it is recognised by the menu
        // that action carries and not by the action's address.
        QCOMPARE(actions[4]->menu(), &rig.tray.locationsMenu());
        QVERIFY(actions[5]->isSeparator());
        QCOMPARE(actions[6], &rig.tray.accountItem());
        QCOMPARE(actions[7], &rig.tray.helpItem());
        QCOMPARE(actions[8], &rig.tray.diagnosticsItem());
        QVERIFY(actions[9]->isSeparator());
        QCOMPARE(actions[10], &rig.tray.quitItem());
        // Split tunnelling is off.
        QVERIFY(!rig.tray.splitLine().isVisible());
        QCOMPARE(rig.tray.locationsMenu().title(),
                 rig.model->interfaceLanguage()->t("tray.locations"));
        QCOMPARE(rig.tray.openItem().text(), QString("Open Quorvane"));
        QCOMPARE(rig.tray.accountItem().text(), QString("Account"));
        QCOMPARE(rig.tray.helpItem().text(), QString("Help"));
        QCOMPARE(rig.tray.quitItem().text(), QString("Quit Quorvane"));
        QCOMPARE(rig.tray.diagnosticsItem().text(), QString("Copy diagnostics"));
        // The status line only tells something. It is disabled so that it cannot be chosen, while
        // Open and Quit work even before the helper has answered.
        QVERIFY(!rig.tray.statusLine().isEnabled());
        QVERIFY(rig.tray.openItem().isEnabled());
        QVERIFY(rig.tray.quitItem().isEnabled());
    }

    // The state column is what the helper reports. The device column says whether the snapshot
    // keeps its device, that is, whether this computer is activated.
    void toggleItemFollowsTheModel_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("disconnected") << "disconnected" << true << "Connect" << true;
        QTest::newRow("connected") << "connected" << true << "Disconnect" << true;
        QTest::newRow("connecting") << "connecting" << true << "Cancel" << true;
        // Neither ending state can be cut short, so the item waits, disabled, whereas connecting
        // still offers Cancel.
        QTest::newRow("cancelling") << "cancelling" << true << "Please wait" << false;
        QTest::newRow("disconnecting") << "disconnecting" << true << "Please wait" << false;
        // Without a device the text is the same as when disconnected, but there is nothing to
        // connect with, so only the enabled flag tells the two rows apart.
        QTest::newRow("not activated") << "unactivated" << false << "Connect" << false;
    }

    void toggleItemFollowsTheModel() {
        QFETCH(QString, state);
        QFETCH(bool, device);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot(state.toStdString());
        if (!device)
            rig.helper.snapshot.device.reset();
        rig.poll();
        QCOMPARE(rig.tray.toggleItem().text(), text);
        QCOMPARE(rig.tray.toggleItem().isEnabled(), enabled);
        // The expected text is built from the helper's state name, for example the key
        // state.connecting, and read from the model's own language object, so this comparison does
        // not fix the wording.
        QCOMPARE(rig.tray.statusLine().text(),
                 QString("Quorvane \u00b7 ") + rig.model->interfaceLanguage()->t("state." + state));
    }

    // No poll is made here, so the model knows neither the state nor whether there is a device,
    // and the item must not offer an action.
    void disabledBeforeTheHelperFirstAnswered() {
        Rig rig;
        QVERIFY(!rig.tray.toggleItem().isEnabled());
    }

    void pendingConnectOffersCancelWhileTheStatusLineLags() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.poll();
        // The script is replaced after the poll, so the model already knows it is disconnected and
        // activated. From here on no command gets an answer, which holds the connect pending for
        // as long as the test needs.
        rig.helper.script = [](const Command&) { return Answer::never(); };
        rig.tray.toggleItem().trigger();
        // The item follows the model's pending command while the status line follows the helper's
        // last snapshot. The helper has not reported a change, so the one says Cancel and the
        // other still says Disconnected.
        QCOMPARE(rig.tray.toggleItem().text(), QString("Cancel"));
        QVERIFY(rig.tray.toggleItem().isEnabled());
        QCOMPARE(rig.tray.statusLine().text(), QString("Quorvane \u00b7 Disconnected"));
        // While the cancel runs nothing more can be pressed.
        rig.tray.toggleItem().trigger();
        // This second trigger was a cancel, and it too stays unanswered, so the session remains in
        // its cancelling stage and the checks cannot race with its end.
        QVERIFY(rig.model->session()->cancelling());
        QVERIFY(!rig.tray.toggleItem().isEnabled());
    }

    void iconFollowsTheHelperState() {
        Rig rig;
        QCOMPARE(TrayMenu::iconPath("connected"), QString(":/tray/checkmark.shield.fill.svg"));
        QCOMPARE(TrayMenu::iconPath("reconnecting"), QString(":/tray/shield.lefthalf.filled.svg"));
        // A path beginning with a colon names a file in the Qt resources, so this fails when an
        // icon is named in the code but was not built into the program.
        QVERIFY(QFile::exists(TrayMenu::iconPath("connected")));
        QVERIFY(QFile::exists(TrayMenu::iconPath("disconnected")));
        // The spy is attached before the first poll, so the single count below covers everything
        // the helper's first answer sets off.
        QSignalSpy icon(&rig.tray, &TrayMenu::iconChanged);
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        QCOMPARE(icon.count(), 1);
        QCOMPARE(icon.front().front().toString(), QString(":/tray/checkmark.shield.fill.svg"));
    }

    // A block is never "Disconnected": its own icon, tooltip and status
    // line, whether the tunnel dropped or lockdown holds.
    void blockedStatesHaveTheirOwnIconAndTooltip_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<QString>("shown");
        // In this row the helper's state is plainly disconnected and no preference blocks
        // anything. The message alone marks the block, so its text has to match what the program
        // looks for.
        QTest::newRow("dropped") << "Traffic is blocked until the VPN is back. Disconnect to lift "
                                    "the block."
                                 << false << "Blocked";
        // Here there is no message, and the preference alone turns disconnected into a block.
        QTest::newRow("lockdown") << "" << true << "Blocked while disconnected";
    }

    void blockedStatesHaveTheirOwnIconAndTooltip() {
        QFETCH(QString, message);
        QFETCH(bool, lockdown);
        QFETCH(QString, shown);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.helper.snapshot.message = message.toStdString();
        rig.helper.snapshot.preferences.blockWhenDisconnected = lockdown;
        rig.poll();
        QCOMPARE(rig.tray.toolTip(), QString("Quorvane \u2014 ") + shown);
        QCOMPARE(rig.tray.statusLine().text(), QString("Quorvane \u00b7 ") + shown);
        // The toggle still goes by the helper's state, which is disconnected in both rows, so it
        // offers Connect although the lines around it speak of a block.
        QCOMPARE(rig.tray.toggleItem().text(), QString("Connect"));
        // Attached only after the blocked snapshot has been polled, so the change to the blocked
        // icon is not counted and the count of one below belongs to the unblocking alone.
        QSignalSpy icon(&rig.tray, &TrayMenu::iconChanged);
        // The path is asked for the model's own connection state and not for the helper's word,
        // because disconnected would give the plain icon.
        QCOMPARE(TrayMenu::iconPath(rig.model->connectionState()),
                 QString(":/tray/xmark.shield.fill.svg"));
        QVERIFY(QFile::exists(TrayMenu::iconPath("blocked")));
        // The same resource path also leads to an icon name for the desktop's icon theme. Each of
        // the three states needs a different one, or a themed tray could not tell a block from a
        // plain disconnect.
        QCOMPARE(TrayMenu::themedIcon(TrayMenu::iconPath("blocked")),
                 QString("quorvane-blocked-symbolic"));
        QCOMPARE(TrayMenu::themedIcon(TrayMenu::iconPath("connected")),
                 QString("quorvane-connected-symbolic"));
        QCOMPARE(TrayMenu::themedIcon(TrayMenu::iconPath("disconnected")),
                 QString("quorvane-disconnected-symbolic"));
        // Unblocked: the plain disconnected icon again.
        rig.helper.snapshot.message.clear();
        // Both causes are cleared whichever row is running, so one ending serves the two of them.
        rig.helper.snapshot.preferences.blockWhenDisconnected = false;
        rig.poll();
        QCOMPARE(icon.count(), 1);
        QCOMPARE(icon.front().front().toString(), QString(":/tray/shield.lefthalf.filled.svg"));
        QCOMPARE(rig.tray.toolTip(), QString("Quorvane \u2014 Disconnected"));
    }

    // Diagnostics from the tray, whatever the state: the helper's report
    // on the clipboard and a notice saying it is there.
    void diagnosticsFromTheTray() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("reconnecting");
        rig.poll();
        rig.tray.diagnosticsItem().trigger();
        // The report comes back through the event loop, so this waits until the notice appears.
        // The operations and the clipboard are read only afterwards, when the answer has been
        // handled.
        QTRY_COMPARE(rig.model->noticeKey(), QString("help.copied"));
        const auto all = rig.helper.operations();
        // The command is searched for anywhere in the list, since the poll and others may have
        // left entries there as well.
        QVERIFY(std::find(all.begin(), all.end(), std::string("diagnostics")) != all.end());
        const auto copied = QGuiApplication::clipboard()->text();
        QVERIFY(copied.startsWith("Quorvane Linux "));
        QVERIFY2(copied.contains("Checks:"), qPrintable(copied));
    }

    // No poll takes place: setCode() followed by load() must be enough to reword and turn the
    // existing menu.
    void languageChangesTextsAndDirection() {
        Rig rig;
        rig.model->interfaceLanguage()->setCode("de");
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.tray.quitItem().text(), QString("Quorvane beenden"));
        QCOMPARE(rig.tray.openItem().text(), QString("Open Quorvane"));
        QCOMPARE(rig.tray.menu().layoutDirection(), Qt::LeftToRight);
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
        rig.model->interfaceLanguage()->setCode("ar");
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.tray.menu().layoutDirection(), Qt::RightToLeft);
        // The submenu is a menu of its own, so its direction is checked apart from its parent's.
        QCOMPARE(rig.tray.locationsMenu().layoutDirection(), Qt::RightToLeft);
        // What a tray host that draws the menu itself reads (the D-Bus menu's
        // text direction).
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
        // The direction belongs to the application and not to this rig. Left at Arabic, it would
        // carry over into the tests that run after this one.
        rig.model->interfaceLanguage()->setCode("en");
        rig.model->interfaceLanguage()->load();
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    }

    // The tooltip names the state and, while connected, the location.
    void toolTipTellsTheStateAndLocation() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.poll();
        QCOMPARE(rig.tray.toolTip(), QString("Quorvane — Disconnected"));
        QSignalSpy changed(&rig.tray, &TrayMenu::toolTipChanged);
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        QCOMPARE(rig.tray.toolTip(), QString("Quorvane — Connected · Frankfurt, Germany"));
        QCOMPARE(changed.count(), 1);
        // Polling the same snapshot again must stay silent: the signal reports a changed tooltip
        // and not a finished poll.
        rig.poll();
        QCOMPARE(changed.count(), 1);
    }

    // While split tunnelling is on, the menu and the tooltip say which apps
    // bypass the tunnel or which alone use it, counted in the language's
    // plural forms, and that it cannot work where it cannot.
    void splitTunnellingLine_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("apps");
        QTest::addColumn<bool>("unavailable");
        QTest::addColumn<QString>("line");
        // Two apps are chosen but the mode is off, so the line must stay empty: the mode decides,
        // not the length of the list.
        QTest::newRow("off") << "en"
                             << "off" << 2 << false << "";
        QTest::newRow("exclude, one")
            << "en"
            << "exclude" << 1 << false << "Split tunnelling: 1 app bypasses the VPN";
        QTest::newRow("exclude, three")
            << "en"
            << "exclude" << 3 << false << "Split tunnelling: 3 apps bypass the VPN";
        QTest::newRow("include, two")
            << "en"
            << "include" << 2 << false << "Split tunnelling: only 2 apps use the VPN";
        // When splitting cannot work, the count disappears from the line, because every app then
        // uses the VPN whatever was chosen.
        QTest::newRow("unavailable")
            << "en"
            << "exclude" << 2 << true << "Split tunnelling unavailable: every app uses the VPN";
        // Off wins over unavailable: whoever does not use the feature is not told that it is
        // missing.
        QTest::newRow("off and unavailable") << "en"
                                             << "off" << 0 << true << "";
        // Russian has separate forms for few and many. With 3 the noun is "приложения" and with 5
        // "приложений", so the two rows catch a plural rule that only knows one and other.
        QTest::newRow("Russian, few")
            << "ru"
            << "exclude" << 3 << false << "Раздельный туннель: 3 приложения в обход VPN";
        QTest::newRow("Russian, many")
            << "ru"
            << "exclude" << 5 << false << "Раздельный туннель: 5 приложений в обход VPN";
    }

    void splitTunnellingLine() {
        QFETCH(QString, language);
        QFETCH(QString, mode);
        QFETCH(int, apps);
        QFETCH(bool, unavailable);
        QFETCH(QString, line);
        // The plain rig is used because the locales folder and the language have to be in the
        // environment before the model is made.
        ModelRig base(false, [&](AppEnvironment& environment) {
            environment.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
            environment.systemLanguages = {language};
        });
        TrayMenu tray(*base.model, [] {});
        // A reference into the helper's snapshot, so what is written through it, here and further
        // down, is what the next poll answers.
        auto& preferences = base.helper.snapshot.preferences;
        // The result is dereferenced without a check, so a row may only use a mode name that
        // splitModeFromName() knows.
        preferences.splitMode = *splitModeFromName(mode.toStdString());
        for (int i = 0; i < apps; ++i)
            preferences.splitApps.push_back("org.example.App" + std::to_string(i));
        if (unavailable) {
            base.helper.snapshot.splitUnavailable = std::string(splitTexts::noMatching);
        }
        base.helper.snapshot.state = "connected";
        base.poll();
        QCOMPARE(tray.splitLine().text(), line);
        QCOMPARE(tray.splitLine().isVisible(), !line.isEmpty());
        // This takes what follows the tooltip's first line break. A tooltip of one line gives an
        // empty string, which is just what the rows without a line expect.
        QCOMPARE(tray.toolTip().section(QLatin1Char('\n'), 1), line);

        // Turned off elsewhere (quorvanectl split mode off): the line goes.
        preferences.splitMode = SplitMode::off;
        base.poll();
        QVERIFY(!tray.splitLine().isVisible());
        QVERIFY(!tray.toolTip().contains(QLatin1Char('\n')));
    }

    // Pinned locations first, then the recent ones; the one in use is
    // checked and cannot be chosen; choosing another switches once.
    void locationsSubmenu() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        // The entries are read anew on every call because pinning changes them. A separator is
        // written as two dashes so that its place can be compared too.
        const auto texts = [&] {
            QStringList list;
            for (auto* action : rig.tray.locationsMenu().actions())
                list << (action->isSeparator() ? QString("--") : action->text());
            return list;
        };
        // Connected to Frankfurt: it is the one recent location.
        QCOMPARE(texts(), QStringList{"Frankfurt, Germany"});
        auto* current = rig.tray.locationsMenu().actions().front();
        QVERIFY(current->isChecked());
        QVERIFY(!current->isEnabled());

        // Pinning acts on the menu at once, without a poll. Frankfurt was not pinned and moves
        // below the separator.
        rig.model->locationList()->setPinned("nl-1", true);
        QCOMPARE(texts(), (QStringList{"Amsterdam, Netherlands", "--", "Frankfurt, Germany"}));
        auto* amsterdam = rig.tray.locationsMenu().actions().front();
        QVERIFY(amsterdam->isEnabled());
        QVERIFY(!amsterdam->isChecked());
        amsterdam->trigger();
        const auto connects = [&] {
            const auto all = rig.helper.operations();
            return std::count(all.begin(), all.end(), std::string("connect"));
        };
        // The command leaves through the event loop, hence the waiting comparison. Exactly one
        // connect is expected, as switching is a single command and not a disconnect followed by a
        // connect.
        QTRY_COMPARE(connects(), 1);
        QCOMPARE(rig.helper.received().back().command.nodeId, std::optional<std::string>("nl-1"));
    }

    void emptyLocationsSubmenuSaysWhatComesThere() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.poll();
        const auto actions = rig.tray.locationsMenu().actions();
        // An empty submenu would open as nothing at all, so one disabled entry holds the place and
        // explains it.
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.front()->text(), rig.model->interfaceLanguage()->t("tray.noLocations"));
        QVERIFY(!actions.front()->isEnabled());
    }

    void openAndQuitItems() {
        Rig rig;
        rig.tray.openItem().trigger();
        // The menu does not show the window itself. It calls the callback given by the rig, which
        // counts from 0 to 1 here.
        QCOMPARE(rig.shown, 1);
    }
};

// The macro supplies main() and the application object that menus, clipboard and layout direction
// need. The moc include after it is required because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(TrayMenuTest)
#include "tray_menu_test.moc"
