#include "helper/daemon/peer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/records/product.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quorvane::helper {
namespace {

// The pid a pidfd stands for, from its fdinfo; -1 once the process is gone.
// Read with plain calls: it runs for every connection.
pid_t pidOf(int pidfd) {
    const auto path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::array<char, 512> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) {
        return -1;
    }
    const std::string_view info{text.data(), static_cast<std::size_t>(n)};
    const auto at = info.find("\nPid:");
    if (at == std::string_view::npos) {
        return -1;
    }
    const long pid = std::strtol(text.data() + at + 5, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

bool stillRunning(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool safeExecutable(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

}  // namespace

std::optional<Peer> readPeer(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    Peer peer{.uid = credentials.uid, .pid = credentials.pid, .pidfd = -1};
    int pidfd = -1;
    size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        peer.pidfd = pidfd;
        peer.pid = pidOf(pidfd);
    }
    return peer;
}

void releasePeer(Peer& peer) {
    if (peer.pidfd >= 0) {
        ::close(peer.pidfd);
        peer.pidfd = -1;
    }
}

std::string peerRequirement(std::string_view team) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += Product::appID;
    text += '"';
    return text;
}

PeerPolicy::PeerPolicy(uid_t owner, std::string team, std::filesystem::path installBin)
    : owner_{owner},
      requirement_{peerRequirement(team)},
      installBin_{std::filesystem::weakly_canonical(installBin)} {}

bool PeerPolicy::admitsExecutable(const Peer& peer) const {
    if (peer.pid <= 0) {
        return false;
    }
    const auto proc = "/proc/" + std::to_string(peer.pid) + "/exe";
    std::error_code error;
    const auto path = std::filesystem::read_symlink(proc, error);
    if (error || path.parent_path() != installBin_) {
        return false;
    }
    // The file the process runs must be the file at that path now, and the
    // path must still be safe: a replaced or loosened file is refused.
    struct stat running {};
    struct stat named {};
    const int exe = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        return false;
    }
    const bool same = ::fstat(exe, &running) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    ::close(exe);
    if (!same || !safeExecutable(named)) {
        return false;
    }
    // Everything above read /proc/<pid>: it was about the peer only if the
    // peer still runs, so that its pid cannot have been reused meanwhile.
    return peer.pidfd < 0 || stillRunning(peer.pidfd);
}

}  // namespace quorvane::helper
