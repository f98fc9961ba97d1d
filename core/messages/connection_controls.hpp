#pragma once

// What the main connect button (and the tray's connect item) does in each
// connection state. The action word also names its label: "button." + action.

#include <string>
#include <string_view>

namespace quorvane::ConnectionControls {

// "disconnect" when connected; "cancel" while connecting, switching or
// reconnecting; "wait" while cancelling or disconnecting; "connect" in every
// other state, unknown ones included.
std::string action(std::string_view state);

}  // namespace quorvane::ConnectionControls
