/*
 * Lists the network interfaces whose names start with "tun", then reads the kernel's IPv4 route
 * table to count each one's routes and note whether a very broad one is among them.
 */
#include "helper/daemon/system_probes.hpp"

#include <net/if.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace quorvane::helper {

// The routes from /proc/net/route: hex destination and mask in network
// order.
std::vector<TunnelInterface> tunnelInterfaces() {
    std::vector<TunnelInterface> found;
    if (auto* list = ::if_nameindex()) {
        for (auto* entry = list; entry->if_index != 0; ++entry) {
            const std::string_view name = entry->if_name;
            if (name.starts_with("tun")) {
                // The name is copied because the view points into the list, which is freed below.
                found.push_back(TunnelInterface{.name = std::string{name}});
            }
        }
        ::if_freenameindex(list);
    }
    std::ifstream routes{"/proc/net/route"};
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields{line};
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
            continue;
        }
        for (auto& interface : found) {
            if (interface.name != name) {
                continue;
            }
            ++interface.routes;
            const bool wholeHalf =
                mask == "00000080" && (destination == "00000000" || destination == "00000080");
            const bool fallback = mask == "00000000" && destination == "00000000";
            interface.routesAll = interface.routesAll || wholeHalf || fallback;
        }
    }
    return found;
}

}  // namespace quorvane::helper
