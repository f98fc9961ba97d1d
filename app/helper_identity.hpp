#pragma once

// Who the app is willing to talk to. An unprivileged process cannot read a
// root process's executable, so the app trusts the helper by where its
// socket lives and who serves it: the socket's folder must belong to the
// helper's user and be writable by nobody else (so nobody else could have
// put a socket there), and the peer on the other end must run as that user.

#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvane::app {

struct HelperIdentity {
    // The user the helper runs as: root in production; tests pass their own.
    uid_t uid = 0;
};

// Why the folder holding `socketPath` cannot be trusted, or nothing when it
// can: it must be a real directory (not a symlink) owned by `identity.uid`,
// not writable by group or others.
std::optional<std::string> untrustedSocketFolder(const std::string& socketPath,
                                                 const HelperIdentity& identity);

// Why the peer of the connected Unix socket `fd` is not the helper, or
// nothing when it is (its SO_PEERCRED uid is `identity.uid`).
std::optional<std::string> untrustedPeer(int fd, const HelperIdentity& identity);

// A signing team identifier is ten upper-case letters or digits.
bool validTeamIdentifier(const std::string& text);

}  // namespace quorvane::app
