#pragma once

// The journal of every change the helper makes to the system: the kill
// switch's table, the tunnel's DNS, the tunnel directory and the tunnel
// process. Each change is written, fsynced, before it is made and struck
// after it is undone, so whatever ends the helper (a crash, SIGKILL, a
// power cut) the next start-up, the unit's stop and the package's removal
// know exactly what to put back.
//
// The file is root's alone: one that is damaged, or that anyone but root
// could have written, is refused, never trusted (it decides which process
// is ended and which rules are loaded).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/firewall/firewall.hpp"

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

struct JournalEntries {
    std::optional<FirewallPolicy> firewall;
    bool dns = false;
    std::optional<std::string> tunnelDirectory;
    std::optional<TunnelProcess> tunnelProcess;

    bool empty() const { return !firewall && !dns && !tunnelDirectory && !tunnelProcess; }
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
    // regular file writable by root alone. `faultPoint` names a journal
    // step at which the process kills itself (tests of crash recovery).
    static SystemJournal open(std::filesystem::path path, std::string faultPoint = {});

    const JournalEntries& entries() const { return entries_; }

    // Each writes the whole journal atomically and fsynced; throws
    // JournalError when it cannot (the change must then not be made).
    void recordFirewall(const FirewallPolicy& policy);
    void strikeFirewall();
    void recordDNS();
    void strikeDNS();
    void recordTunnelDirectory(const std::filesystem::path& directory);
    void strikeTunnelDirectory();
    void recordTunnelProcess(const TunnelProcess& process);
    void strikeTunnelProcess();

    const std::filesystem::path& path() const { return path_; }

private:
    SystemJournal(std::filesystem::path path, std::string faultPoint, JournalEntries entries);
    // `step` names the fault point: the process dies right after a record
    // is on disk (the change not yet made), or right before a strike is
    // (the change already undone).
    void record(const JournalEntries& next, std::string_view step);
    void strike(const JournalEntries& next, std::string_view step);
    void write(const JournalEntries& next);
    void fault(std::string_view step) const;

    std::filesystem::path path_;
    std::string faultPoint_;
    JournalEntries entries_;
};

// The fault points, in the order a connect and a disconnect meet them.
inline constexpr std::string_view faultPoints[] = {
    "record-firewall",     "record-tunnel-directory", "record-dns",
    "record-tunnel-spawn", "record-tunnel-process",   "strike-tunnel-process",
    "strike-dns",          "strike-tunnel-directory", "strike-firewall",
};

// /proc facts about a process, for telling an orphan tunnel from a stranger.
// None for a process that is gone or has ended but not been waited for.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// Clock ticks since boot, the unit of processStartTime.
std::uint64_t ticksSinceBoot();

}  // namespace quorvane::helper
