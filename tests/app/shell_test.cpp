// The app shell on a real X display with a tray host: the main window, the
// tray icon, closing that hides, Ctrl+Q that runs the app's quit. The test
// starts its own Xvfb and trayer and ends them by pid.

#include <QApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>

#include "app/app_shell.hpp"
#include "fake_helper.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

// Xvfb on a display it picks itself, and a tray host on it.
struct TrayDesktop {
    QProcess server;
    QProcess tray;
    QString name;

    bool start() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("trayer").isEmpty()) {
            return false;
        }
        server.start("Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
        if (!server.waitForStarted() || !server.waitForReadyRead(10'000))
            return false;
        name = ":" + QString::fromLatin1(server.readLine().trimmed());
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

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT

    struct Rig {
        Installation install;
        int terminated = 0;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<AppShell> shell;
        QQuickWindow* window = nullptr;

        Rig() {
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
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10'000);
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
        QCOMPARE(window->size(), QSize(860, 690));
        QCOMPARE(window->minimumSize(), QSize(760, 600));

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
};

int main(int argc, char** argv) {
    TrayDesktop xvfb;
    if (xvfb.start()) {
        display = &xvfb;
        qputenv("DISPLAY", xvfb.name.toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
