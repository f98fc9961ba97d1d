#pragma once

// The journal of every change the helper makes to the system: the kill
// switch's table, the tunnel's DNS, the tunnel directory and the tunnel
// process. Each change is written, fsynced, before it is made and struck
// after it is undone, so whatever ends the helper (a crash, SIGKILL, a
// power cut) the next start-up, the unit's stop and the package's removal
// know exactly what to put back.
//
// Beside the changes it keeps what the user wants: the tunnel (and the
// location to bring it back to) and lockdown. A crash, a restart or a boot
// then keeps the block while either is wanted, and the next helper
// reconnects by itself; only what is no longer wanted is undone.
//
// The file is root's alone: one that is damaged, or that anyone but root
// could have written, is refused, never trusted (it decides which process
// is ended and which rules are loaded).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/firewall/firewall.hpp"
#include "helper/firewall/host_route.hpp"
#include "helper/firewall/process_info.hpp"

namespace quorvane::helper {

class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tunnel process as the kernel knows it: a pid alone could belong to
// another process by the time it is read back.
struct TunnelProcess {
    pid_t pid = 0;                // 0: spawned but its pid not yet written
    std::uint64_t startTime = 0;  // /proc/<pid>/stat field 22, clock ticks
    std::uint64_t notBefore = 0;  // clock ticks since boot just before the spawn
    std::string executable;       // the protected runtime copy
    std::uint64_t device = 0;     // and its file identity
    std::uint64_t inode = 0;

    bool operator==(const TunnelProcess&) const = default;
};

// What the user wants, as the helper last heard it. Not a change to undo:
// it decides which changes are undone.
struct Intent {
    // The location of the tunnel the user wants; none while none is wanted.
    std::optional<std::string> tunnel;
    // The block stays while disconnected.
    bool lockdown = false;

    // Whether the block must outlive the helper.
    bool keepsBlock() const { return tunnel.has_value() || lockdown; }
    bool operator==(const Intent&) const = default;
};

struct JournalEntries {
    std::optional<FirewallPolicy> firewall;
    bool dns = false;
    std::optional<std::string> tunnelDirectory;
    std::optional<TunnelProcess> tunnelProcess;
    // The tunnel process's host route to its gateway, outside the tunnel.
    std::optional<HostRoute> hostRoute;
    Intent intent;

    bool empty() const {
        return !firewall && !dns && !tunnelDirectory && !tunnelProcess && !hostRoute &&
               intent == Intent{};
    }
    bool operator==(const JournalEntries&) const = default;
};

// Strict decoding of the journal's bytes; throws JournalError.
JournalEntries decodeJournal(std::string_view bytes);
std::string encodeJournal(const JournalEntries& entries);

class SystemJournal {
public:
    static constexpr std::size_t sizeLimit = 64 * 1024;

    // Reads `path` (a missing file is an empty journal). Throws
    // JournalError for a damaged file or one that is not a root-owned
    // regular file writable by root alone. A tunnel process is trusted only
    // as the helper's own runtime copy, `bin/openvpn` beside the journal,
    // and while that file is there, only as that very file (device and
    // inode): a record naming any other executable is damage, since it
    // decides which processes are ended. `faultPoint` names a journal step
    // at which the process kills itself (tests of crash recovery).
    static SystemJournal open(std::filesystem::path path, std::string faultPoint = {});

    const JournalEntries& entries() const { return entries_; }

    // Each writes the whole journal atomically and fsynced; throws
    // JournalError when it cannot (the change must then not be made).
    void recordFirewall(const FirewallPolicy& policy);
    // The block and the wish it serves in one write (fault point
    // "record-firewall").
    void recordBlock(const FirewallPolicy& policy, const Intent& intent);
    void strikeFirewall();
    // What the user now wants, written before anything is undone for it
    // (fault point "record-intent"); nothing is written when it is unchanged.
    void recordIntent(const Intent& intent);
    void recordDNS();
    void strikeDNS();
    void recordTunnelDirectory(const std::filesystem::path& directory);
    void strikeTunnelDirectory();
    void recordTunnelProcess(const TunnelProcess& process);
    void strikeTunnelProcess();
    // A tunnel's start in one write: its directory, its DNS (the runtime's
    // up script changes it), the runtime process about to be spawned (pid
    // 0) and the host route it will add, all before the first of them is
    // made. Each fault point of the first three, in their order, follows
    // that one write.
    void recordTunnelStart(const std::filesystem::path& directory, const TunnelProcess& process,
                           const std::optional<HostRoute>& route = std::nullopt);
    void strikeHostRoute();

    const std::filesystem::path& path() const { return path_; }

private:
    SystemJournal(std::filesystem::path path, std::string faultPoint, JournalEntries entries);
    // `step` names the fault point: the process dies right after a record
    // is on disk (the change not yet made), or right before a strike is
    // (the change already undone).
    void record(const JournalEntries& next, std::string_view step);
    void record(const JournalEntries& next, std::initializer_list<std::string_view> steps);
    void strike(const JournalEntries& next, std::string_view step);
    void write(const JournalEntries& next);
    void fault(std::string_view step) const;

    std::filesystem::path path_;
    std::string faultPoint_;
    JournalEntries entries_;
};

// The fault points, in the order a connect and a disconnect meet them.
inline constexpr std::string_view faultPoints[] = {
    "record-firewall",         "record-tunnel-directory", "record-dns",
    "record-tunnel-spawn",     "record-tunnel-process",   "record-intent",
    "strike-tunnel-process",   "strike-host-route",       "strike-dns",
    "strike-tunnel-directory", "strike-firewall",
};

// The helper's own copy of the runtime for the journal at `journal`.
std::filesystem::path runtimeCopyBeside(const std::filesystem::path& journal);

}  // namespace quorvane::helper
