#include "helper/firewall/linux/nftables_firewall.hpp"

#include <nftables/libnftables.h>

#include <algorithm>
#include <cstring>

#include "core/system/own_mark.hpp"
#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

// What nftables says is for the diagnostics only; a page of it is plenty.
constexpr std::size_t errorLimit = 16 * 1024;

// Multicast that never leaves the link (mDNS, LLMNR, SSDP's group),
// for printers and casting; with `allowLAN` only, and only on the
// interfaces of the local network.
constexpr const char* linkMulticast4 = "224.0.0.0/24, 239.255.255.250";
constexpr const char* linkMulticast6 = "ff02::/16";

// "ip" or "ip6" for the address, which has been checked to be one.
const char* family(const std::string& address) {
    return isIPv6Address(address) ? "ip6" : "ip";
}

void addressRule(std::string& out, const std::string& address, const char* direction,
                 const std::string& tail) {
    out +=
        std::string("    ") + family(address) + " " + direction + " " + address + " " + tail + "\n";
}

// Every address is checked before it is written: a policy never becomes
// rule text from anything but numbers.
void requireAddresses(const FirewallPolicy& policy) {
    auto check = [](const std::string& address) {
        if (!isIPAddress(address)) {
            throw FirewallError{std::string{firewallFailed}, "not an address: " + address};
        }
    };
    auto checkEndpoint = [&](const Endpoint& endpoint) {
        check(endpoint.address);
        if (endpoint.port == 0 || (endpoint.protocol != "udp" && endpoint.protocol != "tcp")) {
            throw FirewallError{std::string{firewallFailed}, "bad endpoint " + endpoint.address};
        }
    };
    if (policy.gateway) {
        checkEndpoint(*policy.gateway);
    }
    for (const auto& endpoint : policy.service) {
        checkEndpoint(endpoint);
    }
    for (const auto& address : policy.systemResolvers) {
        check(address);
    }
    for (const auto& address : policy.tunnelResolvers) {
        check(address);
    }
    if (policy.tunnelInterface && !isInterfaceName(*policy.tunnelInterface)) {
        throw FirewallError{std::string{firewallFailed},
                            "not an interface name: " + *policy.tunnelInterface};
    }
    for (const auto& subnet : policy.localSubnets) {
        check(subnet.network);
        if (!isInterfaceName(subnet.interfaceName) ||
            subnet.prefix > (isIPv6Address(subnet.network) ? 128 : 32)) {
            throw FirewallError{std::string{firewallFailed}, "bad subnet " + subnet.network};
        }
    }
}

std::string quotedName(const std::string& name) {
    return "\"" + name + "\"";
}

std::string cidr(const LocalSubnet& subnet) {
    return subnet.network + "/" + std::to_string(subnet.prefix);
}

// The rules of one direction for the local network: per interface, its own
// subnets only, so a route the network pushes through it to anywhere else
// finds nothing open. `match` is "daddr" leaving, "saddr" arriving.
void lanRules(std::string& out, const FirewallPolicy& policy, const char* match,
              const char* interfaceMatch) {
    std::vector<std::string> names;
    for (const auto& subnet : policy.localSubnets) {
        if (isPrivate(subnet)) {
            out += std::string("    ") + interfaceMatch + " " + quotedName(subnet.interfaceName) +
                   " " + family(subnet.network) + " " + match + " " + cidr(subnet) + " accept\n";
            if (std::find(names.begin(), names.end(), subnet.interfaceName) == names.end()) {
                names.push_back(subnet.interfaceName);
            }
        }
    }
    if (std::string_view{match} == "daddr") {
        for (const auto& name : names) {
            out +=
                "    oifname " + quotedName(name) + " ip daddr { " + linkMulticast4 + " } accept\n";
            out += "    oifname " + quotedName(name) + " ip6 daddr " + linkMulticast6 + " accept\n";
        }
    }
}

}  // namespace

NftablesFirewall::NftablesFirewall(NftablesOptions options) : options_{std::move(options)} {}

std::string NftablesFirewall::liftText() {
    // Declaring the table first makes the delete succeed whether or not it
    // exists, in the same transaction.
    return std::string("table inet ") + table + "\ndelete table inet " + table + "\n";
}

std::string NftablesFirewall::rulesetText(const FirewallPolicy& policy) {
    requireAddresses(policy);
    const std::string mark = "meta mark " + std::to_string(ownTrafficMark) + " ";
    const std::string tunnel =
        policy.tunnelInterface ? quotedName(*policy.tunnelInterface) : std::string{};
    std::string out = liftText();
    out += std::string("table inet ") + table + " {\n";

    // DNS is judged before anything else may accept it: through the
    // tunnel only to the tunnel's resolvers, outside it only the helper's
    // own lookups while the service is being found.
    out += "  chain dns {\n";
    if (policy.tunnelInterface) {
        for (const auto& address : policy.tunnelResolvers) {
            addressRule(out, address, "daddr", "oifname " + tunnel + " accept");
        }
    }
    for (const auto& address : policy.systemResolvers) {
        addressRule(out, address, "daddr", mark + "accept");
    }
    out += "    counter drop\n  }\n";

    out +=
        "  chain output {\n"
        "    type filter hook output priority filter - 10; policy drop;\n"
        "    oifname \"lo\" accept\n"
        "    meta l4proto { tcp, udp } th dport { 53, 853 } jump dns\n";
    if (policy.tunnelInterface) {
        out += "    oifname " + tunnel + " accept\n";
    }
    if (policy.gateway) {
        addressRule(out, policy.gateway->address, "daddr",
                    policy.gateway->protocol + " dport " + std::to_string(policy.gateway->port) +
                        " " + mark + "accept");
    }
    for (const auto& endpoint : policy.service) {
        addressRule(
            out, endpoint.address, "daddr",
            endpoint.protocol + " dport " + std::to_string(endpoint.port) + " " + mark + "accept");
    }
    // DHCP as DHCP: from the client's port to the server's, broadcast (or
    // the relay group) or to a server on a connected subnet.
    out += "    udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept\n";
    for (const auto& subnet : policy.localSubnets) {
        if (!isIPv6Address(subnet.network)) {
            out += "    oifname " + quotedName(subnet.interfaceName) +
                   " udp sport 68 udp dport 67 ip daddr " + cidr(subnet) + " accept\n";
        }
    }
    out +=
        "    udp sport 546 udp dport 547 ip6 daddr ff02::1:2 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } "
        "accept\n";
    if (policy.allowLAN) {
        lanRules(out, policy, "daddr", "oifname");
    }
    out += "    counter\n  }\n";

    out +=
        "  chain input {\n"
        "    type filter hook input priority filter - 10; policy drop;\n"
        "    iifname \"lo\" accept\n"
        "    ct state established,related accept\n";
    if (policy.tunnelInterface) {
        out += "    iifname " + tunnel + " accept\n";
    }
    out +=
        "    udp sport 67 udp dport 68 accept\n"
        "    udp sport 547 udp dport 546 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
        "nd-redirect } accept\n";
    if (policy.allowLAN) {
        lanRules(out, policy, "saddr", "iifname");
    }
    out += "    counter\n  }\n";

    // Nothing is forwarded around the tunnel either (containers, shared
    // connections), and nothing into another interface's tunnel.
    out +=
        "  chain forward {\n"
        "    type filter hook forward priority filter - 10; policy drop;\n";
    if (policy.tunnelInterface) {
        out += "    oifname " + tunnel + " accept\n";
        out += "    iifname " + tunnel + " ct state established,related accept\n";
    }
    out += "  }\n";
    out += "}\n";
    return out;
}

void NftablesFirewall::ContextFree::operator()(nft_ctx* context) const {
    ::nft_ctx_free(context);
}

NftablesFirewall::~NftablesFirewall() = default;

NftablesFirewall::Outcome NftablesFirewall::run(const std::string& commands) const {
    // A context is not safe to share between threads; loads come from the
    // blocking pool and the diagnostics from the daemon's own thread.
    const std::lock_guard lock{mutex_};
    if (!context_) {
        context_.reset(::nft_ctx_new(NFT_CTX_DEFAULT));
        // Buffered: what nftables says about a command goes into the
        // error's detail, not into the helper's log.
        if (!context_ || ::nft_ctx_buffer_output(context_.get()) != 0 ||
            ::nft_ctx_buffer_error(context_.get()) != 0) {
            context_.reset();
            return {.ok = false, .error = "nftables could not be set up"};
        }
    }
    Outcome outcome;
    outcome.ok = ::nft_run_cmd_from_buffer(context_.get(), commands.c_str()) == 0;
    // Reading a buffer empties it for the next command.
    (void)::nft_ctx_get_output_buffer(context_.get());
    if (const char* error = ::nft_ctx_get_error_buffer(context_.get()); error != nullptr) {
        outcome.error.assign(error, ::strnlen(error, errorLimit));
    }
    return outcome;
}

void NftablesFirewall::load(const std::string& text) {
    const auto directory = options_.rulesFile.parent_path();
    const auto name = options_.rulesFile.filename().string();
    try {
        // A copy for people; after a restart the journal, not this file,
        // says what was in force.
        writeAtomically(directory, name, "." + name + ".", text, 0600, Durability::transient);
    } catch (const std::exception& e) {
        throw FirewallError{std::string{firewallFailed}, e.what()};
    }
    auto outcome = run(text);
    if (!outcome.ok) {
        throw FirewallError{std::string{firewallFailed}, outcome.error.empty()
                                                             ? std::string{"nftables refused it"}
                                                             : std::move(outcome.error)};
    }
}

void NftablesFirewall::apply(const FirewallPolicy& policy) {
    load(rulesetText(policy));
    current_ = policy;
}

void NftablesFirewall::lift() {
    load(liftText());
    current_.reset();
}

bool NftablesFirewall::loaded() const {
    return run(std::string{"list table inet "} + table).ok;
}

}  // namespace quorvane::helper
