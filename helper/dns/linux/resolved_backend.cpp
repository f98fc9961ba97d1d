#include "helper/dns/linux/resolved_backend.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "core/system/linux/system_bus.hpp"

namespace quorvane::helper {
namespace {

constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* objectPath = "/org/freedesktop/resolve1";
constexpr const char* manager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

[[noreturn]] void fail(const std::string& what, int result) {
    throw DNSBackendError{what + ": " + std::strerror(-result)};
}

void check(int result, const char* what) {
    if (result < 0) {
        fail(what, result);
    }
}

SystemBus connect(const std::string& address) {
    auto opened = openSystemBus(address, callTimeoutMicroseconds);
    switch (opened.failed) {
        case OpenedBus::Step::none:
            break;
        case OpenedBus::Step::make:
            fail("cannot make a bus", opened.result);
        case OpenedBus::Step::address:
            fail("bad bus address", opened.result);
        case OpenedBus::Step::client:
            fail("bus client", opened.result);
        case OpenedBus::Step::start:
            fail(address.empty() ? "cannot reach the system bus" : "cannot reach the bus",
                 opened.result);
    }
    return std::move(opened.bus);
}

// Sends a call built by `fill` and waits for its answer; a D-Bus error
// becomes a DNSBackendError naming it.
template <class Fill>
void call(sd_bus* bus, const char* method, Fill fill) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus, &raw, service, objectPath, manager, method),
          "cannot build a call");
    Message message{raw};
    check(sd_bus_message_set_allow_interactive_authorization(message.get(), 0), "call flags");
    fill(message.get());
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
    const int result = sd_bus_call(bus, message.get(), 0, &error, nullptr);
    const std::string name = error.name != nullptr ? error.name : "";
    sd_bus_error_free(&error);
    if (result < 0) {
        throw DNSBackendError{std::string{method} +
                              " failed: " + (name.empty() ? std::strerror(-result) : name)};
    }
}

int indexAt(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("ifindex") ||
        !state.at("ifindex").is_number_integer() || !state.contains("interface") ||
        !state.at("interface").is_string()) {
        throw DNSBackendError{"record lacks the link"};
    }
    return state.at("ifindex").get<int>();
}

void setLinkDNS(sd_bus* bus, int index) {
    call(bus, "SetLinkDNS", [index](sd_bus_message* m) {
        check(sd_bus_message_append(m, "i", index), "append");
        check(sd_bus_message_open_container(m, 'a', "(iay)"), "append");
        for (const auto resolver : tunnelResolvers) {
            std::array<unsigned char, 4> address{};
            const std::string text{resolver};
            if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) {
                throw DNSBackendError{"bad resolver " + text};
            }
            check(sd_bus_message_open_container(m, 'r', "iay"), "append");
            check(sd_bus_message_append(m, "i", AF_INET), "append");
            check(sd_bus_message_append_array(m, 'y', address.data(), address.size()), "append");
            check(sd_bus_message_close_container(m), "append");
        }
        check(sd_bus_message_close_container(m), "append");
    });
}

}  // namespace

ResolvedBackend::ResolvedBackend(std::string busAddress) : busAddress_{std::move(busAddress)} {}

bool ResolvedBackend::available() {
    try {
        const auto bus = connect(busAddress_);
        sd_bus_message* reply = nullptr;
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
        const int result = sd_bus_call_method(bus.get(), "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", &error, &reply, "s", service);
        sd_bus_error_free(&error);
        const Message owned{reply};
        int present = 0;
        return result >= 0 && sd_bus_message_read(reply, "b", &present) >= 0 && present != 0;
    } catch (const DNSBackendError&) {
        return false;
    }
}

nlohmann::json ResolvedBackend::plan(const std::string& interfaceName,
                                     const nlohmann::json& /*earlier*/) {
    const unsigned index = if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        throw DNSBackendError{"no link named " + interfaceName};
    }
    return {{"interface", interfaceName}, {"ifindex", index}};
}

void ResolvedBackend::apply(const nlohmann::json& state) {
    const int index = indexAt(state);
    const auto bus = connect(busAddress_);
    try {
        setLinkDNS(bus.get(), index);
        call(bus.get(), "SetLinkDomains", [index](sd_bus_message* m) {
            // Domain "." with the routing-only flag is resolved's "~.".
            check(sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1), "append");
        });
        call(bus.get(), "SetLinkDefaultRoute", [index](sd_bus_message* m) {
            check(sd_bus_message_append(m, "ib", index, 1), "append");
        });
    } catch (const DNSBackendError&) {
        try {
            call(bus.get(), "RevertLink", [index](sd_bus_message* m) {
                check(sd_bus_message_append(m, "i", index), "append");
            });
        } catch (const DNSBackendError&) {
            // The first error is the one worth reporting.
        }
        throw;
    }
}

void ResolvedBackend::revert(const nlohmann::json& state) {
    const int index = indexAt(state);
    // resolved forgets a link's settings when the link goes; an index that
    // now belongs to another link (after a reboot) must not be reverted.
    const auto& name = state.at("interface").get_ref<const std::string&>();
    if (if_nametoindex(name.c_str()) != static_cast<unsigned>(index)) {
        return;
    }
    const auto bus = connect(busAddress_);
    call(bus.get(), "RevertLink",
         [index](sd_bus_message* m) { check(sd_bus_message_append(m, "i", index), "append"); });
}

}  // namespace quorvane::helper
