#pragma once

// The subnets the kernel says are directly connected to the computer's
// physical interfaces, for the kill switch's local-network and DHCP rules.

#include <functional>
#include <memory>
#include <vector>

#include "core/async/task.hpp"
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

// The kernel's notices of addresses added to or removed from any interface
// (netlink), so the local-network rules follow a new network's subnets.
class AddressWatch {
public:
    AddressWatch(const Executor& executor, std::function<void()> changed);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // False when the kernel refused the socket.
    bool open();
    // Until cancelled: one call of `changed` per batch of notices.
    Task<void> run();

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
    std::function<void()> changed_;
};

}  // namespace quorvane::helper
