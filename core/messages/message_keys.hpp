/*
 * Holds the interface's message keys as one compile-time array of string views, so code can walk
 * the whole set without opening a translation file. The array carries keys only, with no display
 * text and no link to the code that uses them. It is an inline constant, so the source files that
 * include it share one object.
 */
#pragma once

// Every message key the interface uses. Each translation file defines all
// of them; the app's lookup falls back to English and then to the key.

#include <array>
#include <string_view>

namespace quorvane {

// The size is written out, so adding a key means raising the count: one entry too many does not
// compile, while one too few leaves an empty view at the end. Entries stand in byte order with no
// duplicates. Some keys are put together at run time, such as "state." plus a state in
// `stateText`, so a text search for the full key can miss a use.
inline constexpr std::array<std::string_view, 99> messageKeys{
    "account.attention",   "action.dismiss",
    "action.keepOpen",     "action.keepWaiting",
    "action.quitAnyway",   "activation.code",
    "activation.help",     "activation.name",
    "activation.namehint", "activation.placeholder",
    "activation.show",     "activation.signup",
    "activation.submit",   "activation.subtitle",
    "activation.title",    "auth.revoked",
    "brand.plan",          "brand.price",
    "brand.tagline",       "button.cancel",
    "button.connect",      "button.disconnect",
    "button.wait",         "connection.connectedTo",
    "connection.notice",   "connection.ready",
    "connection.subtitle", "device.placeholder",
    "dialog.busy",         "dialog.deactivate",
    "dialog.quit",         "dialog.quitStalled",
    "error.code",          "error.copy",
    "error.generic",       "error.name",
    "error.noBrowser",     "error.service",
    "error.slots",         "error.startup",
    "head.activate",       "head.connection",
    "head.settings",       "location.hint",
    "location.internal",   "location.none",
    "location.offline",    "location.pin",
    "location.place",      "location.refresh",
    "location.title",      "location.unavailable",
    "location.unpin",      "metric.download",
    "metric.session",      "metric.upload",
    "nav.account",         "nav.connection",
    "nav.device",          "nav.help",
    "network.offline",     "notice.copyAddress",
    "service.allowNotice", "service.body",
    "service.enable",      "service.enableError",
    "service.installHint", "service.openSettings",
    "service.title",       "settings.allowLAN",
    "settings.deactivate", "settings.ipv4Help",
    "settings.ipv4Only",   "settings.killSwitchHelp",
    "settings.language",   "settings.lockdown",
    "settings.moving",     "settings.networkSaved",
    "settings.reconnect",  "settings.registered",
    "settings.removeHelp", "settings.save",
    "settings.saveName",   "settings.startup",
    "settings.subtitle",   "settings.unsaved",
    "state.attention",     "state.cancelling",
    "state.connected",     "state.connecting",
    "state.disconnected",  "state.disconnecting",
    "state.reconnecting",  "state.switching",
    "state.unactivated",   "tray.locations",
    "tray.noLocations",    "tray.open",
    "tray.quit",
};

}  // namespace quorvane
