/*
 * Turns kernel facts about a socket's folder and a connection's peer into a verdict. Each of the
 * two checks returns the reason for refusal, or nullopt when the identity matches, so a returned
 * value means failure.
 */
#include "app/helper_identity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/system/process_identity.hpp"

namespace quorvane::app {

std::optional<std::string> untrustedSocketFolder(const std::string& socketPath,
                                                 const HelperIdentity& identity) {
    const auto folder = std::filesystem::path(socketPath).parent_path();
    struct stat info {};
    // lstat does not follow a symlink in the last component, so a link to a proper directory fails
    // the directory test below.
    if (::lstat(folder.c_str(), &info) != 0) {
        return "socket folder " + folder.string() + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode))
        return "socket folder " + folder.string() + " is not a directory";
    if (info.st_uid != identity.uid) {
        return "socket folder " + folder.string() + " belongs to uid " +
               std::to_string(info.st_uid);
    }
    // Either write bit is enough to refuse: 0775 fails on the group bit, 0755 passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "socket folder " + folder.string() + " is writable by others";
    }
    return std::nullopt;
}

std::optional<std::string> untrustedPeer(int fd, const HelperIdentity& identity) {
    const auto peer = socketPeerUser(fd);
    if (!peer) {
        return std::string("peer credentials: ") + std::strerror(errno);
    }
    if (*peer != identity.uid)
        return "helper peer runs as uid " + std::to_string(*peer);
    return std::nullopt;
}

bool validTeamIdentifier(const std::string& text) {
    // Explicit ranges keep the test to ASCII whatever the locale: "AB12CD34EF" passes,
    // "ab12CD34EF" does not.
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

}  // namespace quorvane::app
