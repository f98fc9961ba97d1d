// The app shell on a real X display with a tray host: the main window, the
// tray icon, closing that hides, Ctrl+Q that runs the app's quit. The test
// starts its own Xvfb and trayer and ends them by pid.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMessageBox>
#include <QMutex>
#include <QProcess>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <memory>

#include "app/app_shell.hpp"
#include "app/production.hpp"
#include "fake_helper.hpp"
#include "test_fonts.hpp"
#include "tests/dns/support.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

// Xvfb on a display it picks itself, and a tray host on it.
struct TrayDesktop {
    QProcess server;
    QProcess tray;
    QString name;

    bool start(bool withTray = true) {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("trayer").isEmpty()) {
            return false;
        }
        // A run can ask for another screen (the HiDPI run: 1920x1080 at 2x).
        const auto screen = qEnvironmentVariable("QRV_SHELL_SCREEN", "1280x900x24");
        server.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
        if (!server.waitForStarted() || !server.waitForReadyRead(10'000))
            return false;
        name = ":" + QString::fromLatin1(server.readLine().trimmed());
        return !withTray || startTray();
    }

    // The tray host, now or later (a panel that starts after the app).
    bool startTray() {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", name);
        tray.setProcessEnvironment(environment);
        tray.start("trayer", {});
        return tray.waitForStarted();
    }

    ~TrayDesktop() {
        for (auto* process : {&tray, &server}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3'000))
                process->kill();
            process->waitForFinished(1'000);
        }
    }
};

TrayDesktop* display = nullptr;
// This run starts with no tray host on its display (QRV_SHELL_TRAY_LATER).
bool trayLater = false;
// This run has no XEmbed tray at all, and a session bus of its own on which
// a StatusNotifierWatcher appears later (QRV_SHELL_SNI_LATER).
quorvane::testing::PrivateBus* sessionBus = nullptr;

// The panel's side of StatusNotifierItem: the watcher's name, a host
// registered, and every item that registers itself, with the title it
// reads from it. Lives on a thread of its own, as a panel is a process of
// its own: the app asks it with blocking calls.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    explicit StatusNotifierWatcher(QString address) : address_(std::move(address)) {}

    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        const QMutexLocker locked(&lock_);
        return items_;
    }
    QString title() const {
        const QMutexLocker locked(&lock_);
        return title_;
    }
    // On the watcher's thread: takes the bus name.
    bool open() {
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, QStringLiteral("stand-in-panel")));
        return bus_->registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                    QDBusConnection::ExportAllContents) &&
               bus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    void close() {
        bus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-panel"));
    }

public slots:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        // A service name, or an object path of the caller's.
        const bool path = item.startsWith('/');
        const QString service = path ? message.service() : item;
        const QString object = path ? item : QStringLiteral("/StatusNotifierItem");
        {
            const QMutexLocker locked(&lock_);
            items_.push_back(service + object);
        }
        auto get = QDBusMessage::createMethodCall(service, object,
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Title");
        auto* call = new QDBusPendingCallWatcher(bus_->asyncCall(get), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
            const QDBusPendingReply<QDBusVariant> reply = *call;
            const QMutexLocker locked(&lock_);
            title_ = reply.isValid() ? reply.value().variant().toString() : QStringLiteral("?");
            call->deleteLater();
        });
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
    mutable QMutex lock_;
    QStringList items_;
    QString title_;
};

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT

    struct Rig {
        Installation install;
        int terminated = 0;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<AppShell> shell;
        QQuickWindow* window = nullptr;

        std::unique_ptr<FakeHelper> helper;

        explicit Rig(bool withHelper = false) {
            if (withHelper) {
                helper = std::make_unique<FakeHelper>(install.socketPath());
                helper->snapshot = activatedSnapshot("connected");
            }
            auto environment = install.environment(quickTimeouts);
            environment.terminate = [this] { ++terminated; };
            model = std::make_unique<AppModel>(std::move(environment), false);
            shell = std::make_unique<AppShell>(*model);
        }
    };

private slots:
    void initTestCase() {
        if (!display)
            QSKIP("needs Xvfb and trayer");
        if (!trayLater)
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10'000);
    }

    // A tray host that comes after the app (the login item before the
    // panel): the window says there is none and closing it would quit;
    // once the host is there the app takes it, and closing only hides.
    void trayHostAppearingLater() {
        if (!trayLater)
            QSKIP("the run with a tray host from the start");
        Rig rig;
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(rig.shell->start(true));
        auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().front());
        QVERIFY(window);
        QVERIFY2(window->isVisible(), "without a tray --hidden still shows the window");
        QCOMPARE(rig.model->trayAvailable(), false);
        QCOMPARE(window->property("trayAvailable").toBool(), false);
        QVERIFY(!rig.shell->hasTray());

        QVERIFY(display->startTray());
        QTRY_VERIFY_WITH_TIMEOUT(rig.shell->hasTray(), 10'000);
        QCOMPARE(rig.model->trayAvailable(), true);
        QCOMPARE(window->property("trayAvailable").toBool(), true);
        window->close();
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(rig.terminated, 0);
    }

    void mainWindow() {
        Rig rig;
        QVERIFY(rig.shell->start());
        auto* window =
            QGuiApplication::topLevelWindows().isEmpty()
                ? nullptr
                : qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().front());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->title(), QString("Quorvane"));
        // The pages' sizes, as far as the screen has room for them.
        const auto room = window->screen()->availableGeometry().size();
        QCOMPARE(window->size(), QSize(860, 690).boundedTo(room));
        QCOMPARE(window->minimumSize(), QSize(760, 600).boundedTo(room));

        // Closing only hides: the app and its model live on.
        window->close();
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(rig.terminated, 0);
        rig.shell->showWindow();
        QTRY_VERIFY(window->isVisible());

        // Ctrl+Q runs the app's quit, which ends at once before the helper
        // was ever reached.
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QTRY_COMPARE(rig.terminated, 1);
    }

    // --hidden, the login item's start: the tray icon only, until it (or a
    // second start) asks for the window.
    void hiddenStartsInTheTray() {
        Rig rig;
        QVERIFY(rig.shell->start(true));
        QVERIFY(!QGuiApplication::topLevelWindows().isEmpty());
        auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().back());
        QVERIFY(window);
        QVERIFY(!window->isVisible());
        rig.shell->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    // However small or scaled the screen, the window's minimum fits in it.
    void minimumFitsTheScreen() {
        Rig rig;
        QVERIFY(rig.shell->start());
        auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().front());
        QVERIFY(window);
        const auto room = window->screen()->availableGeometry().size();
        QVERIFY2(window->minimumWidth() <= room.width() && window->minimumHeight() <= room.height(),
                 qPrintable(QString("minimum %1x%2 on %3x%4")
                                .arg(window->minimumWidth())
                                .arg(window->minimumHeight())
                                .arg(room.width())
                                .arg(room.height())));
        // The HiDPI run's screen has less room than the pages' minimum.
        if (qEnvironmentVariableIsSet("QRV_SHELL_SCREEN"))
            QVERIFY2(room.height() < 600, "the screen is not small enough to test the clamp");
        if (room.height() < 600)
            QCOMPARE(window->minimumHeight(), room.height());
        QCOMPARE(AppShell::fitted(QSize(760, 600), QSize(960, 540)), QSize(760, 540));
        QCOMPARE(AppShell::fitted(QSize(760, 600), QSize(1280, 900)), QSize(760, 600));
        QCOMPARE(AppShell::fitted(QSize(760, 600), QSize()), QSize(760, 600));
    }

    // A quit while connected says once that the VPN stays connected: Cancel
    // keeps the app, Quit with "Don't show again" ends it and is not asked
    // again. Nothing reaches the helper but its polls.
    void quitWhileConnectedSaysTheTunnelStays() {
        Rig rig(true);
        bool polled = false;
        rig.model->poll([&] { polled = true; });
        QTRY_VERIFY(polled);
        QVERIFY(rig.shell->start());
        const auto quitNotice = [&]() -> QMessageBox* {
            rig.model->quit();
            QMessageBox* box = nullptr;
            if (!QTest::qWaitFor([&] {
                    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    return box && box->objectName() == "quitNotice";
                })) {
                return nullptr;
            }
            return box;
        };
        const auto button = [](QMessageBox* box, QMessageBox::ButtonRole role) {
            QAbstractButton* found = nullptr;
            for (auto* each : box->buttons()) {
                if (box->buttonRole(each) == role)
                    found = each;
            }
            return found;
        };

        QMessageBox* box = quitNotice();
        QVERIFY(box);
        QCOMPARE(box->text(), rig.model->interfaceLanguage()->t("dialog.quitConnected"));
        QVERIFY(box->checkBox());
        QCOMPARE(box->checkBox()->text(),
                 rig.model->interfaceLanguage()->t("action.dontShowAgain"));
        QCOMPARE(box->checkBox()->isChecked(), false);
        QAbstractButton* cancel = button(box, QMessageBox::RejectRole);
        QVERIFY(cancel);
        cancel->click();
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QCOMPARE(rig.terminated, 0);

        box = quitNotice();
        QVERIFY(box);
        QAbstractButton* quit = button(box, QMessageBox::AcceptRole);
        QVERIFY(quit);
        QCOMPARE(quit->text(), rig.model->interfaceLanguage()->t("action.quit"));
        box->checkBox()->setChecked(true);
        quit->click();
        QCOMPARE(rig.terminated, 1);

        rig.model->quit();
        QCOMPARE(rig.terminated, 2);
        for (const auto& operation : rig.helper->operations())
            QCOMPARE(QString::fromStdString(operation), QString("status"));
    }

    // A StatusNotifierItem host that comes after the app (the panel of a
    // Wayland desktop starting late, an extension turned on later): the
    // app takes it then, and its item's title is the product's name.
    void statusNotifierHostAppearingLater() {
        if (!sessionBus)
            QSKIP("the run with a session bus of its own");
        Rig rig;
        QVERIFY(rig.shell->start(true));
        QVERIFY(!rig.shell->hasTray());
        QCOMPARE(rig.model->trayAvailable(), false);

        QThread panel;
        StatusNotifierWatcher watcher(QString::fromStdString(sessionBus->address()));
        watcher.moveToThread(&panel);
        panel.start();
        bool opened = false;
        QMetaObject::invokeMethod(
            &watcher, [&] { opened = watcher.open(); }, Qt::BlockingQueuedConnection);
        QVERIFY(opened);
        QTRY_VERIFY_WITH_TIMEOUT(rig.shell->hasTray(), 10'000);
        QCOMPARE(rig.model->trayAvailable(), true);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items().size(), 1, 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.title(), QString("Quorvane"), 10'000);
        QMetaObject::invokeMethod(
            &watcher, [&] { watcher.close(); }, Qt::BlockingQueuedConnection);
        panel.quit();
        panel.wait();
    }
};

int main(int argc, char** argv) {
    TrayDesktop xvfb;
    trayLater = qEnvironmentVariableIsSet("QRV_SHELL_TRAY_LATER");
    std::unique_ptr<quorvane::testing::PrivateBus> bus;
    if (qEnvironmentVariableIsSet("QRV_SHELL_SNI_LATER")) {
        trayLater = true;
        bus = std::make_unique<quorvane::testing::PrivateBus>();
        sessionBus = bus.get();
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus->address()));
    }
    if (xvfb.start(!trayLater)) {
        display = &xvfb;
        qputenv("DISPLAY", xvfb.name.toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    quorvane::app::nameApplication();
    quorvane::app::testing::requireTestFonts();
    QApplication::setQuitOnLastWindowClosed(false);
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
