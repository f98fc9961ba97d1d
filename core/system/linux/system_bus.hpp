#pragma once

// The one way Quorvane's programs reach a D-Bus bus: the system bus as
// sd-bus finds it, or, for the tests' stand-ins, a bus at a given address.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace quorvane {

struct SystemBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SystemBus = std::unique_ptr<sd_bus, SystemBusCloser>;

struct OpenedBus {
    // The step that failed: the callers name it in their own words.
    enum class Step { none, make, address, client, start };

    SystemBus bus;   // null when `result` < 0
    int result = 0;  // sd-bus's negative errno on failure
    Step failed = Step::none;
};

// `address` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket; a failure is reported as Step::start). Otherwise a bus
// client of `address`. `callTimeoutMicroseconds` nonzero replaces sd-bus's
// default of 25 seconds for every method call on the bus.
OpenedBus openSystemBus(const std::string& address, std::uint64_t callTimeoutMicroseconds = 0);

}  // namespace quorvane
