#pragma once

// Who is on the other end of a helper socket connection, and whether the
// helper talks to it. Access is decided in one place, `PeerPolicy::admits`.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::helper {

struct Peer {
    uid_t uid = 0;
    pid_t pid = 0;
    // A descriptor of the peer process (SO_PEERPIDFD) when the kernel has
    // it; it rules out a pid reused between the check and its use.
    int pidfd = -1;
};

// Reads the peer of a connected Unix socket once. Returns nullopt when the
// kernel does not say. The caller closes the pidfd.
std::optional<Peer> readPeer(int socket);

// The code requirement the app must satisfy, built from the validated team
// identifier; on this platform it is applied by the executable check below.
std::string peerRequirement(std::string_view team);

class PeerPolicy {
public:
    // `owner`: the one non-root user that may connect. `installBin`: the
    // folder the peer's executable must lie in (the install root's bin/).
    PeerPolicy(uid_t owner, std::string team, std::filesystem::path installBin);

    // The uid rule, which needs no I/O: the owner or root.
    bool admitsUser(uid_t uid) const { return uid == owner_ || uid == 0; }

    // The executable rule: the peer runs a root-owned file in installBin that
    // neither group nor others can write.
    bool admitsExecutable(const Peer& peer) const;

    bool admits(const Peer& peer) const { return admitsUser(peer.uid) && admitsExecutable(peer); }

    uid_t owner() const { return owner_; }
    const std::string& requirement() const { return requirement_; }

private:
    // Whether `path` names a file directly inside installBin.
    bool inInstallBin(std::string_view path) const;

    uid_t owner_;
    std::string requirement_;
    std::string installBin_;
};

}  // namespace quorvane::helper
