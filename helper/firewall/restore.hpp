#pragma once

// Putting the system back from the journal: at the daemon's start-up, as
// the unit's ExecStopPost (`quorvane-helper --restore-network`) and from the
// package's removal (`--restore-network --all`).

#include <functional>

#include "helper/firewall/firewall.hpp"
#include "helper/firewall/system_journal.hpp"

namespace quorvane::helper {

enum class RestoreScope {
    keepLockdown,  // a lockdown block is applied again instead of lifted
    everything,    // every rule goes, whatever lockdown says
};

struct RestoreActions {
    // Undo the tunnel's DNS as its record says; errors are the callee's.
    std::function<void()> removeDNS;
    // Remove the tunnel directory (it holds the grant's credentials).
    std::function<void()> removeTunnelDirectory;
};

// Ends the journal's tunnel process if it is still the one the helper
// started (pid, start time and executable all match), undoes DNS and the
// tunnel directory, then lifts the firewall or, in lockdown, applies the
// disconnected block again. Strikes each change once it is undone. Returns
// false when something could not be undone (its entry then stays).
bool restoreNetwork(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions,
                    RestoreScope scope);

// The block that holds while disconnected in lockdown: `policy` without its
// gateway, DNS again to the system's resolvers so the service can be found.
FirewallPolicy disconnectedBlock(FirewallPolicy policy);

// Whether `process` still runs as the one recorded (for pid 0, every
// process of that executable started after `notBefore`), and ending it:
// SIGTERM, then SIGKILL after `grace`. Returns false when it outlived both.
std::vector<pid_t> matchingProcesses(const TunnelProcess& process);
bool endProcess(pid_t pid, std::uint64_t startTime, std::chrono::milliseconds grace);

}  // namespace quorvane::helper
