/*
 * Carries a firewall policy to JSON and back, and holds the address, interface-name and
 * private-range checks that go with it. toJson writes the fields as they are, while fromJson
 * trusts no value's type or range and throws std::invalid_argument at the first one that does not
 * fit, so a caller gets a whole policy or none. The small readers each check one shape and are
 * stacked: fromJson uses endpointFrom, subnetFrom and splitFrom, which use field and address. A
 * key renamed in a writer must be renamed in its reader too.
 */
#include "helper/firewall/firewall.hpp"

#include <arpa/inet.h>

#include <array>

#include "helper/firewall/app_scopes.hpp"

namespace quorvane::helper {
namespace {

using nlohmann::json;

// Does not return, so the readers use a value right after its check without an else branch.
[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument{"firewall policy: " + what};
}

// Tells a missing key from a null one: null is returned, and the caller decides whether it may
// stand for "none". The reference points into `object`, which must outlive it.
const json& field(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) {
        bad(std::string{"missing "} + key);
    }
    return object.at(key);
}

// Nothing is converted, so 1 or "true" is refused.
bool boolean(const json& object, const char* key) {
    const auto& value = field(object, key);
    if (!value.is_boolean()) {
        bad(key);
    }
    return value.get<bool>();
}

std::string address(const json& value) {
    // The type is tested first because get_ref on anything but a string throws the JSON library's
    // own exception instead of this file's.
    if (!value.is_string() || !isIPAddress(value.get_ref<const std::string&>())) {
        bad("address");
    }
    return value.get<std::string>();
}

// One bad entry refuses the whole list; an empty list is accepted.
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
    // Negative and fractional numbers are not unsigned and fail first. The range is tested in 64
    // bits, before the cast below, which would turn 65537 into port 1.
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 ||
        port.get<std::uint64_t>() > 65535) {
        bad("port");
    }
    endpoint.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    const auto& protocol = field(value, "protocol");
    // The match is exact, so "UDP" is refused.
    if (!protocol.is_string() || (protocol != "udp" && protocol != "tcp")) {
        bad("protocol");
    }
    endpoint.protocol = protocol.get<std::string>();
    return endpoint;
}

json subnetJson(const LocalSubnet& subnet) {
    return {{"interface", subnet.interfaceName},
            {"network", subnet.network},
            {"prefix", subnet.prefix}};
}

LocalSubnet subnetFrom(const json& value) {
    LocalSubnet subnet;
    const auto& name = field(value, "interface");
    if (!name.is_string() || !isInterfaceName(name.get_ref<const std::string&>())) {
        bad("interface");
    }
    subnet.interfaceName = name.get<std::string>();
    subnet.network = address(field(value, "network"));
    const auto& prefix = field(value, "prefix");
    const std::uint64_t longest = isIPv6Address(subnet.network) ? 128 : 32;
    // Tested before narrowing to 8 bits, where 264 would become 8.
    if (!prefix.is_number_unsigned() || prefix.get<std::uint64_t>() > longest) {
        bad("prefix");
    }
    subnet.prefix = static_cast<std::uint8_t>(prefix.get<std::uint64_t>());
    return subnet;
}

// The first `bits` bits of `a` and `b` agree.
bool samePrefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned mask = 0x80U >> (i % 8);
        if ((a[i / 8] & mask) != (b[i / 8] & mask)) {
            return false;
        }
    }
    return true;
}

json splitJson(const SplitPolicy& split) {
    // The key is written even without an outside route, as null, because splitFrom requires it to
    // be present.
    json outside = nullptr;
    if (split.outside) {
        outside = {
            {"gateway", split.outside->gateway ? json(*split.outside->gateway) : json(nullptr)},
            {"device", split.outside->device}};
    }
    return {{"mode", split.mode},
            {"cgroups", split.cgroups},
            {"outside", outside},
            {"resolvers", split.resolvers}};
}

SplitPolicy splitFrom(const json& value) {
    SplitPolicy split;
    const auto& mode = field(value, "mode");
    // There is no "off" here: a policy without split tunnelling has a null `split` or none at all.
    if (!mode.is_string() || (mode != "exclude" && mode != "include")) {
        bad("split mode");
    }
    split.mode = mode.get<std::string>();
    const auto& cgroups = field(value, "cgroups");
    if (!cgroups.is_array()) {
        bad("split cgroups");
    }
    for (const auto& item : cgroups) {
        // The same check that app_scopes.cpp applies to the paths it finds, repeated because this
        // text comes from JSON and could otherwise end a quoted string in a rule.
        if (!item.is_string() || !isCgroupPath(item.get_ref<const std::string&>())) {
            bad("split cgroup");
        }
        split.cgroups.push_back(item.get<std::string>());
    }
    const auto& outside = field(value, "outside");
    if (!outside.is_null()) {
        OutsideRoute route;
        const auto& gateway = field(outside, "gateway");
        // A null gateway leaves a route that names only its device, which is still required.
        if (!gateway.is_null()) {
            route.gateway = address(gateway);
        }
        const auto& device = field(outside, "device");
        if (!device.is_string() || !isInterfaceName(device.get_ref<const std::string&>())) {
            bad("split device");
        }
        route.device = device.get<std::string>();
        split.outside = route;
    }
    split.resolvers = addresses(value, "resolvers");
    return split;
}

}  // namespace

bool isPrivate(const LocalSubnet& subnet) {
    struct Range {
        int family;
        const char* network;
        unsigned prefix;
    };
    static constexpr std::array<Range, 6> ranges{{{AF_INET, "10.0.0.0", 8},
                                                  {AF_INET, "172.16.0.0", 12},
                                                  {AF_INET, "192.168.0.0", 16},
                                                  {AF_INET, "169.254.0.0", 16},
                                                  {AF_INET6, "fc00::", 7},
                                                  {AF_INET6, "fe80::", 10}}};
    const int family = isIPv6Address(subnet.network) ? AF_INET6 : AF_INET;
    // Sized for IPv6; an IPv4 address fills the first four bytes, and the longest IPv4 range
    // compares only 16 bits.
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(family, subnet.network.c_str(), bytes.data()) != 1) {
        return false;
    }
    for (const auto& range : ranges) {
        std::array<unsigned char, 16> start{};
        // The family test keeps IPv4 bytes from being compared with an IPv6 range, and the prefix
        // test refuses subnets wider than the range.
        if (range.family == family && subnet.prefix >= range.prefix &&
            ::inet_pton(family, range.network, start.data()) == 1 &&
            samePrefix(bytes.data(), start.data(), range.prefix)) {
            return true;
        }
    }
    return false;
}

bool isInterfaceName(std::string_view name) {
    // The kernel's limit is 15 bytes; these characters need no quoting in
    // a rule and cannot end a string early.
    return !name.empty() && name.size() < 16 &&
           name.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
               std::string_view::npos;
}

bool isIPv6Address(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy{text};
    return copy.size() == text.size() && ::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1;
}

bool isIPAddress(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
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
    json subnets = json::array();
    for (const auto& subnet : localSubnets) {
        subnets.push_back(subnetJson(subnet));
    }
    // An absent optional becomes null rather than a missing key; for `gateway` this matters, as
    // fromJson refuses a policy without that key.
    return {{"gateway", gateway ? endpointJson(*gateway) : json(nullptr)},
            {"service", service_},
            {"systemResolvers", systemResolvers},
            {"tunnelResolvers", tunnelResolvers},
            {"tunnelInterface", tunnelInterface ? json(*tunnelInterface) : json(nullptr)},
            {"localSubnets", subnets},
            {"allowLAN", allowLAN},
            {"lockdown", lockdown},
            {"split", split ? splitJson(*split) : json(nullptr)}};
}

// Keys it does not know are ignored. `tunnelInterface`, `localSubnets` and `split` may be missing;
// the rest must be there.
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
    policy.tunnelResolvers = addresses(value, "tunnelResolvers");
    // Written since the rules name the tunnel and the connected subnets;
    // a journal from before has neither, and its block holds without them.
    if (value.contains("tunnelInterface") && !value.at("tunnelInterface").is_null()) {
        const auto& name = value.at("tunnelInterface");
        if (!name.is_string() || !isInterfaceName(name.get_ref<const std::string&>())) {
            bad("tunnelInterface");
        }
        policy.tunnelInterface = name.get<std::string>();
    }
    if (value.contains("localSubnets")) {
        const auto& subnets = value.at("localSubnets");
        // Unlike `tunnelInterface` and `split`, a null here is refused: the key is either absent
        // or an array.
        if (!subnets.is_array()) {
            bad("localSubnets");
        }
        for (const auto& item : subnets) {
            policy.localSubnets.push_back(subnetFrom(item));
        }
    }
    // Both flags are required, so a policy that lacks one is refused instead of being given a
    // default.
    policy.allowLAN = boolean(value, "allowLAN");
    policy.lockdown = boolean(value, "lockdown");
    // Written since split tunnelling; absent in earlier journals.
    if (value.contains("split") && !value.at("split").is_null()) {
        policy.split = splitFrom(value.at("split"));
    }
    return policy;
}

}  // namespace quorvane::helper
