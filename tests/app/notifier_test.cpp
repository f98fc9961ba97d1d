// Desktop notifications against a stand-in notification service on a
// private bus of the test's own, driven by the model and a stand-in helper.

#include "app/notifier.hpp"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "model_rig.hpp"
#include "tests/dns/support.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

const std::string blockNotice =
    "Traffic is blocked until the VPN is back. Disconnect to lift the block.";

// What the desktop's notification daemon gets: org.freedesktop.Notifications
// at its usual path, recording every Notify.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    std::vector<Shown> shown;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& hints,
                int /*timeout*/) {
        shown.push_back({app, replaces, summary, body, hints});
        return static_cast<uint>(shown.size());
    }
};

struct Rig : ModelRig {
    quorvane::testing::PrivateBus bus;
    QDBusConnection serviceSide =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "stand-in");
    NotificationService service;
    bool focused = false;
    std::unique_ptr<Notifier> notifier;

    Rig() {
        if (!serviceSide.registerService("org.freedesktop.Notifications") ||
            !serviceSide.registerObject("/org/freedesktop/Notifications", &service,
                                        QDBusConnection::ExportAllSlots)) {
            qFatal("the stand-in notification service could not take its name");
        }
        notifier = std::make_unique<Notifier>(
            *model, Notifier::Environment{.busAddress = QString::fromStdString(bus.address()),
                                          .windowFocused = [this] { return focused; }});
        poll();
    }
    ~Rig() {
        notifier.reset();
        QDBusConnection::disconnectFromBus("quorvane-notifications");
        QDBusConnection::disconnectFromBus("stand-in");
    }

    void report(const std::string& state, const std::string& message = {}) {
        helper.snapshot.state = state;
        helper.snapshot.message = message;
        if (state == "connected")
            helper.snapshot.connectedAt = std::chrono::system_clock::now();
        else
            helper.snapshot.connectedAt.reset();
        poll();
    }
};

}  // namespace

class NotifierTest : public QObject {
    Q_OBJECT

private slots:
    // Each change worth telling, in the order a dropped tunnel goes through
    // them, with its reason; each replaces the one before.
    void theTunnelsChangesWithTheirReasons() {
        Rig rig;
        // Each replaces the one before, however fast they come.
        rig.report("connected");
        rig.report("reconnecting");
        rig.report("disconnected", blockNotice);
        rig.helper.snapshot.preferences.autoReconnect = false;
        rig.report("disconnected", blockNotice);
        QTRY_COMPARE(rig.service.shown.size(), std::size_t{4});
        const auto& shown = rig.service.shown;
        QCOMPARE(shown[0].summary, rig.model->interfaceLanguage()->t("notify.connected"));
        QCOMPARE(shown[0].body, rig.model->interfaceLanguage()
                                    ->t("connection.connectedTo")
                                    .replace("{0}", "Frankfurt"));
        QCOMPARE(shown[0].app, QString("Quorvane"));
        QCOMPARE(shown[0].hints.value("desktop-entry").toString(),
                 QString("com.quorvane.quorvane"));
        QCOMPARE(shown[0].replaces, 0u);
        QCOMPARE(shown[1].summary, rig.model->interfaceLanguage()->t("notify.dropped"));
        QCOMPARE(shown[2].summary, rig.model->interfaceLanguage()->t("notify.blocked"));
        QCOMPARE(shown[2].body, rig.model->interfaceLanguage()->t("blocked.retrying"));
        QCOMPARE(shown[3].summary, rig.model->interfaceLanguage()->t("notify.gaveUp"));
        QCOMPARE(shown[3].body, rig.model->interfaceLanguage()->t("blocked.stopped"));
        for (std::size_t i = 1; i < shown.size(); ++i)
            QCOMPARE(shown[i].replaces, static_cast<uint>(i));
    }

    // A failed last try without a block still says why the VPN stays off.
    void givingUpWithoutABlockSaysWhy() {
        Rig rig;
        rig.report("reconnecting");
        rig.report("disconnected", "Check your internet connection and try again.");
        QTRY_COMPARE(rig.service.shown.size(), std::size_t{1});
        QCOMPARE(rig.service.shown[0].summary, rig.model->interfaceLanguage()->t("notify.gaveUp"));
        QCOMPARE(rig.service.shown[0].body, rig.model->interfaceLanguage()->t("network.offline"));
    }

    // Nothing while the window has the focus, nothing once turned off,
    // nothing for the first snapshot or for a snapshot that changes no state.
    void quietWhenFocusedOrTurnedOff() {
        Rig rig;
        QSignalSpy sent(rig.notifier.get(), &Notifier::sent);
        rig.focused = true;
        rig.report("connected");
        rig.report("connected");
        rig.focused = false;
        rig.model->setNotificationsEnabled(false);
        rig.report("reconnecting");
        rig.model->setNotificationsEnabled(true);
        rig.report("reconnecting");
        QTest::qWait(100);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(rig.service.shown.size(), std::size_t{0});
        // The setting is kept for the next start.
        rig.model->setNotificationsEnabled(false);
        QVERIFY(!AppModel(rig.install.environment(quickTimeouts), false).notificationsEnabled());
    }

    // No notification service on the bus: nothing breaks.
    void noServiceIsNoFailure() {
        Rig rig;
        rig.serviceSide.unregisterService("org.freedesktop.Notifications");
        rig.report("connected");
        QTest::qWait(100);
        QCOMPARE(rig.service.shown.size(), std::size_t{0});
        QCOMPARE(rig.model->protectionState(), QString("connected"));
    }
};

QTEST_MAIN(NotifierTest)
#include "notifier_test.moc"
