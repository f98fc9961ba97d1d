// The tray menu's items and their disabled rules, driven through the model
// by a stand-in helper.

#include "app/tray_menu.hpp"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "fake_helper.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

struct Rig {
    Installation install;
    FakeHelper helper{install.socketPath()};
    AppModel model{install.environment(quickTimeouts), false};
    int shown = 0;
    TrayMenu tray{model, [this] { ++shown; }};

    void poll() {
        bool done = false;
        model.poll([&] { done = true; });
        QTRY_VERIFY(done);
    }
};

}  // namespace

class TrayMenuTest : public QObject {
    Q_OBJECT

private slots:
    void eightItemsInOrder() {
        Rig rig;
        const auto actions = rig.tray.menu().actions();
        QCOMPARE(actions.size(), 8);
        QCOMPARE(actions[0], &rig.tray.statusLine());
        QCOMPARE(actions[1], &rig.tray.openItem());
        QCOMPARE(actions[2], &rig.tray.toggleItem());
        QVERIFY(actions[3]->isSeparator());
        QCOMPARE(actions[4], &rig.tray.accountItem());
        QCOMPARE(actions[5], &rig.tray.helpItem());
        QVERIFY(actions[6]->isSeparator());
        QCOMPARE(actions[7], &rig.tray.quitItem());
        QCOMPARE(rig.tray.openItem().text(), QString("Open Quorvane"));
        QCOMPARE(rig.tray.accountItem().text(), QString("Account"));
        QCOMPARE(rig.tray.helpItem().text(), QString("Help"));
        QCOMPARE(rig.tray.quitItem().text(), QString("Quit Quorvane"));
        QVERIFY(!rig.tray.statusLine().isEnabled());
        QVERIFY(rig.tray.openItem().isEnabled());
        QVERIFY(rig.tray.quitItem().isEnabled());
    }

    void toggleItemFollowsTheModel_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("disconnected") << "disconnected" << true << "Connect" << true;
        QTest::newRow("connected") << "connected" << true << "Disconnect" << true;
        QTest::newRow("connecting") << "connecting" << true << "Cancel" << true;
        QTest::newRow("cancelling") << "cancelling" << true << "Please wait" << false;
        QTest::newRow("disconnecting") << "disconnecting" << true << "Please wait" << false;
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
        QCOMPARE(rig.tray.statusLine().text(),
                 QString("Quorvane \u00b7 ") + rig.model.t("state." + state));
    }

    void disabledBeforeTheHelperFirstAnswered() {
        Rig rig;
        QVERIFY(!rig.tray.toggleItem().isEnabled());
    }

    void pendingConnectOffersCancelWhileTheStatusLineLags() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.poll();
        rig.helper.script = [](const Command&) { return Answer::never(); };
        rig.tray.toggleItem().trigger();
        QCOMPARE(rig.tray.toggleItem().text(), QString("Cancel"));
        QVERIFY(rig.tray.toggleItem().isEnabled());
        QCOMPARE(rig.tray.statusLine().text(), QString("Quorvane \u00b7 Disconnected"));
        // While the cancel runs nothing more can be pressed.
        rig.tray.toggleItem().trigger();
        QVERIFY(rig.model.cancelling());
        QVERIFY(!rig.tray.toggleItem().isEnabled());
    }

    void iconFollowsTheHelperState() {
        Rig rig;
        QCOMPARE(TrayMenu::iconPath("connected"), QString(":/tray/checkmark.shield.fill.svg"));
        QCOMPARE(TrayMenu::iconPath("reconnecting"), QString(":/tray/shield.lefthalf.filled.svg"));
        QVERIFY(QFile::exists(TrayMenu::iconPath("connected")));
        QVERIFY(QFile::exists(TrayMenu::iconPath("disconnected")));
        QSignalSpy icon(&rig.tray, &TrayMenu::iconChanged);
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        QCOMPARE(icon.count(), 1);
        QCOMPARE(icon.front().front().toString(), QString(":/tray/checkmark.shield.fill.svg"));
    }

    void languageChangesTextsAndDirection() {
        Rig rig;
        rig.model.setLanguageCode("de");
        rig.model.setLanguage(false);
        QCOMPARE(rig.tray.quitItem().text(), QString("Quorvane beenden"));
        QCOMPARE(rig.tray.openItem().text(), QString("Open Quorvane"));
        QCOMPARE(rig.tray.menu().layoutDirection(), Qt::LeftToRight);
        rig.model.setLanguageCode("ar");
        rig.model.setLanguage(false);
        QCOMPARE(rig.tray.menu().layoutDirection(), Qt::RightToLeft);
    }

    void openAndQuitItems() {
        Rig rig;
        rig.tray.openItem().trigger();
        QCOMPARE(rig.shown, 1);
    }
};

QTEST_MAIN(TrayMenuTest)
#include "tray_menu_test.moc"
