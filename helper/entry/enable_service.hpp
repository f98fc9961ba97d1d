#pragma once

// The helper's service as the system's service manager runs it.
// `quorvane-helper --enable-service`: what the app runs through pkexec (so
// that polkit shows Quorvane's own prompt) to enable the helper's unit and
// start it at once; and the restart that makes a newly named owner served
// at once. On Linux both ask systemd over its D-Bus API (linux/).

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

// Whether the service manager runs the helper, so that a newly named owner
// is served at once by a restart: not where the helper is run by hand, nor
// while the package's own scripts run (they start the unit themselves).
bool serviceManagerRunsHelper();

// Restarts the helper's unit and waits for the restart to finish, as
// `systemctl restart` does. The message is empty on success.
EnableServiceResult restartService(const std::string& busAddress = {});

}  // namespace quorvane::helper
