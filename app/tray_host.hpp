#pragma once

// Whether the desktop has a tray to put the app's icon in, asked without
// spoiling the answer for later: Qt remembers for the life of the process
// whether the session bus had a StatusNotifierItem host the first time it
// was asked, so a panel that starts after the app (the login entry before
// the panel, an extension turned on later) would never get the icon. Qt is
// asked only once there is a host of either kind to find.

namespace quorvane::app {

// A StatusNotifierWatcher on the session bus with a host registered.
bool statusNotifierHostPresent();
// On X11, a window owns the system tray selection of the display's screen
// (an XEmbed tray).
bool xembedTrayPresent();
// Either host, and Qt's tray takes it.
bool trayHostPresent();

}  // namespace quorvane::app
