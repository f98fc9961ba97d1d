/*
 * Opens a D-Bus connection by one of two paths: sd-bus's own system-bus lookup for an empty
 * address, or a connection built step by step for a given one. Each failure goes through one
 * lambda that records the error and the step.
 */
#include "core/system/linux/system_bus.hpp"

#include <cstdint>
#include <utility>

namespace quorvane {

OpenedBus openSystemBus(const std::string& address, std::uint64_t callTimeoutMicroseconds) {
    OpenedBus opened;
    const auto failed = [&opened](int result, OpenedBus::Step step) {
        // Releases a half-made bus, so a negative result comes with a null bus.
        opened.bus.reset();
        opened.result = result;
        opened.failed = step;
        return std::move(opened);
    };
    sd_bus* raw = nullptr;
    if (address.empty()) {
        const int r = sd_bus_open_system(&raw);
        opened.bus.reset(raw);
        if (r < 0) {
            return failed(r, OpenedBus::Step::start);
        }
        if (callTimeoutMicroseconds != 0) {
            (void)sd_bus_set_method_call_timeout(raw, callTimeoutMicroseconds);
        }
        return opened;
    }
    if (const int r = sd_bus_new(&raw); r < 0) {
        return failed(r, OpenedBus::Step::make);
    }
    opened.bus.reset(raw);
    if (const int r = sd_bus_set_address(raw, address.c_str()); r < 0) {
        return failed(r, OpenedBus::Step::address);
    }
    // Must come before sd_bus_start: it makes sd-bus send the Hello call a bus daemon expects
    // first.
    if (const int r = sd_bus_set_bus_client(raw, 1); r < 0) {
        return failed(r, OpenedBus::Step::client);
    }
    if (callTimeoutMicroseconds != 0) {
        (void)sd_bus_set_method_call_timeout(raw, callTimeoutMicroseconds);
    }
    if (const int r = sd_bus_start(raw); r < 0) {
        return failed(r, OpenedBus::Step::start);
    }
    return opened;
}

}  // namespace quorvane
