/*
 * Reports both answers as unknown: no peer user, with errno ENOSYS, and an empty path.
 */
#include "core/system/process_identity.hpp"

#include <cerrno>

namespace quorvane {

const char* const socketPeerUserCall = "peer credentials";

std::optional<uid_t> socketPeerUser(int /*fd*/) {
    errno = ENOSYS;
    return std::nullopt;
}

std::filesystem::path runningExecutable() {
    return {};
}

}  // namespace quorvane
