#pragma once

// What the engine waits on besides its own timers: the runtime's exit, a
// change in its private folder, and whether it sleeps in its event loop.
// Each is the system's (linux/); where a watch cannot be had, the engine
// polls instead.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::helper {

// A descriptor that is readable once `pid` has ended; -1 if none can be had.
int openExitWatch(pid_t pid);

// A non-blocking descriptor readable whenever a file in `dir` is created,
// written or renamed into it; -1 if none can be had.
int openDirectoryWatch(const std::filesystem::path& dir);

// The names in every change queued on the directory watch `fd`, which is
// left empty (so level-triggered readiness does not fire again for them).
std::vector<std::string> takeDirectoryChanges(int fd);

// True while `pid` sleeps in one of the calls an event loop waits in.
bool sleepsInItsWait(pid_t pid);

}  // namespace quorvane::helper
