#pragma once

// The one route the tunnel process adds outside the tunnel: the host route
// to its gateway over the network's own gateway ("redirect-gateway def1").
// Its routes through the tunnel (0/1, 128/1 and the IPv6 ones) go with the
// tunnel's interface, but this one stays when the process is killed
// outright, so it is journaled before the spawn and removed by whoever
// cleans up after it.

#include <optional>
#include <string>

namespace quorvane::helper {

struct HostRoute {
    std::string destination;  // the gateway's numeric address (a /32 or /128)
    std::string gateway;      // the next hop, numeric
    std::string device;       // the interface towards it

    bool operator==(const HostRoute&) const = default;
};

// The host route the tunnel process will add for `address`: the kernel's
// route to it now, when that goes through a gateway. None when it does not
// (a directly connected gateway, no route, or netlink refuses).
std::optional<HostRoute> hostRouteTowards(const std::string& address);

// Deletes exactly `route` from the main table (destination, next hop and
// interface must all match); true when it is gone afterwards, also when it
// was never there.
bool removeHostRoute(const HostRoute& route);

// Whether `name` can be an interface name (1 to 15 plain characters).
bool isInterfaceName(const std::string& name);

}  // namespace quorvane::helper
