#pragma once

// Putting the system back from the journal: at the daemon's start-up, as
// the unit's ExecStopPost (`quorvane-helper --restore-network`) and from the
// package's removal (`--restore-network --all`). The first two undo only
// what the user no longer wants: while the journal says the tunnel or
// lockdown is wanted, the block stays, as a fresh held block that still
// lets the next helper find its service and reconnect.

#include <functional>

#include "helper/firewall/firewall.hpp"
#include "helper/firewall/local_networks.hpp"
#include "helper/firewall/system_journal.hpp"

namespace quorvane::helper {

enum class RestoreScope {
    keepWanted,  // the held block replaces the rules while the tunnel or lockdown is wanted
    everything,  // every rule goes and the wish with it, whatever lockdown says
};

struct RestoreActions {
    // Undo the tunnel's DNS as its record says; errors are the callee's.
    std::function<void()> removeDNS;
    // Remove the tunnel directory (it holds the grant's credentials).
    std::function<void()> removeTunnelDirectory;
    // The resolvers the held block lets the helper ask for its service:
    // the system's while the service is named by a host name; none (or
    // unset) while it is named by its address.
    std::function<std::vector<std::string>()> serviceResolvers;
    // Removes the tunnel process's host route once it is gone; true when
    // the route is gone afterwards. Unset: the entry stays.
    std::function<bool(const HostRoute&)> removeHostRoute;
    // The physical interfaces' connected subnets now, for the held block;
    // unset: the recorded ones.
    std::function<std::vector<LocalSubnet>()> localSubnets;
    // Puts the reverse-path setting for marks back to the journaled value;
    // true when done. Unset: the entry stays.
    std::function<bool(int)> setSrcValidMark;
};

// Ends the journal's tunnel process if it is still the one the helper
// started (pid, start time and executable all match), undoes DNS and the
// tunnel directory, then lifts the firewall or, while the tunnel or
// lockdown is wanted, applies the held block. Strikes each change once it
// is undone. Returns false when something could not be undone (its entry
// then stays).
bool restoreNetwork(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions,
                    RestoreScope scope);

// Whether `entries` keep the block once the helper is gone: the tunnel or
// lockdown is wanted (a journal from before the wish was kept says
// lockdown in its policy alone).
bool keepsBlock(const JournalEntries& entries);

// The block that holds while no tunnel is up but one (or lockdown) is
// wanted: `recorded` without its gateway, its tunnel interface and its
// split tunnelling (no helper watches the scopes meanwhile), with the
// helper's own (marked) lookups of its service to `serviceResolvers` and
// the connected subnets of now (`localSubnets`, when known), never the
// policy of a tunnel that is gone (whose DNS went only through that tunnel).
FirewallPolicy heldBlock(FirewallPolicy recorded, std::vector<std::string> serviceResolvers,
                         std::optional<std::vector<LocalSubnet>> localSubnets, bool lockdown);

// Loads the held block the journal asks for, as early in a boot as the
// firewall can be loaded: nothing else is undone or started. Returns false
// when the block could not be loaded.
bool loadBootBlock(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions);

// Whether `process` still runs as the one recorded (for pid 0, every
// process of that executable started after `notBefore`), and ending it:
// SIGTERM, then SIGKILL after `grace`. Returns false when it outlived both.
std::vector<pid_t> matchingProcesses(const TunnelProcess& process);
bool endProcess(pid_t pid, std::uint64_t startTime, std::chrono::milliseconds grace);

}  // namespace quorvane::helper
