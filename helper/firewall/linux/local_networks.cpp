/*
 * Lists the connected subnets of Ethernet-type interfaces that are up, and tells a listener when
 * the kernel's addresses change. connectedSubnets walks one getifaddrs list twice, first to judge
 * the interfaces and then to collect their subnets. AddressWatch works apart from it: open() must
 * succeed before run(), which then calls the callback until waiting fails. The callback gets no
 * details, so its receiver has to read the subnets afresh.
 */
#include "helper/firewall/local_networks.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/system/linux/netlink.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {
namespace {

// A tap device is Ethernet to the kernel; its driver gives it away.
bool isTunnelDriver(int probe, const char* name) {
    // A failed query answers false, which leaves the interface's link type and state to decide.
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(probe, SIOCETHTOOL, &request) != 0) {
        return false;
    }
    // The driver name sits in a fixed-size array, so its length is bounded by the array and does
    // not rely on a terminator.
    const std::string_view driver{info.driver, ::strnlen(info.driver, sizeof info.driver)};
    return driver == "tun" || driver == "wireguard";
}

unsigned prefixLength(const sockaddr* mask) {
    unsigned bits = 0;
    const auto count = [&](const unsigned char* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            bits += static_cast<unsigned>(std::popcount(bytes[i]));
        }
    };
    if (mask->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
        count(reinterpret_cast<const unsigned char*>(&in->sin_addr), 4);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
        count(in6->sin6_addr.s6_addr, 16);
    }
    return bits;
}

// inet_ntop writes the bare address, without the "%eth0" style zone that a link-local IPv6 address
// may carry.
std::string numeric(const sockaddr* address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* bytes =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return ::inet_ntop(address->sa_family, bytes, text.data(), text.size()) != nullptr
               ? std::string{text.data()}
               : std::string{};
}

}  // namespace

std::vector<LocalSubnet> connectedSubnets() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    // This socket sends nothing; it is only the handle the ethtool ioctl needs.
    const UniqueFd probe{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    // The link layer of each interface, from its packet entry.
    std::map<std::string, bool> physical;
    // Judging the interfaces in a pass of their own means the second pass does not depend on
    // packet entries coming before address entries.
    for (const auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // Loopback fails the link type test. The driver is asked last, only for Ethernet
            // interfaces that are up.
            physical[entry->ifa_name] = link->sll_hatype == ARPHRD_ETHER &&
                                        (entry->ifa_flags & IFF_UP) != 0 &&
                                        !isTunnelDriver(probe.get(), entry->ifa_name);
        }
    }
    std::vector<LocalSubnet> out;
    for (const auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may leave the address or netmask null, and packet entries are of no use here;
        // prefixLength and numeric need one of the two IP families.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        const auto found = physical.find(entry->ifa_name);
        // An interface without a packet entry was never judged, so it is left out like one judged
        // not physical.
        if (found == physical.end() || !found->second || !isInterfaceName(entry->ifa_name)) {
            continue;
        }
        const unsigned prefix = prefixLength(entry->ifa_netmask);
        LocalSubnet subnet{.interfaceName = entry->ifa_name,
                           .network = networkOf(numeric(entry->ifa_addr), prefix),
                           .prefix = static_cast<std::uint8_t>(prefix)};
        // A subnet equal to one already listed is left out, so several addresses in it do not
        // repeat the entry.
        if (!subnet.network.empty() && std::find(out.begin(), out.end(), subnet) == out.end()) {
            out.push_back(std::move(subnet));
        }
    }
    ::freeifaddrs(list);
    return out;
}

struct AddressWatch::Socket {
    explicit Socket(const Executor& executor) : descriptor{executor} {}
    asio::posix::stream_descriptor descriptor;
};

AddressWatch::AddressWatch(const Executor& executor, std::function<void()> changed)
    : socket_{std::make_unique<Socket>(executor)}, changed_{std::move(changed)} {}

// Defined here because unique_ptr needs the complete Socket type to destroy it.
AddressWatch::~AddressWatch() = default;

bool AddressWatch::open() {
    // Subscribes to IPv4 and IPv6 address changes only; link and route changes are not asked for.
    const int fd = openRouteNetlink(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (fd < 0) {
        return false;
    }
    // The descriptor owns the socket from here on and closes it when destroyed.
    socket_->descriptor.assign(fd);
    return true;
}

// Uses the members after every wait, so the AddressWatch must outlive this coroutine. If open()
// failed or was not called, it returns at once.
Task<void> AddressWatch::run() {
    if (!socket_->descriptor.is_open()) {
        co_return;
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        boost::system::error_code error;
        // The wait only reports that data is ready; drainNetlink does the reading. Cancelling or
        // closing arrives as an error code and ends the loop without an exception.
        co_await socket_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        // Only whether something came matters: the rules are built from what
        // the kernel lists then, not from the notices.
        bool changed = false;
        // Both callbacks set the same flag, so three notices drained together lead to one call of
        // changed_, and a wakeup that sets nothing leads to none.
        drainNetlink(
            socket_->descriptor.native_handle(), buffer,
            [&changed](std::size_t) { changed = true; }, [&changed] { changed = true; });
        if (changed) {
            changed_();
        }
    }
}

}  // namespace quorvane::helper
