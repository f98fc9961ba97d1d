#include "helper/firewall/linux/nftables_firewall.hpp"

#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/system/own_mark.hpp"
#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/split_routing.hpp"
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

std::string hex(std::uint32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%x", value);
    return text.data();
}

// The deepest level a rule must look at for the cgroups of `split`: one
// per path component, so every scope is matched wherever it sits.
std::size_t deepestLevel(const SplitPolicy& split) {
    std::size_t deepest = 0;
    for (const auto& path : split.cgroups) {
        const auto slashes = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        deepest = std::max(deepest, slashes + 1);
    }
    return deepest;
}

// Split tunnelling's own chains: marking by cgroup, the replies' mark, the
// lookups of what goes outside, and the source address of what the mark
// moved to another interface than the one its socket was bound by.
void splitChains(std::string& out, const SplitPolicy& split) {
    for (const auto& path : split.cgroups) {
        if (!isCgroupPath(path)) {
            throw FirewallError{std::string{firewallFailed}, "not a cgroup path: " + path};
        }
    }
    for (const auto& address : split.resolvers) {
        if (!isIPAddress(address)) {
            throw FirewallError{std::string{firewallFailed}, "not an address: " + address};
        }
    }
    const std::string mark = hex(splitTrafficMark);
    out += "  set splitApps {\n    type cgroupsv2\n";
    if (!split.cgroups.empty()) {
        out += "    elements = { ";
        for (std::size_t i = 0; i < split.cgroups.size(); ++i) {
            out += (i == 0 ? "\"" : ", \"") + split.cgroups[i] + "\"";
        }
        out += " }\n";
    }
    out += "  }\n";
    // A mark set by the process itself (SO_MARK) counts for nothing: only
    // the cgroup decides.
    out +=
        "  chain splitMark {\n"
        "    type route hook output priority mangle; policy accept;\n"
        "    meta mark " +
        mark + " meta mark set 0\n";
    for (std::size_t level = 1; level <= deepestLevel(split); ++level) {
        out += "    meta mark 0 socket cgroupv2 level " + std::to_string(level) +
               " @splitApps meta mark set " + mark + "\n";
    }
    out += "    meta mark " + mark + " ct mark set " + mark + "\n  }\n";
    out +=
        "  chain splitReplies {\n"
        "    type filter hook prerouting priority mangle; policy accept;\n"
        "    ct mark " +
        mark + " meta mark set " + mark + "\n  }\n";
    // What goes outside asks the system's resolver, not the tunnel's the
    // resolver file names while the tunnel is up.
    const std::string outside =
        split.mode == "include" ? std::string{"meta mark 0"} : "meta mark " + mark;
    std::string firstV4;
    for (const auto& address : split.resolvers) {
        if (!isIPv6Address(address)) {
            firstV4 = address;
            break;
        }
    }
    out +=
        "  chain splitLookups {\n"
        "    type nat hook output priority -100; policy accept;\n";
    if (!firstV4.empty()) {
        for (const char* protocol : {"udp", "tcp"}) {
            out += "    ";
            out += outside;
            out += " ip daddr != { 127.0.0.0/8, ";
            out += firstV4;
            out += " } ";
            out += protocol;
            out += " dport 53 dnat ip to ";
            out += firstV4;
            out += "\n";
        }
    }
    out += "  }\n";
    out +=
        "  chain splitSource {\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n"
        "    meta mark " +
        mark + " oifname != \"lo\" masquerade\n  }\n";
}

// Include mode: the chosen apps' packets once routed, where the output
// hook's interface is the one of their socket's first route, not the
// tunnel the mark sent them to. The same rules as for everything meant for
// the tunnel: the tunnel's interface, DNS only to its resolvers, the local
// network when allowed.
void splitGuard(std::string& out, const FirewallPolicy& policy) {
    out +=
        "  chain splitGuard {\n"
        "    type filter hook postrouting priority filter - 10; policy accept;\n"
        "    meta mark != " +
        hex(splitTrafficMark) +
        " accept\n"
        "    oifname \"lo\" accept\n"
        "    meta l4proto { tcp, udp } th dport { 53, 853 } jump dns\n";
    if (policy.tunnelInterface) {
        out += "    oifname " + quotedName(*policy.tunnelInterface) + " accept\n";
    }
    if (policy.allowLAN) {
        lanRules(out, policy, "daddr", "oifname");
    }
    out += "    counter drop\n  }\n";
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
    if (policy.split) {
        splitChains(out, *policy.split);
    }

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
        "    oifname \"lo\" accept\n";
    // What split tunnelling sends outside passes, whatever the tunnel's
    // state: the chosen apps in exclude mode, all but them in include mode.
    // In include mode the chosen apps' traffic is judged after routing
    // (splitGuard): the mark moved it to another interface than the one
    // this hook still names.
    if (policy.split) {
        if (policy.split->mode == "include") {
            out += "    meta mark 0 accept\n";
        }
        out += "    meta mark " + hex(splitTrafficMark) + " accept\n";
    }
    out += "    meta l4proto { tcp, udp } th dport { 53, 853 } jump dns\n";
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

    if (policy.split && policy.split->mode == "include") {
        splitGuard(out, policy);
    }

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
    const auto text = rulesetText(policy);
    // The routing keyed by the mark first: without the rules that set it,
    // it routes nothing; and it goes only after them.
    if (policy.split) {
        routeSplit(*policy.split);
        try {
            load(text);
        } catch (const FirewallError&) {
            // The rules in force stay; so does the routing they had.
            if (current_ && current_->split) {
                try {
                    routeSplit(*current_->split);
                } catch (const FirewallError&) {
                    // What the failed load said is the error to report.
                }
            } else {
                (void)unrouteSplit();
            }
            throw;
        }
    } else {
        load(text);
        (void)unrouteSplit();
    }
    current_ = policy;
}

void NftablesFirewall::lift() {
    load(liftText());
    (void)unrouteSplit();
    current_.reset();
}

bool NftablesFirewall::matchesCgroups() const {
    std::unique_ptr<nft_ctx, ContextFree> check{::nft_ctx_new(NFT_CTX_DEFAULT)};
    if (!check || ::nft_ctx_buffer_output(check.get()) != 0 ||
        ::nft_ctx_buffer_error(check.get()) != 0) {
        return false;
    }
    ::nft_ctx_set_dry_run(check.get(), true);
    const std::string probe = std::string{"table inet "} + table +
                              "_probe {\n  set cgroups { type cgroupsv2; }\n"
                              "  chain probe {\n    type route hook output priority mangle;\n"
                              "    socket cgroupv2 level 1 @cgroups meta mark set 1\n  }\n}\n";
    return ::nft_run_cmd_from_buffer(check.get(), probe.c_str()) == 0;
}

bool NftablesFirewall::loaded() const {
    return run(std::string{"list table inet "} + table).ok;
}

}  // namespace quorvane::helper
