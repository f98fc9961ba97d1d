#pragma once

// Tells the helper when the network under a tunnel changed, so it can
// reconnect at once instead of waiting for the tunnel's own time-out: the
// default route changed or came back (route netlink), or the computer woke
// from sleep (logind's PrepareForSleep(false) on the system bus). Each
// watch runs on the helper's loop and calls back there. A watch that
// cannot be opened is left out: the tunnel's own time-outs still notice a
// dead path, only later; a bus that goes away is opened again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/controller/controller.hpp"

namespace quorvane::helper {

// The main table's IPv4 default routes, kept from route netlink messages.
// The gateways are IPv4 addresses, so only IPv4 routes lead to them: an
// IPv6 router advertisement changes nothing under the tunnel.
class DefaultRoutes {
public:
    struct Route {
        std::uint32_t gateway = 0;  // network byte order; 0 for a link route
        int interface = 0;
        std::uint32_t source = 0;  // the preferred source, network byte order
        std::uint32_t priority = 0;
        // The same way out: gateway, interface and source. The priority
        // only picks the route in use.
        bool samePath(const Route& other) const {
            return gateway == other.gateway && interface == other.interface &&
                   source == other.source;
        }
    };

    // Applies one batch of route and link messages (`bytes` as read from
    // the socket). `moved` when the route in use (the one of lowest
    // priority) leads another way than the last one in use, `returned`
    // when the last one came back as it was after a time with none (the
    // route, or the carrier of its interface, gone); nothing otherwise (a route gone alone
    // leaves nothing to connect through). The answer to the dump taken at
    // the start only sets the first route in use.
    std::optional<Controller::NetworkChange> apply(const char* bytes, std::size_t size);

    // Forgets everything but the route in use, for a new dump.
    void resync();

private:
    // The route that leads out: none through an interface without its
    // carrier.
    std::optional<Route> best() const;
    void linkChanged(int interface, unsigned flags, bool removed);

    std::vector<Route> routes_;
    std::set<int> withoutCarrier_;
    std::optional<Route> inUse_;
    bool dumping_ = true;
};

class RouteWatch {
public:
    RouteWatch(const Executor& executor, std::function<void(Controller::NetworkChange)> changed);
    ~RouteWatch();
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    // False when the kernel refused the socket or the dump of the routes.
    bool open();
    // Until cancelled: one call of `changed` per batch of messages that
    // `DefaultRoutes` finds to mean something.
    Task<void> run();

private:
    bool requestDump();

    struct Socket;
    std::unique_ptr<Socket> socket_;
    std::function<void(Controller::NetworkChange)> changed_;
    DefaultRoutes routes_;
};

class SleepWatch {
public:
    // `busAddress` empty: the system bus.
    SleepWatch(Executor executor, std::function<void()> resumed, std::string busAddress = {});
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // False when the bus cannot be reached or the match not added.
    bool open();
    // Until cancelled: `resumed` once per PrepareForSleep(false). A bus
    // that could not be opened, or that went away, is opened again after
    // a pause that doubles from half a second up to a minute.
    Task<void> run();

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    std::function<void()> resumed_;
    std::string address_;
    Executor executor_;
};

}  // namespace quorvane::helper
