#pragma once

// The subnets the kernel says are directly connected to the computer's
// physical interfaces, for the kill switch's local-network and DHCP rules.

#include <vector>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

// One subnet per address of every interface that is up and carries an
// Ethernet-like link (wired, wireless, bridges, veth): loopback, tunnels of
// any kind (tun, tap, wireguard, ppp) and the address-less are left out.
// Host bits are zeroed; each subnet is listed once per interface.
std::vector<LocalSubnet> connectedSubnets();

// `address` with all bits after the first `prefix` cleared, numeric; empty
// when `address` is not one.
std::string networkOf(const std::string& address, unsigned prefix);

}  // namespace quorvane::helper
