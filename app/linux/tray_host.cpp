/*
 * Finds out whether a tray icon would have anywhere to appear, by asking both tray mechanisms of a
 * Linux desktop and then Qt itself. The D-Bus check runs first, the X11 one only when that fails,
 * and Qt's last, only when one of them succeeded. No answer is kept, so each call asks afresh and
 * blocks its thread until the replies are in.
 */
#include "app/tray_host.hpp"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvane::app {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// The screen number of $DISPLAY (":0.1" is screen 1), 0 without one.
int displayScreen() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr)
        return 0;
    const std::string name(display);
    // The dot is looked for after the last colon, so dots in a host name do not count:
    // "my.host:0.1" gives 1 and "my.host:0" gives 0.
    const auto colon = name.rfind(':');
    const auto dot = name.find('.', colon == std::string::npos ? 0 : colon);
    return dot == std::string::npos ? 0 : std::atoi(name.c_str() + dot + 1);
}

}  // namespace

bool statusNotifierHostPresent() {
    auto bus = QDBusConnection::sessionBus();
    // Without a registered watcher the answer is no at once, which spares the blocking call below
    // with its wait of up to two seconds.
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(watcherService).value()) {
        return false;
    }
    auto get = QDBusMessage::createMethodCall(
        watcherService, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // A panel busy starting answers late; the next look asks again.
    const auto reply = bus.call(get, QDBus::Block, 2'000);
    // Properties.Get wraps the value in a D-Bus variant, hence the two unwrapping steps. A timeout
    // or an error arrives as another message type and counts as no host.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

bool xembedTrayPresent() {
    // Null when Qt does not run on X11, as under Wayland; there is then no X connection to ask.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(displayScreen());
    // The 1 asks for an existing atom only, so looking does not create the name on the server. The
    // caller owns xcb replies, which come from malloc and go back through free.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    // An atom outlives the program that created it, so only a current owner of the selection shows
    // that a tray is running.
    return owner && owner->owner != XCB_WINDOW_NONE;
}

bool trayHostPresent() {
    return (statusNotifierHostPresent() || xembedTrayPresent()) &&
           QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace quorvane::app
