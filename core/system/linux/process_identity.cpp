/*
 * Asks the kernel who is at the other end of a local socket and which file this process runs.
 */
#include "core/system/process_identity.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace quorvane {

const char* const socketPeerUserCall = "SO_PEERCRED";

std::optional<uid_t> socketPeerUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::nullopt;
    }
    if (size != sizeof peer) {
        errno = EPROTO;
        return std::nullopt;
    }
    return peer.uid;
}

std::filesystem::path runningExecutable() {
    std::error_code ignored;
    // On error read_symlink returns an empty path, which callers read as unknown.
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

}  // namespace quorvane
