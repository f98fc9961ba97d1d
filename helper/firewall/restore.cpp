#include "helper/firewall/restore.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "helper/firewall/kill_switch.hpp"
#include "helper/firewall/process_info.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool sameExecutable(pid_t pid, const TunnelProcess& process) {
    const auto running = executableOf(pid);
    return running && running->device == process.device && running->inode == process.inode &&
           running->path == process.executable;
}

// An absent start time never equals a number, so a process that is gone, a zombie and a reused pid
// all count as not there.
bool stillThere(pid_t pid, std::uint64_t startTime) {
    return processStartTime(pid) == startTime;
}

}  // namespace

std::vector<pid_t> matchingProcesses(const TunnelProcess& process) {
    std::vector<pid_t> found;
    if (process.pid != 0) {
        if (stillThere(process.pid, process.startTime) && sameExecutable(process.pid, process)) {
            found.push_back(process.pid);
        }
        return found;
    }
    // Killed between the spawn and writing the pid: the process can only
    // be one of this very executable file, started after the record.
    for (const pid_t pid : runningProcesses()) {
        const auto started = processStartTime(pid);
        if (started && *started >= process.notBefore && sameExecutable(pid, process)) {
            found.push_back(pid);
        }
    }
    return found;
}

bool endProcess(pid_t pid, std::uint64_t startTime, std::chrono::milliseconds grace) {
    if (!stillThere(pid, startTime)) {
        return true;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!stillThere(pid, startTime)) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Checked again right before: the pid must not have been reused.
    if (stillThere(pid, startTime)) {
        ::kill(pid, SIGKILL);
    }
    // SIGKILL takes effect with a delay, so this waits up to 40 times 50 ms, about 2 s.
    for (int i = 0; i < 40 && stillThere(pid, startTime); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return !stillThere(pid, startTime);
}

bool keepsBlock(const JournalEntries& entries) {
    return entries.intent.keepsBlock() || (entries.firewall && entries.firewall->lockdown);
}

FirewallPolicy heldBlock(FirewallPolicy recorded, std::vector<std::string> serviceResolvers,
                         std::optional<std::vector<LocalSubnet>> localSubnets, bool lockdown) {
    recorded.gateway.reset();
    // The tunnel has been ended: an interface by its name is no longer ours.
    recorded.tunnelInterface.reset();
    recorded.systemResolvers = std::move(serviceResolvers);
    if (localSubnets) {
        recorded.localSubnets = std::move(*localSubnets);
    }
    recorded.lockdown = lockdown;
    return recorded;
}

namespace {

// Loads the held block for what `journal` wants, recorded first.
void hold(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions) {
    const auto& entries = journal.entries();
    const bool lockdown =
        entries.intent.lockdown || (entries.firewall && entries.firewall->lockdown);
    auto block = heldBlock(
        entries.firewall.value_or(FirewallPolicy{}),
        actions.serviceResolvers ? actions.serviceResolvers() : std::vector<std::string>{},
        actions.localSubnets ? std::optional{actions.localSubnets()} : std::nullopt, lockdown);
    try {
        journal.recordFirewall(block);
    } catch (const JournalError&) {
        // A journal that cannot be written yet (a root file system still
        // read-only early in a boot): a block already on record is lifted
        // by whoever restores, whatever its rules. None on record, none
        // may be loaded.
        if (!entries.firewall) {
            throw;
        }
    }
    firewall.apply(block);
}

}  // namespace

bool loadBootBlock(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions) {
    if (!keepsBlock(journal.entries())) {
        return true;
    }
    try {
        hold(journal, firewall, actions);
    } catch (const FirewallError&) {
        return false;
    }
    return true;
}

bool restoreNetwork(SystemJournal& journal, Firewall& firewall, const RestoreActions& actions,
                    RestoreScope scope) {
    bool complete = true;
    if (const auto process = journal.entries().tunnelProcess) {
        bool ended = true;
        for (const pid_t pid : matchingProcesses(*process)) {
            const auto started = processStartTime(pid);
            // Its down script removes only its own tunnel's DNS, which the
            // removal below would undo anyway.
            ended = started && endProcess(pid, *started, 5000ms) && ended;
        }
        if (ended) {
            journal.strikeTunnelProcess();
        } else {
            complete = false;
        }
    }
    // Only once its process is gone: a live one still owns its route.
    if (const auto route = journal.entries().hostRoute; route && !journal.entries().tunnelProcess) {
        if (actions.removeHostRoute && actions.removeHostRoute(*route)) {
            journal.strikeHostRoute();
        } else {
            complete = false;
        }
    }
    // The DNS record decides what is undone, whether or not the journal
    // got to say a change was coming.
    if (actions.removeDNS) {
        actions.removeDNS();
    }
    if (journal.entries().dns) {
        journal.strikeDNS();
    }
    if (journal.entries().tunnelDirectory) {
        if (actions.removeTunnelDirectory) {
            actions.removeTunnelDirectory();
        }
        journal.strikeTunnelDirectory();
    }
    try {
        if (scope == RestoreScope::keepWanted && keepsBlock(journal.entries())) {
            hold(journal, firewall, actions);
        } else if (journal.entries().firewall || scope == RestoreScope::everything) {
            // The wish goes first: a crash in between must not bring the
            // block back for a tunnel no longer wanted.
            if (scope == RestoreScope::everything) {
                journal.recordIntent(Intent{});
            }
            firewall.lift();
            journal.strikeFirewall();
        }
    } catch (const FirewallError&) {
        complete = false;
    }
    return complete;
}

}  // namespace quorvane::helper
