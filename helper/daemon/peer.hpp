#pragma once

// Who is on the other end of a helper socket connection, and whether the
// helper talks to it. Access is decided in one place, `PeerPolicy`: first
// the uid (no I/O, so a stranger costs one getsockopt), then the process
// behind the connection. What the kernel says about a peer, and the process
// rule, are the system's (linux/peer.cpp).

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

// The connecting process's credentials as the kernel took them at connect
// time (SO_PEERCRED); no descriptor is made and no file is read. Nullopt
// when the kernel does not say.
std::optional<Peer> readCredentials(int socket);

// A pidfd of the connecting process: -1 when the kernel has no
// SO_PEERPIDFD (older than 6.5), nullopt when it has one but the process is
// gone. The caller closes the descriptor.
std::optional<int> readPidfd(int socket);

// Both of the above. The caller closes the pidfd.
std::optional<Peer> readPeer(int socket);

// Makes every read of the listening `socket`'s connections say which
// process wrote it (accepted sockets inherit it). False when refused.
bool passWriterCredentials(int socket);

// One read of up to `size` bytes from the connected `socket`, as recv
// returns it (0 at the end, -1 with errno). On a positive count, `byPeer`
// says whether process `peer` wrote all of it and passed no descriptors
// (any passed are closed).
ssize_t receiveNoting(int socket, char* data, std::size_t size, pid_t peer, bool& byPeer);

// The code requirement the app must satisfy, built from the validated team
// identifier; on this platform it is applied by the process check below.
std::string peerRequirement(std::string_view team);

class PeerPolicy {
public:
    // `owner`: the one non-root user that may connect. `installBin`: the
    // folder the peer's executable must lie in (the install root's bin/).
    PeerPolicy(uid_t owner, const std::string& team, const std::filesystem::path& installBin);

    // The uid rule, which needs no I/O: the owner or root.
    bool admitsUser(uid_t uid) const { return uid == owner_ || uid == 0; }

    // The process rule, read from /proc/<pid>: the peer runs a root-owned
    // file in installBin that neither group nor others can write; every
    // file it has mapped executable is root-owned and not group- or
    // other-writable (no preloaded or plugged-in code of a user's); nobody
    // traces it; and it still runs, so that all of this was about it.
    bool admitsProcess(const Peer& peer) const;

    bool admits(const Peer& peer) const { return admitsUser(peer.uid) && admitsProcess(peer); }

    uid_t owner() const { return owner_; }
    const std::string& requirement() const { return requirement_; }

private:
    bool admitsExecutable(pid_t pid) const;
    // Whether `path` names a file directly inside installBin.
    bool inInstallBin(std::string_view path) const;

    uid_t owner_;
    std::string requirement_;
    std::string installBin_;
};

// The parts of the process rule on their own, for tests and benchmarks.
// Every file-backed executable mapping of `pid` is a root-owned regular
// file, not group- or other-writable, still at the path the kernel shows.
bool mappedCodeIsRoots(pid_t pid);
// /proc/<pid>/status says TracerPid 0.
bool untraced(pid_t pid);

}  // namespace quorvane::helper
