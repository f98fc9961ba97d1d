/*
 * Decides from length and characters alone whether a string can name an interface; the system is
 * not asked.
 */
#include "helper/firewall/host_route.hpp"

#include <net/if.h>

#include <algorithm>

namespace quorvane::helper {

bool isInterfaceName(const std::string& name) {
    // IFNAMSIZ (16 on Linux) counts the terminating null, so 15 characters pass and 16 fail; the
    // dot is an accepted character, so "." and ".." are refused by name.
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '@';
           });
}

}  // namespace quorvane::helper
