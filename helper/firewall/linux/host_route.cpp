/*
 * Asks the kernel over route netlink which gateway and interface lead to an address, and deletes
 * such a route again. Both public functions turn the address text into bytes, build one Message,
 * add its attributes and read a single datagram as the answer. The HostRoute that hostRouteTowards
 * fills from a RTM_NEWROUTE reply is what removeHostRoute takes to name the route to delete.
 * Nothing is kept between calls: each exchange opens a socket of its own and blocks its thread
 * until the answer or a timeout.
 */
#include "helper/firewall/host_route.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/system/unique_fd.hpp"

namespace quorvane::helper {
namespace {

// Netlink's own macros cast C-style; the same layout, spelled out.
constexpr std::size_t aligned(std::size_t n) {
    // Rounds up to netlink's 4-byte boundary: 5 becomes 8, while 8 stays 8.
    return (n + 3) & ~std::size_t{3};
}

// Holds the address in network byte order; only the first `size` bytes count, 4 for IPv4 and 16
// for IPv6.
struct Address {
    unsigned char family = AF_UNSPEC;
    std::array<unsigned char, 16> bytes{};
    std::size_t size = 0;
};

// Takes numeric addresses only and looks nothing up, so a host name gives none.
std::optional<Address> parse(const std::string& text) {
    Address out;
    if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        out.size = 4;
        return out;
    }
    if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        out.size = 16;
        return out;
    }
    return std::nullopt;
}

// An address that cannot be written gives an empty string, which hostRouteTowards treats as having
// no gateway.
std::string text(unsigned char family, const void* bytes) {
    char out[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, bytes, out, sizeof out) != nullptr ? std::string{out}
                                                                  : std::string{};
}

// One route message: header, rtmsg, attributes.
class Message {
public:
    // The header's length stays zero here, because attributes may still follow; exchange() fills
    // it in. A fixed sequence number is enough, as one socket carries one request.
    Message(std::uint16_t type, std::uint16_t flags, const rtmsg& route) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header.nlmsg_seq = 1;
        bytes_.resize(aligned(sizeof header));
        std::memcpy(bytes_.data(), &header, sizeof header);
        append(&route, sizeof route);
    }

    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr attr{};
        attr.rta_type = type;
        // The attribute's length counts its header and data but not the padding after them. An
        // IPv4 address gives 4 + 4 = 8, an IPv6 address 4 + 16 = 20.
        attr.rta_len = static_cast<std::uint16_t>(aligned(sizeof attr) + size);
        const auto at = bytes_.size();
        bytes_.resize(at + aligned(attr.rta_len));
        std::memcpy(bytes_.data() + at, &attr, sizeof attr);
        std::memcpy(bytes_.data() + at + aligned(sizeof attr), data, size);
    }

    // Sends it and returns the answer's bytes (an error is a NLMSG_ERROR).
    std::optional<std::vector<char>> exchange() {
        // The total length is the first field of nlmsghdr, so it is written at offset 0. An IPv4
        // lookup comes to 16 + 12 + 8 = 36 bytes.
        auto length = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data(), &length, sizeof length);
        UniqueFd fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
        if (!fd) {
            return std::nullopt;
        }
        // Without a limit, recv would block the caller for good if no answer came; after two
        // seconds it fails and the exchange gives none.
        timeval timeout{.tv_sec = 2, .tv_usec = 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd.get(), bytes_.data(), bytes_.size(), 0,
                     reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(bytes_.size())) {
            return std::nullopt;
        }
        std::vector<char> answer(16384);
        const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
        // Anything shorter than a header is refused here, so callers may copy a nlmsghdr out of
        // the answer without checking its size.
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
            return std::nullopt;
        }
        answer.resize(static_cast<std::size_t>(n));
        return answer;
    }

private:
    void append(const void* data, std::size_t size) {
        const auto at = bytes_.size();
        bytes_.resize(aligned(at + size));
        std::memcpy(bytes_.data() + at, data, size);
    }

    std::vector<char> bytes_;
};

// The errno of an acknowledgement (0: done); none for any other answer.
std::optional<int> acknowledged(const std::vector<char>& answer) {
    nlmsghdr header{};
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_type != NLMSG_ERROR ||
        answer.size() < aligned(sizeof header) + sizeof(nlmsgerr)) {
        return std::nullopt;
    }
    nlmsgerr error{};
    std::memcpy(&error, answer.data() + aligned(sizeof header), sizeof error);
    // The kernel reports errors as negative errno values: -ESRCH comes back as ESRCH, and 0 stays
    // 0 for success.
    return -error.error;
}

rtmsg routeOf(unsigned char family) {
    rtmsg route{};
    route.rtm_family = family;
    return route;
}

}  // namespace

std::optional<HostRoute> hostRouteTowards(const std::string& address) {
    const auto destination = parse(address);
    if (!destination) {
        return std::nullopt;
    }
    rtmsg request = routeOf(destination->family);
    // The full address length, 4 * 8 = 32 or 16 * 8 = 128 bits, asks about this one host and not a
    // network.
    request.rtm_dst_len = static_cast<unsigned char>(destination->size * 8);
    Message message{RTM_GETROUTE, 0, request};
    message.attribute(RTA_DST, destination->bytes.data(), destination->size);
    const auto answer = message.exchange();
    if (!answer) {
        return std::nullopt;
    }
    nlmsghdr header{};
    std::memcpy(&header, answer->data(), sizeof header);
    // Trusts neither length alone: parsing stops at the smaller of what the header claims and what
    // was received.
    const std::size_t end = std::min<std::size_t>(header.nlmsg_len, answer->size());
    std::size_t at = aligned(sizeof header) + aligned(sizeof(rtmsg));
    if (header.nlmsg_type != RTM_NEWROUTE || end < at) {
        return std::nullopt;
    }
    HostRoute route{.destination = address, .gateway = {}, .device = {}};
    while (at + sizeof(rtattr) <= end) {
        rtattr attr{};
        std::memcpy(&attr, answer->data() + at, sizeof attr);
        // A length below the attribute's own header would make `size` wrap around, and one past
        // the end would read beyond the answer, so parsing stops with what it has.
        if (attr.rta_len < sizeof attr || at + attr.rta_len > end) {
            break;
        }
        const char* data = answer->data() + at + aligned(sizeof attr);
        const std::size_t size = attr.rta_len - aligned(sizeof attr);
        // The size check keeps text() from reading more bytes than the attribute holds.
        if (attr.rta_type == RTA_GATEWAY && size == destination->size) {
            route.gateway = text(destination->family, data);
        } else if (attr.rta_type == RTA_OIF && size == sizeof(int)) {
            int index = 0;
            std::memcpy(&index, data, sizeof index);
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(static_cast<unsigned>(index), name) != nullptr) {
                route.device = name;
            }
        }
        // Padding may carry `at` past `end` after the last attribute; the loop condition then ends
        // the walk.
        at += aligned(attr.rta_len);
    }
    // A directly connected destination has no gateway and so gives none, as does an interface
    // whose index no longer has a name.
    if (route.gateway.empty() || !isInterfaceName(route.device)) {
        return std::nullopt;
    }
    return route;
}

bool removeHostRoute(const HostRoute& route) {
    const auto destination = parse(route.destination);
    const auto next = parse(route.gateway);
    // One message carries one address family, so the destination and gateway must share it.
    if (!destination || !next || next->family != destination->family) {
        return false;
    }
    const unsigned index = ::if_nametoindex(route.device.c_str());
    if (index == 0) {
        return true;  // the interface is gone, and its routes with it
    }
    rtmsg request = routeOf(destination->family);
    request.rtm_dst_len = static_cast<unsigned char>(destination->size * 8);
    request.rtm_table = RT_TABLE_MAIN;
    // In a delete request, this scope matches a route of whatever scope, so the caller need not
    // know the one it was added with.
    request.rtm_scope = RT_SCOPE_NOWHERE;
    // A successful delete is answered only when an acknowledgement is asked for; without the flag,
    // recv would run into its timeout.
    Message message{RTM_DELROUTE, NLM_F_ACK, request};
    message.attribute(RTA_DST, destination->bytes.data(), destination->size);
    // Gateway and interface narrow the delete, so a route to the same address by another way is
    // left alone.
    message.attribute(RTA_GATEWAY, next->bytes.data(), next->size);
    const int oif = static_cast<int>(index);
    message.attribute(RTA_OIF, &oif, sizeof oif);
    const auto answer = message.exchange();
    // No answer counts as failure, even though the kernel may have carried out the request.
    if (!answer) {
        return false;
    }
    const auto error = acknowledged(*answer);
    // ESRCH: no such route (the tunnel process removed it itself).
    return error && (*error == 0 || *error == ESRCH);
}

}  // namespace quorvane::helper
