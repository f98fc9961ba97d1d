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

// A subnet directly connected to one of the computer's physical interfaces
// (not a tunnel, not loopback), as the kernel listed it when the rules were
// built.
struct LocalSubnet {
    std::string interfaceName;
    std::string network;  // numeric, host bits zero
    std::uint8_t prefix = 0;

    bool operator==(const LocalSubnet&) const = default;
};

// Whether `subnet` lies wholly inside a private or link-local range
// (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10): a
// network that calls a public range its own is not the local network.
bool isPrivate(const LocalSubnet& subnet);

// Whether `name` can stand in a rule as an interface name.
bool isInterfaceName(std::string_view name);

// The mark the rules give the packets of the sockets split tunnelling
// names, and the routing table and rule priorities keyed by it. No process
// chooses it: the rules clear it on every packet they do not mark.
inline constexpr std::uint32_t splitTrafficMark = 0x5157;
inline constexpr int splitRouteTable = 20823;
inline constexpr int splitRulePriority = 5150;  // and the next one

// The way out that does not use the tunnel: the physical default route.
struct OutsideRoute {
    std::optional<std::string> gateway;  // numeric; none for a link route
    std::string device;

    bool operator==(const OutsideRoute&) const = default;
};

// Split tunnelling in force: which cgroups' sockets are marked, and what
// the mark means.
struct SplitPolicy {
    // "exclude": marked traffic bypasses the tunnel; "include": only
    // marked traffic uses it, everything unmarked goes outside.
    std::string mode;
    // The cgroups whose sockets (at any depth below) are marked, by path
    // relative to /sys/fs/cgroup, where nftables looks them up.
    std::vector<std::string> cgroups;
    // The physical default route, for the split's own routing table; none
    // when there was none (what should go outside then finds no way).
    std::optional<OutsideRoute> outside;
    // The system's resolvers (IPv4): where the lookups of what goes
    // outside are sent instead of the tunnel's.
    std::vector<std::string> resolvers;

    bool operator==(const SplitPolicy&) const = default;
};

// Everything the rules allow besides loopback, DHCP and the neighbour
// protocols, which are always allowed. What may leave outside the tunnel to
// the gateway, the account service or the system's resolvers is only the
// helper's own traffic: packets that carry `ownTrafficMark`.
struct FirewallPolicy {
    // The gateway of the grant in hand; none before the grant (and in
    // lockdown while disconnected).
    std::optional<Endpoint> gateway;
    // The account service, resolved when the rules were built.
    std::vector<Endpoint> service;
    // Resolvers the helper's own lookups may reach outside the tunnel: the
    // system's while no grant is in hand and the service has to be found by
    // name, none afterwards.
    std::vector<std::string> systemResolvers;
    // The only resolvers DNS may reach through the tunnel.
    std::vector<std::string> tunnelResolvers;
    // The tunnel's own interface once the engine has opened it; before
    // that no interface carries anything.
    std::optional<std::string> tunnelInterface;
    // The physical interfaces' connected subnets: unicast DHCP may reach
    // them, and with `allowLAN` the private ones among them.
    std::vector<LocalSubnet> localSubnets;
    bool allowLAN = true;
    // Kept while disconnected (the user's lockdown preference).
    bool lockdown = false;
    // Split tunnelling; none while it is off.
    std::optional<SplitPolicy> split;

    bool operator==(const FirewallPolicy&) const = default;

    nlohmann::json toJson() const;
    // Strict: every field present and of its type, every address numeric;
    // only the fields a journal of an earlier version lacks may be missing
    // (and one it had, the resolvers' users, is no longer read). Throws
    // std::invalid_argument.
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

    // Whether this firewall can mark traffic by cgroup (split tunnelling),
    // checked without loading anything.
    virtual bool matchesCgroups() const { return false; }
};

}  // namespace quorvane::helper
