#pragma once

// The helper's TrafficGuard: turns the controller's "hold" and "release"
// into firewall policies, journals each before it is loaded, and keeps the
// rules that were in force when a new set cannot be loaded.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/controller/traffic_guard.hpp"
#include "core/records/events.hpp"
#include "helper/firewall/firewall.hpp"
#include "helper/firewall/system_journal.hpp"

namespace quorvane::helper {

struct KillSwitchOptions {
    // The account service's base URL; its host is resolved for every policy.
    std::string serviceURL;
    // Where the system's resolvers are listed ("/etc/resolv.conf").
    std::filesystem::path resolvConf;
    // The resolvers DNS may reach through the tunnel.
    std::vector<std::string> tunnelResolvers;
    // Whose sockets may ask the system's resolvers before the grant: root
    // (the helper) and the system's resolver service where there is one.
    std::vector<std::uint32_t> resolverUsers{0};
};

// Root and, when the system has one, the resolver service's user.
std::vector<std::uint32_t> systemResolverUsers();

// Host name (or numeric address) and port to its numeric addresses.
using Resolver =
    std::function<std::vector<std::string>(const std::string& host, const std::string& port)>;
std::vector<std::string> systemResolve(const std::string& host, const std::string& port);

class KillSwitch final : public TrafficGuard {
public:
    // `blocking` runs name resolution and the firewall tool.
    KillSwitch(Executor blocking, Firewall& firewall, SystemJournal& journal,
               KillSwitchOptions options, Resolver resolve = systemResolve,
               EventRecorder& events = discardEvents());

    Task<void> hold(const Preferences& preferences, const VPNConnection* grant,
                    const std::string& node) override;
    void forget(const Preferences& preferences) override;
    Task<void> release(const Preferences& preferences) override;

    Task<void> restore() override;

    // What the helper recorded as in force (read on the loop), and whether
    // the table is still loaded in the system (runs the firewall tool:
    // call it on `blocking`).
    std::optional<FirewallPolicy> recorded() const;
    bool loaded() const { return firewall_.loaded(); }

    // The policy for `grant` (none: before the grant); throws ClientError
    // for a grant whose gateway is not an address, port and protocol.
    FirewallPolicy policyFor(const Preferences& preferences, const VPNConnection* grant) const;

private:
    template <class Body>
    Task<void> shielded(Body body);
    // `intent`: what the block is for; none keeps the journal's.
    Task<void> holdNow(Preferences chosen, std::optional<VPNConnection> copy,
                       std::optional<Intent> intent);
    Task<void> put(FirewallPolicy policy, std::optional<Intent> intent);
    Task<void> lift();

    Executor blocking_;
    Firewall& firewall_;
    SystemJournal& journal_;
    KillSwitchOptions options_;
    Resolver resolve_;
    EventRecorder& events_;
};

// What a policy lets through, in one line for the event ring.
std::string describe(const FirewallPolicy& policy);

// The "nameserver" lines of resolver file `text` that hold numeric addresses.
std::vector<std::string> nameservers(std::string_view text);

// The resolvers the helper may ask for the service at `serviceURL` while no
// grant is held: those `resolvConf` names when the URL names a host, none
// when it names an address.
std::vector<std::string> lookupResolvers(const std::string& serviceURL,
                                         const std::filesystem::path& resolvConf);

// The sentence for a grant whose gateway cannot be put into the rules.
inline constexpr std::string_view gatewayUnusable = "The gateway is not ready.";

}  // namespace quorvane::helper
