#pragma once

// What the diagnostics read of the system's own state, beside what the
// helper keeps itself: here, the tunnel interfaces and their routes.

#include <string>
#include <vector>

namespace quorvane::helper {

struct TunnelInterface {
    std::string name;
    bool routesAll = false;  // 0.0.0.0/1 and 128.0.0.0/1, or the default route
    int routes = 0;          // IPv4 routes through it
};

// The tunnel interfaces ("tun...") of this network namespace and the IPv4
// routes through them.
std::vector<TunnelInterface> tunnelInterfaces();

}  // namespace quorvane::helper
