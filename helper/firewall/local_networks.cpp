/*
 * Computes a subnet's base address by masking the binary form of an IPv4 or IPv6 address byte by
 * byte.
 */
#include "helper/firewall/local_networks.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <string>

namespace quorvane::helper {

std::string networkOf(const std::string& address, unsigned prefix) {
    const int family = isIPv6Address(address) ? AF_INET6 : AF_INET;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(family, address.c_str(), bytes.data()) != 1) {
        return {};
    }
    const unsigned size = family == AF_INET ? 4 : 16;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned kept = prefix >= (i + 1) * 8 ? 8 : (prefix > i * 8 ? prefix - i * 8 : 0);
        bytes[i] &= static_cast<unsigned char>(0xFF00U >> kept);
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    return ::inet_ntop(family, bytes.data(), text.data(), text.size()) != nullptr
               ? std::string{text.data()}
               : std::string{};
}

}  // namespace quorvane::helper
