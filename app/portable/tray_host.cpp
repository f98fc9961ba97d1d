#include "app/tray_host.hpp"

#include <QSystemTrayIcon>

// A system without a backend has no status notifier watcher or X11 tray to
// look for first: Qt's own answer is the only one.

namespace quorvane::app {

bool statusNotifierHostPresent() {
    return false;
}

bool xembedTrayPresent() {
    return false;
}

bool trayHostPresent() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace quorvane::app
