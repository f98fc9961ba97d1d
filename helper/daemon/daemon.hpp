#pragma once

// Daemon mode: checks the installation, serves the socket until SIGTERM and
// returns the process's exit status (0 after an orderly stop; 1 after a
// start-up failure, for which the caller prints the failure line).

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>

#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::helper {

// Where the daemon finds its installation. Only production() knows the real
// places; tests run the daemon in a mount namespace over these paths.
struct DaemonPaths {
    std::filesystem::path installRoot;                    // "/opt/quorvane"
    std::filesystem::path storageRoot;                    // "/var/lib/quorvane"
    std::filesystem::path socket;                         // "/run/quorvane/helper.sock"
    std::filesystem::path settingsFile;                   // "/etc/quorvane/quorvane.conf"
    std::filesystem::path resolvConf;                     // "/etc/resolv.conf"
    std::filesystem::path loginDefs = "/etc/login.defs";  // which uids are people's

    static DaemonPaths production();

    std::filesystem::path journal() const { return storageRoot / "journal.json"; }
    std::filesystem::path rulesFile() const { return storageRoot / "firewall.nft"; }
};

int runDaemon();
int runDaemon(const DaemonPaths& paths);

// `quorvane-helper --restore-network [--all]`: puts the system back from the
// journal without starting the daemon (the unit's stop, the package's
// removal, quorvanectl with the helper gone). `everything` lifts the block
// whatever lockdown says. Returns the exit status: 0 when everything the
// journal held was undone, 1 otherwise (the caller prints the failure line).
int runRestore(const DaemonPaths& paths, bool everything);

// `quorvane-helper --boot-block`: early in a boot, before any network is up,
// loads the held block when the journal says the tunnel or lockdown is
// wanted, and does nothing else; the helper's own start-up replaces it.
// Returns 0 when the journal asked for nothing or the block is loaded.
int runBootBlock(const DaemonPaths& paths);

// The environment variable naming a journal step at which the daemon kills
// itself, for the crash-recovery tests. Only root sets a root daemon's
// environment.
inline constexpr const char* faultPointVariable = "QUORVANE_FAULT_POINT";

// What the daemon drives on the controller once it serves.
struct ControllerHooks {
    HelperProtocol& execute;
    std::function<Task<void>()> tick;
    std::function<Task<void>()> shutdown;
    // Ends when the controller wants its next tick now; empty: never.
    std::function<Task<void>()> maintenanceRequested{};
    // Run instead of the first refresh: brings back the tunnel the user
    // wanted when the last helper ended (a connection refreshes first), or
    // refreshes and then connects at start (start_up.hpp). Empty: the
    // refresh alone.
    std::function<Task<void>()> resume{};
    // Shows what the last helper kept instead of the first refresh; false
    // when nothing was kept, and the refresh comes at once. Empty: refresh.
    std::function<Task<bool>()> restore{};
    // Run after each tick; empty: nothing.
    std::function<Task<void>()> afterTick{};
};

class Listener;

// Opens the endpoint and serves until SIGTERM: the maintenance task, SIGINT
// and SIGPIPE ignored, and on SIGTERM the controller's shutdown, after which
// it returns 0. Runs `io` on the calling thread.
int serve(asio::io_context& io, Listener& listener, ControllerHooks hooks, Clock& clock);

// The maintenance task: one "refresh" (its reply discarded; none when the
// kept state was restored) or the resumed tunnel, then a tick 2
// seconds after the previous one ended, or as soon as the controller asks
// for one, until cancelled.
Task<void> maintain(ControllerHooks hooks, Clock& clock);

inline constexpr std::chrono::seconds maintenancePeriod{2};

}  // namespace quorvane::helper
