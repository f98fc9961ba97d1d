#pragma once

// What the system says about other processes, for telling an orphan tunnel
// from a stranger (linux/: /proc).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorvane::helper {

// When `pid` started, in clock ticks since boot. None for a process that
// is gone or has ended but not been waited for.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// Clock ticks since boot, the unit of processStartTime.
std::uint64_t ticksSinceBoot();

// The file a process runs: the identity of the file itself, and the path
// the system shows for it.
struct ProcessExecutable {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::filesystem::path path;
};
// None when `pid` is gone or its executable cannot be read.
std::optional<ProcessExecutable> executableOf(pid_t pid);

// Every process this process can see.
std::vector<pid_t> runningProcesses();

}  // namespace quorvane::helper
