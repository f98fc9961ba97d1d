/*
 * Converts a firewall policy to JSON and back, and decides which strings count as numeric
 * addresses. Reading is strict: small helpers check presence, type and range, and the first
 * mismatch throws std::invalid_argument, so a caller gets a complete policy or none. Writing
 * checks nothing and uses the same key names that reading looks up, so a key changed in one
 * direction must change in the other.
 */
#include "helper/firewall/firewall.hpp"

#include <arpa/inet.h>

#include <array>

namespace quorvane::helper {
namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument{"firewall policy: " + what};
}

// The returned reference points into `object`, which must outlive its use.
const json& field(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) {
        bad(std::string{"missing "} + key);
    }
    return object.at(key);
}

bool boolean(const json& object, const char* key) {
    const auto& value = field(object, key);
    if (!value.is_boolean()) {
        bad(key);
    }
    return value.get<bool>();
}

std::string address(const json& value) {
    // The type test must come first: get_ref on a non-string throws the JSON library's own
    // exception, not std::invalid_argument.
    if (!value.is_string() || !isIPAddress(value.get_ref<const std::string&>())) {
        bad("address");
    }
    return value.get<std::string>();
}

std::vector<std::string> addresses(const json& object, const char* key) {
    const auto& list = field(object, key);
    if (!list.is_array()) {
        bad(key);
    }
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.push_back(address(item));
    }
    return out;
}

json endpointJson(const Endpoint& endpoint) {
    return {
        {"address", endpoint.address}, {"port", endpoint.port}, {"protocol", endpoint.protocol}};
}

Endpoint endpointFrom(const json& value) {
    Endpoint endpoint;
    endpoint.address = address(field(value, "address"));
    const auto& port = field(value, "port");
    // The range is tested at 64 bits, before the narrowing below: 65616 would otherwise become
    // port 80. Negative and fractional numbers fail the unsigned test.
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 ||
        port.get<std::uint64_t>() > 65535) {
        bad("port");
    }
    endpoint.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    const auto& protocol = field(value, "protocol");
    if (!protocol.is_string() || (protocol != "udp" && protocol != "tcp")) {
        bad("protocol");
    }
    endpoint.protocol = protocol.get<std::string>();
    return endpoint;
}

}  // namespace

bool isIPv6Address(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
    const std::string copy{text};
    return copy.size() == text.size() && ::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1;
}

bool isIPAddress(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy{text};
    // A NUL inside would make inet_pton read a shorter address than given.
    if (copy.find('\0') != std::string::npos) {
        return false;
    }
    return ::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1 || isIPv6Address(text);
}

json FirewallPolicy::toJson() const {
    json service_ = json::array();
    for (const auto& endpoint : service) {
        service_.push_back(endpointJson(endpoint));
    }
    // An absent gateway is written as null, not left out, because fromJson rejects a missing key.
    return {{"gateway", gateway ? endpointJson(*gateway) : json(nullptr)},
            {"service", service_},
            {"systemResolvers", systemResolvers},
            {"resolverUsers", resolverUsers},
            {"tunnelResolvers", tunnelResolvers},
            {"allowLAN", allowLAN},
            {"lockdown", lockdown}};
}

FirewallPolicy FirewallPolicy::fromJson(const json& value) {
    FirewallPolicy policy;
    const auto& gateway = field(value, "gateway");
    if (!gateway.is_null()) {
        policy.gateway = endpointFrom(gateway);
    }
    const auto& service = field(value, "service");
    if (!service.is_array()) {
        bad("service");
    }
    for (const auto& item : service) {
        policy.service.push_back(endpointFrom(item));
    }
    policy.systemResolvers = addresses(value, "systemResolvers");
    const auto& users = field(value, "resolverUsers");
    if (!users.is_array()) {
        bad("resolverUsers");
    }
    // A new policy already holds user 0; without the clear, a stored [0, 101] would come back as
    // 0, 0, 101 and no longer equal the policy written.
    policy.resolverUsers.clear();
    for (const auto& user : users) {
        // Tested before narrowing, since 4294967296 would otherwise turn into 0, which is root.
        if (!user.is_number_unsigned() || user.get<std::uint64_t>() > 0xFFFFFFFFu) {
            bad("resolverUsers");
        }
        policy.resolverUsers.push_back(static_cast<std::uint32_t>(user.get<std::uint64_t>()));
    }
    policy.tunnelResolvers = addresses(value, "tunnelResolvers");
    policy.allowLAN = boolean(value, "allowLAN");
    policy.lockdown = boolean(value, "lockdown");
    return policy;
}

}  // namespace quorvane::helper
