/*
 * Runs the desktop side of one AppModel: a local socket lets a second launch wake the first, and
 * the shell loads the QML window, puts up the tray icon and asks before quitting. The model
 * reaches QML as an initial property, so the engine is prepared and given its properties before
 * the load. The tray icon is created in one place, reached at start or later from a timer or a
 * D-Bus watcher, and then follows the tray menu's signals. The window is held weakly, so code that
 * uses it tests it first.
 */
#include "app/app_shell.hpp"

#include <QCheckBox>
#include <QDBusConnection>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <iostream>

#include "app/qml_engine.hpp"
#include "app/tray_host.hpp"

namespace quorvane::app {

namespace {

// The installed symbolic icon, which the panel draws in its own colour;
// the app's coloured one where the theme has none (a build not installed).
QIcon trayIcon(const QString& path) {
    return QIcon::fromTheme(TrayMenu::themedIcon(path), QIcon(path));
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

bool SingleInstance::handOff() {
    QLocalSocket other;
    other.connectToServer(socketPath_);
    // A successful connection is the whole test for a running instance. Both waits block, for up
    // to a second each.
    if (other.waitForConnected(1000)) {
        other.write("show\n");
        other.waitForBytesWritten(1000);
        other.disconnectFromServer();
        return true;
    }
    // Nobody answered: whatever socket is left there belongs to an instance
    // that is gone.
    QLocalServer::removeServer(socketPath_);
    // The option affects only a later listen, so it comes first; it limits the socket to the same
    // user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socketPath_);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several queued connections, so the queue is drained. Connecting
        // is itself the request: the text sent is not read.
        while (auto* peer = server_.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            emit activationRequested();
        }
    });
    return false;
}

AppShell::AppShell(AppModel& model, QObject* parent)
    : QObject(parent), model_(model), tray_(model, [this] { showWindow(); }) {
    connect(&model_, &AppModel::quitNoticeRequested, this, &AppShell::noticeQuit);
}

AppShell::~AppShell() = default;

bool AppShell::start(bool hidden) {
    const bool trayAvailable = trayHostPresent();
    model_.setTrayAvailable(trayAvailable);
    quorvane::app::prepareQmlEngine(engine_);
    engine_.setInitialProperties({
        {QStringLiteral("model"), QVariant::fromValue(&model_)},
        {QStringLiteral("trayAvailable"), trayAvailable},
    });
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvane/Main.qml")));
    // The load returns nothing; a failure shows only as an empty list of root objects.
    if (engine_.rootObjects().isEmpty())
        return false;
    window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().front());
    if (!window_)
        return false;
    fitToScreen();
    connect(window_, &QWindow::screenChanged, this, &AppShell::fitToScreen);

    if (trayAvailable) {
        takeTray();
    } else {
        // Said once, here and in the window: without a tray the window is
        // the app's only home, so closing it quits, until a tray host comes.
        std::cerr << "Quorvane: this desktop has no system tray; closing the window quits the "
                     "app.\n";
        trayWatch_.setInterval(2'000);
        connect(&trayWatch_, &QTimer::timeout, this, &AppShell::takeTray);
        trayWatch_.start();
        auto bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            watcherWatch_ = std::make_unique<QDBusServiceWatcher>(
                QStringLiteral("org.kde.StatusNotifierWatcher"), bus,
                QDBusServiceWatcher::WatchForRegistration);
            // The platform's tray notices the watcher on its own, a moment
            // later; ask again soon after.
            connect(watcherWatch_.get(), &QDBusServiceWatcher::serviceRegistered, this,
                    [this] { QTimer::singleShot(200, this, &AppShell::takeTray); });
        }
    }
    if (!hidden || !trayAvailable)
        showWindow();
    return true;
}

// May be called repeatedly: a timer tick and a delayed watcher call can both arrive, and the later
// one stops at the existing icon.
void AppShell::takeTray() {
    if (trayIcon_ || !trayHostPresent())
        return;
    trayWatch_.stop();
    // The watcher's signal gets here through the single shot, so the watcher is not destroyed
    // while still emitting.
    watcherWatch_.reset();
    trayIcon_ = std::make_unique<QSystemTrayIcon>(trayIcon(TrayMenu::iconPath(model_.state())));
    trayIcon_->setToolTip(tray_.toolTip());
    connect(&tray_, &TrayMenu::toolTipChanged, this,
            [this](const QString& text) { trayIcon_->setToolTip(text); });
    // The icon does not take ownership of the menu; tray_ is declared before trayIcon_ and so
    // outlives it.
    trayIcon_->setContextMenu(&tray_.menu());
    connect(&tray_, &TrayMenu::iconChanged, this,
            [this](const QString& path) { trayIcon_->setIcon(trayIcon(path)); });
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    showWindow();
            });
    trayIcon_->show();
    model_.setTrayAvailable(true);
    // The window received this as a plain value at load, not a binding, so a tray that comes late
    // has to be written to it as well.
    if (window_)
        window_->setProperty("trayAvailable", true);
}

void AppShell::showWindow() {
    if (!window_)
        return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

// Caps each dimension separately: 900x700 in 1280x600 gives 900x600. An empty or invalid room
// leaves the wanted size as it is.
QSize AppShell::fitted(QSize wanted, QSize available) {
    if (!available.isValid() || available.isEmpty())
        return wanted;
    return wanted.boundedTo(available);
}

void AppShell::fitToScreen() {
    if (!window_)
        return;
    auto* screen = window_->screen();
    if (!screen)
        return;
    // Without this, each call would add a connection and a screen the window has left would still
    // trigger fitting. On the first call there is nothing to disconnect.
    disconnect(screenWatch_);
    screenWatch_ =
        connect(screen, &QScreen::availableGeometryChanged, this, &AppShell::fitToScreen);
    const auto room = screen->availableGeometry().size();
    // The pages' own minimum, as the window declares it.
    const QSize pagesMinimum(window_->property("pagesMinimumWidth").toInt(),
                             window_->property("pagesMinimumHeight").toInt());
    // Starts from the pages' minimum, not the window's current one, which an earlier call may have
    // lowered: 900x600 becomes 800x560 on a small screen and returns to 900x600 on a large one.
    // Missing properties read as 0x0 and select the window's own minimum.
    const auto minimum = fitted(
        pagesMinimum.isValid() && !pagesMinimum.isEmpty() ? pagesMinimum : window_->minimumSize(),
        room);
    window_->setMinimumSize(minimum);
    const auto size = fitted(window_->size(), room);
    if (size != window_->size())
        window_->resize(size);
}

void AppShell::noticeQuit() {
    const auto& language = *model_.interfaceLanguage();
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Quorvane"),
                                language.t(QStringLiteral("dialog.quitConnected")));
    box->setObjectName(QStringLiteral("quitNotice"));
    // The box has no parent and is shown without blocking, so closing it is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setLayoutDirection(language.rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    box->setCheckBox(new QCheckBox(language.t(QStringLiteral("action.dontShowAgain"))));
    auto* quit = box->addButton(language.t(QStringLiteral("action.quit")), QMessageBox::AcceptRole);
    box->addButton(language.t(QStringLiteral("button.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(quit);
    connect(box, &QMessageBox::buttonClicked, this, [this, box, quit](QAbstractButton* chosen) {
        // Any other answer leaves the app running and ignores the check box.
        if (chosen == quit)
            model_.quitAfterNotice(box->checkBox()->isChecked());
    });
    box->show();
}

}  // namespace quorvane::app
