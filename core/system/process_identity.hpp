#pragma once

// What the system says about processes: the user serving the other end of
// a connected local socket, and this process's own executable. The Linux
// answers are in linux/; a system without a backend says "unknown".

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorvane {

// The user the kernel recorded for the peer of the connected Unix stream
// socket `fd` when it connected; nullopt (errno set) when it does not say.
std::optional<uid_t> socketPeerUser(int fd);

// The name of the call behind socketPeerUser, for a failure's detail.
extern const char* const socketPeerUserCall;

// The file this process runs; empty when the system does not say.
std::filesystem::path runningExecutable();

}  // namespace quorvane
