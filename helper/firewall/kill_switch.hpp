#pragma once

// The helper's TrafficGuard: turns the controller's "hold" and "release"
// into firewall policies, journals each before it is loaded, and keeps the
// rules that were in force when a new set cannot be loaded.

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/api/service_names.hpp"
#include "core/async/task.hpp"
#include "core/controller/traffic_guard.hpp"
#include "core/records/events.hpp"
#include "helper/firewall/firewall.hpp"
#include "helper/firewall/local_networks.hpp"
#include "helper/firewall/system_journal.hpp"

namespace quorvane::helper {

struct KillSwitchOptions {
    // The account service's base URL; its host is resolved for every policy.
    std::string serviceURL;
    // Where the system's resolvers are listed ("/etc/resolv.conf").
    std::filesystem::path resolvConf;
    // The resolvers DNS may reach through the tunnel.
    std::vector<std::string> tunnelResolvers;
    // The physical interfaces' connected subnets, read whenever rules are
    // built.
    std::function<std::vector<LocalSubnet>()> localSubnets = connectedSubnets;
    // Split tunnelling: the cgroups (paths relative to /sys/fs/cgroup) to
    // mark for `preferences`, read whenever rules are built; empty: split
    // tunnelling is unavailable and stays off.
    std::function<std::vector<std::string>(const Preferences&)> splitCgroups{};
    // The physical default route, for what goes outside.
    std::function<std::optional<OutsideRoute>()> outsideRoute{};
};

// Where the system's local resolver stub lists the servers it forwards to
// (linux/: systemd-resolved's); empty where there is none.
extern const char* const resolvedUpstream;

// The system's resolvers, from resolver file `resolvConf`. A file that names
// only a local stub (systemd-resolved's 127.0.0.53) gives the servers behind
// it, from `upstream`: the stub asks them from sockets of its own, which
// carry no mark of the helper's, so the helper asks them itself.
std::vector<std::string> systemResolvers(const std::filesystem::path& resolvConf,
                                         const std::filesystem::path& upstream = resolvedUpstream);

// The resolvers the helper may ask for the service at `serviceURL` while no
// grant is held: the system's when the URL names a host, none when it
// names an address.
std::vector<std::string> lookupResolvers(const std::string& serviceURL,
                                         const std::filesystem::path& resolvConf);

class KillSwitch final : public TrafficGuard {
public:
    // `blocking` runs name resolution and the firewall tool; `names` is
    // the helper's one cache of the service's addresses, shared with its
    // transport.
    KillSwitch(Executor blocking, Firewall& firewall, SystemJournal& journal,
               KillSwitchOptions options, std::shared_ptr<ServiceNames> names,
               EventRecorder& events = discardEvents());

    Task<void> hold(const Preferences& preferences, const VPNConnection* grant,
                    const std::string& node) override;
    void forget(const Preferences& preferences) override;
    Task<void> release(const Preferences& preferences) override;

    Task<void> restore() override;

    // The engine opened the tunnel's interface `name`: the block in force
    // (the grant's) now lets it carry traffic, and lookups go through it.
    // No interface: the tunnel is gone, and so is its rule. Throws a
    // ClientError when the rules cannot be changed.
    Task<void> tunnelOpened(std::optional<std::string> name);

    // The addresses of the physical interfaces may have changed: the block
    // in force is built again when its connected subnets differ.
    Task<void> addressesChanged();

    // The split tunnelling choices changed while a block is in force: it
    // follows them at once.
    Task<void> preferencesChanged(const Preferences& preferences) override;

    // A scope came or went: the block in force marks the cgroups chosen now.
    Task<void> scopesChanged();

    // What the helper recorded as in force (read on the loop), and whether
    // the table is still loaded in the system (runs the firewall tool:
    // call it on `blocking`).
    std::optional<FirewallPolicy> recorded() const;
    bool loaded() const { return firewall_.loaded(); }

    // The policy for `grant` (none: before the grant) with the service's
    // addresses known now (no lookup); throws ClientError for a grant whose
    // gateway is not an address, port and protocol.
    FirewallPolicy policyFor(const Preferences& preferences, const VPNConnection* grant) const;

private:
    template <class Body>
    Task<void> shielded(Body body);
    template <class Body>
    Task<void> oneAtATime(Body body);
    // `intent`: what the block is for; none keeps the journal's.
    Task<void> holdNow(Preferences chosen, std::optional<VPNConnection> copy,
                       std::optional<Intent> intent);
    Task<void> reload(std::optional<std::string> tunnel, bool subnetsOnly);
    Task<void> put(FirewallPolicy policy, std::optional<Intent> intent = std::nullopt);
    Task<void> lift();
    void forgetTunnel();
    std::optional<SplitPolicy> splitFor(const Preferences& preferences) const;
    Task<void> resplit(std::optional<Preferences> preferences);

    Executor blocking_;
    Firewall& firewall_;
    SystemJournal& journal_;
    KillSwitchOptions options_;
    std::shared_ptr<ServiceNames> names_;
    EventRecorder& events_;
    // The interface of the tunnel in hand, once the engine opened it; read
    // and written on the loop only.
    std::optional<std::string> tunnel_;
    // One change of the rules at a time: the engine's interface and the
    // address watch come on their own, while the controller's holds run.
    bool busy_ = false;
    std::unique_ptr<asio::steady_timer> turn_;
    // The split tunnelling choices of the last block, for the scope watch.
    Preferences split_;
    // The system's resolvers as last read before a tunnel changed them:
    // where lookups outside the tunnel go.
    mutable std::vector<std::string> systemDns_;
};

// What a policy lets through, in one line for the event ring.
std::string describe(const FirewallPolicy& policy);

// The "nameserver" lines of resolver file `text` that hold numeric addresses.
std::vector<std::string> nameservers(std::string_view text);

// The sentence for a grant whose gateway cannot be put into the rules.
inline constexpr std::string_view gatewayUnusable = "The gateway is not ready.";

}  // namespace quorvane::helper
