#include "helper/firewall/nftables_firewall.hpp"

#include <nftables/libnftables.h>

#include <array>
#include <cstring>

#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

// What nftables says is for the diagnostics only; a page of it is plenty.
constexpr std::size_t errorLimit = 16 * 1024;

// Private, link-local and multicast ranges: printers, NAS, casting.
constexpr std::array<const char*, 6> lan4{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                          "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255"};
constexpr std::array<const char*, 3> lan6{"fe80::/10", "fc00::/7", "ff00::/8"};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

template <std::size_t N>
std::string joined(const std::array<const char*, N>& items) {
    return joined(std::vector<std::string>(items.begin(), items.end()));
}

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
    std::string out = liftText();
    out += std::string("table inet ") + table + " {\n";

    // DNS is judged before anything else may accept it: through the
    // tunnel only to the tunnel's resolvers, outside it only to the
    // system's while the service is being found.
    out += "  chain dns {\n";
    for (const auto& address : policy.tunnelResolvers) {
        addressRule(out, address, "daddr", "oifname \"tun*\" accept");
    }
    std::vector<std::string> users;
    for (const auto uid : policy.resolverUsers) {
        users.push_back(std::to_string(uid));
    }
    for (const auto& address : policy.systemResolvers) {
        if (!users.empty()) {
            addressRule(out, address, "daddr", "meta skuid { " + joined(users) + " } accept");
        }
    }
    out += "    counter drop\n  }\n";

    out +=
        "  chain output {\n"
        "    type filter hook output priority filter - 10; policy drop;\n"
        "    oifname \"lo\" accept\n"
        "    meta l4proto { tcp, udp } th dport { 53, 853 } jump dns\n"
        "    oifname \"tun*\" accept\n";
    if (policy.gateway) {
        addressRule(out, policy.gateway->address, "daddr",
                    policy.gateway->protocol + " dport " + std::to_string(policy.gateway->port) +
                        " accept");
    }
    for (const auto& endpoint : policy.service) {
        addressRule(out, endpoint.address, "daddr",
                    endpoint.protocol + " dport " + std::to_string(endpoint.port) + " accept");
    }
    out +=
        "    udp sport 68 udp dport 67 accept\n"
        "    udp sport 546 udp dport 547 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } "
        "accept\n";
    if (policy.allowLAN) {
        out += "    ip daddr { " + joined(lan4) + " } accept\n";
        out += "    ip6 daddr { " + joined(lan6) + " } accept\n";
    }
    out += "    counter\n  }\n";

    out +=
        "  chain input {\n"
        "    type filter hook input priority filter - 10; policy drop;\n"
        "    iifname \"lo\" accept\n"
        "    ct state established,related accept\n"
        "    iifname \"tun*\" accept\n"
        "    udp sport 67 udp dport 68 accept\n"
        "    udp sport 547 udp dport 546 accept\n"
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
        "nd-redirect } accept\n";
    if (policy.allowLAN) {
        out += "    ip saddr { " + joined(lan4) + " } accept\n";
        out += "    ip6 saddr { " + joined(lan6) + " } accept\n";
    }
    out += "    counter\n  }\n";

    // Nothing is forwarded around the tunnel either (containers, shared
    // connections).
    out +=
        "  chain forward {\n"
        "    type filter hook forward priority filter - 10; policy drop;\n"
        "    oifname \"tun*\" accept\n"
        "    iifname \"tun*\" ct state established,related accept\n"
        "  }\n";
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
