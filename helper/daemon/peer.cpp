#include "helper/daemon/peer.hpp"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <string>
#include <string_view>

#include "core/records/product.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quorvane::helper {
namespace {

bool stillRunning(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool safeExecutable(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

// "/proc/<pid>/exe" without touching the heap: this runs for every
// connection.
struct ProcExe {
    explicit ProcExe(pid_t pid) {
        constexpr std::string_view prefix = "/proc/";
        constexpr std::string_view suffix = "/exe";
        char* at = text.data();
        at = std::copy(prefix.begin(), prefix.end(), at);
        at = std::to_chars(at, text.data() + text.size() - suffix.size() - 1, pid).ptr;
        at = std::copy(suffix.begin(), suffix.end(), at);
        *at = '\0';
    }
    const char* c_str() const { return text.data(); }
    std::array<char, 32> text{};
};

}  // namespace

std::optional<Peer> readPeer(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    Peer peer{.uid = credentials.uid, .pid = credentials.pid, .pidfd = -1};
    // Both options read the same record of the peer process that the kernel
    // took at connect time, so the pidfd stands for `credentials.pid`; the
    // kernel makes it close-on-exec itself.
    int pidfd = -1;
    size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        peer.pidfd = pidfd;
    }
    return peer;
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
      installBin_{std::filesystem::weakly_canonical(installBin).native()} {
    while (installBin_.size() > 1 && installBin_.back() == '/') {
        installBin_.pop_back();
    }
}

bool PeerPolicy::inInstallBin(std::string_view path) const {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
        return false;
    }
    const auto folder = slash == 0 ? std::string_view{"/"} : path.substr(0, slash);
    return folder == installBin_;
}

bool PeerPolicy::admitsExecutable(const Peer& peer) const {
    if (peer.pid <= 0) {
        return false;
    }
    const ProcExe proc{peer.pid};
    std::array<char, PATH_MAX + 1> link{};
    const ssize_t length = ::readlink(proc.c_str(), link.data(), link.size() - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size() - 1) {
        return false;
    }
    const std::string_view path{link.data(), static_cast<std::size_t>(length)};
    if (!inInstallBin(path)) {
        return false;
    }
    // The file the process runs (stat follows the exe link to it) must be
    // the file at that path now, and the path must still be safe: a replaced
    // or loosened file is refused.
    struct stat running {};
    struct stat named {};
    if (::stat(proc.c_str(), &running) != 0 || ::lstat(link.data(), &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino ||
        !safeExecutable(named)) {
        return false;
    }
    // Everything above read /proc/<pid>: it was about the peer only if the
    // peer still runs, so that its pid cannot have been reused meanwhile.
    return peer.pidfd < 0 || stillRunning(peer.pidfd);
}

}  // namespace quorvane::helper
