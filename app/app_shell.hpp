#pragma once

// The process shell around the one AppModel: the main window, the tray
// icon with its menu, the quit notice, and the hand-off that makes a
// second launch show the running instance's window.

#include <QDBusServiceWatcher>
#include <QLocalServer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "app/app_model.hpp"
#include "app/tray_menu.hpp"

namespace quorvane::app {

// One running app per user session, found through a socket in the user's
// runtime folder.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

    // True when another instance runs and was asked to show its window:
    // this process should then end. Otherwise this process becomes the
    // instance that later launches talk to.
    bool handOff();

signals:
    void activationRequested();

private:
    QString socketPath_;
    QLocalServer server_;
};

class AppShell : public QObject {
    Q_OBJECT
public:
    explicit AppShell(AppModel& model, QObject* parent = nullptr);
    ~AppShell() override;

    // Loads the window and puts up the tray icon; false when the window
    // could not be created.
    // Loads the window and the tray icon. `hidden` (the login item's
    // --hidden) keeps the window closed, but only where a tray icon can
    // bring it back.
    bool start(bool hidden = false);
    void showWindow();
    // A tray icon is up: closing the window hides it.
    bool hasTray() const { return trayIcon_ != nullptr; }

    // `wanted` made to fit `available`, the screen's room for windows.
    static QSize fitted(QSize wanted, QSize available);

private:
    // Says that the VPN stays connected after the quit, with "Don't show
    // again"; its Quit ends the app.
    void noticeQuit();
    // Keeps the window's minimum (and its size) within its screen's
    // available geometry, which at 2x on a small screen is less than the
    // pages' own minimum.
    void fitToScreen();
    // Puts up the tray icon once a tray host is there; until then checks
    // again whenever a StatusNotifierWatcher appears on the session bus and
    // every two seconds (an XEmbed tray announces itself on the display).
    void takeTray();

    AppModel& model_;
    QQmlApplicationEngine engine_;
    QPointer<QQuickWindow> window_;
    TrayMenu tray_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QTimer trayWatch_;
    std::unique_ptr<QDBusServiceWatcher> watcherWatch_;
    QMetaObject::Connection screenWatch_;
};

}  // namespace quorvane::app
