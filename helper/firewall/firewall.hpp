#pragma once

// The kill switch's rules: what may leave the computer while the user wants
// the tunnel, and the seam that puts them in place. The nftables backend is
// the production one; tests drive the controller's hooks through a
// recording backend and the nftables one inside network namespaces.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::helper {

// The user's sentence for any failure to change the rules; the detail (the
// tool's own words) stays in `detail`.
class FirewallError : public std::runtime_error {
public:
    FirewallError(const std::string& sentence, std::string detail)
        : std::runtime_error{sentence}, detail_{std::move(detail)} {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

inline constexpr std::string_view firewallFailed =
    "The kill switch could not block traffic outside the VPN, so the connection was not started.";

// An address that is only ever written into rules after it parsed as one.
struct Endpoint {
    std::string address;  // numeric IPv4 or IPv6
    std::uint16_t port = 0;
    std::string protocol;  // "udp" or "tcp"

    bool operator==(const Endpoint&) const = default;
};

// Everything the rules allow besides loopback, DHCP and IPv6 neighbour
// discovery, which are always allowed.
struct FirewallPolicy {
    // The gateway of the grant in hand; none before the grant (and in
    // lockdown while disconnected).
    std::optional<Endpoint> gateway;
    // The account service, resolved when the rules were built.
    std::vector<Endpoint> service;
    // Resolvers that DNS may reach outside the tunnel: the system's while
    // no grant is in hand and the service has to be found by name, none
    // afterwards; and only from sockets of these users (root, the system's
    // resolver service), never from the user's own programs.
    std::vector<std::string> systemResolvers;
    std::vector<std::uint32_t> resolverUsers{0};
    // The only resolvers DNS may reach through the tunnel.
    std::vector<std::string> tunnelResolvers;
    bool allowLAN = true;
    // Kept while disconnected (the user's lockdown preference).
    bool lockdown = false;

    bool operator==(const FirewallPolicy&) const = default;

    nlohmann::json toJson() const;
    // Strict: every field present and of its type, every address numeric.
    // Throws std::invalid_argument.
    static FirewallPolicy fromJson(const nlohmann::json& value);
};

// Whether `text` is a numeric IPv4 or IPv6 address (no names, no masks, no
// interface suffix).
bool isIPAddress(std::string_view text);
bool isIPv6Address(std::string_view text);

class Firewall {
public:
    virtual ~Firewall() = default;

    // Replaces whatever the helper had in force with `policy`, in one step:
    // either all of the new rules are in force afterwards or none of them
    // changed. Throws FirewallError.
    virtual void apply(const FirewallPolicy& policy) = 0;

    // Removes every rule of the helper; nothing in force is not an error.
    // Throws FirewallError.
    virtual void lift() = 0;

    // The policy this object put in force, if any, and whether the rules
    // are still loaded in the system.
    virtual std::optional<FirewallPolicy> inForce() const = 0;
    virtual bool loaded() const = 0;
};

}  // namespace quorvane::helper
