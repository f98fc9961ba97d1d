#pragma once

// `quorvane-helper --enable-service`: what the app runs through pkexec (so
// that polkit shows Quorvane's own prompt) to enable the helper's unit and
// start it at once, asking systemd over its D-Bus API.

#include <sys/types.h>

#include <string>

namespace quorvane::helper {

inline constexpr const char* helperUnit = "quorvane-helper.service";

struct EnableServiceResult {
    int status = 0;       // 0 enabled and started; 1 refused or failed
    std::string message;  // one sentence for the terminal; empty on success
};

// Refuses anyone but root (`euid`). `busAddress` empty is the system bus as
// sd-bus finds it (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
EnableServiceResult enableService(uid_t euid, const std::string& busAddress = {});

}  // namespace quorvane::helper
