#include "helper/daemon/peer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/system/unique_fd.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quorvane::helper {
namespace {

bool stillRunning(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool safeFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

// "/proc/<pid>/<entry>" without touching the heap: this runs for every
// connection.
struct ProcPath {
    ProcPath(pid_t pid, std::string_view entry) {
        constexpr std::string_view prefix = "/proc/";
        char* at = text.data();
        at = std::copy(prefix.begin(), prefix.end(), at);
        at = std::to_chars(at, text.data() + 16, pid).ptr;
        *at++ = '/';
        at = std::copy(entry.begin(), entry.end(), at);
        *at = '\0';
    }
    const char* c_str() const { return text.data(); }
    std::array<char, 40> text{};
};

// Calls `line` with each line of a /proc file, read through a fixed
// buffer; stops early when `line` returns false. False when the file could
// not be read whole or a line did not fit or was refused.
template <class Line>
bool eachLine(const ProcPath& path, Line line) {
    const UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        return false;
    }
    std::array<char, 8192> buffer;
    std::size_t held = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        held += static_cast<std::size_t>(n);
        std::string_view rest{buffer.data(), held};
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            if (!line(rest.substr(0, end))) {
                return false;
            }
            rest.remove_prefix(end + 1);
        }
        if (n == 0) {
            return rest.empty() || line(rest);
        }
        if (rest.size() == buffer.size()) {
            return false;  // a line longer than any the kernel writes here
        }
        std::memmove(buffer.data(), rest.data(), rest.size());
        held = rest.size();
    }
}

// The next space-separated field of `line`, taken off its front.
std::string_view field(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    const auto taken = line.substr(0, end);
    line.remove_prefix(end);
    return taken;
}

template <class Number>
bool parse(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode
// path".
struct MappedFile {
    dev_t device = 0;
    ino_t inode = 0;
};

struct Mapping {
    std::uintptr_t start = 0;
    std::string_view perms;
    MappedFile file;
    std::string_view path;  // empty for an anonymous mapping
};

std::optional<Mapping> parseMapping(std::string_view line) {
    Mapping mapping;
    const auto range = field(line);
    mapping.perms = field(line);
    field(line);  // the offset
    const auto device = field(line);
    const auto inodeText = field(line);
    mapping.path = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    const auto dash = range.find('-');
    const auto colon = device.find(':');
    unsigned long long inode = 0;
    unsigned major = 0;
    unsigned minor = 0;
    if (dash == std::string_view::npos || !parse(range.substr(0, dash), mapping.start, 16) ||
        !parse(inodeText, inode) || colon == std::string_view::npos ||
        !parse(device.substr(0, colon), major, 16) || !parse(device.substr(colon + 1), minor, 16)) {
        return std::nullopt;
    }
    mapping.file = {::makedev(major, minor), static_cast<ino_t>(inode)};
    return mapping;
}

// What the helper's own /proc/self/maps says of its mapping at `address`.
std::optional<MappedFile> ownMapping(const void* address) {
    std::optional<MappedFile> found;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    eachLine(ProcPath{::getpid(), "maps"}, [&](std::string_view line) {
        const auto mapping = parseMapping(line);
        if (mapping && mapping->start == start) {
            found = mapping->file;
            return false;  // found: read no further
        }
        return true;
    });
    return found;
}

// On an overlay whose layers lie on different filesystems and that has no
// xino (a live system's root), lstat() names a file by a device the overlay
// gives each layer, while /proc/<pid>/maps names a mapping of the same file
// by another: the two never agree. There the file at `path` (`named` by
// lstat) is the one mapped when a mapping of it made by the helper itself,
// one page read-only, shows the same device and inode in the helper's own
// maps: both are the overlay's account of the same file.
bool overlayFileIsMapped(const char* path, const struct stat& named, const MappedFile& mapped) {
    const UniqueFd fd{::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened {};
    struct statfs system {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || ::fstatfs(fd.get(), &system) != 0 ||
        static_cast<unsigned long>(system.f_type) != OVERLAYFS_SUPER_MAGIC) {
        return false;
    }
    void* const at = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) {
        return false;
    }
    const auto own = ownMapping(at);
    ::munmap(at, 1);
    return own && own->device == mapped.device && own->inode == mapped.inode;
}

// Only executable mappings of a file count; `last` skips the other segments
// of the file just checked.
bool mappingIsSafe(std::string_view line, MappedFile& last) {
    const auto mapping = parseMapping(line);
    if (!mapping) {
        return false;
    }
    if (mapping->perms.size() < 3 || mapping->perms[2] != 'x') {
        return true;
    }
    const auto& file = mapping->file;
    const auto path = mapping->path;
    if (file.inode == 0 || !path.starts_with('/')) {
        return true;  // anonymous code (a JIT) or the kernel's own, as [vdso]
    }
    if (file.device == last.device && file.inode == last.inode) {
        return true;
    }
    // The path as the kernel shows it must name that very file now: a
    // deleted file (" (deleted)", a memfd among them), one moved away, or a
    // link put in its place is refused, so the file checked is the one mapped.
    std::array<char, PATH_MAX + 1> name{};
    if (path.size() >= name.size()) {
        return false;
    }
    std::copy(path.begin(), path.end(), name.begin());
    struct stat info {};
    if (::lstat(name.data(), &info) != 0 || !safeFile(info)) {
        return false;
    }
    if ((info.st_ino != file.inode || info.st_dev != file.device) &&
        !overlayFileIsMapped(name.data(), info, file)) {
        return false;
    }
    last = file;
    return true;
}

}  // namespace

bool mappedCodeIsRoots(pid_t pid) {
    MappedFile last;
    return eachLine(ProcPath{pid, "maps"},
                    [&last](std::string_view line) { return mappingIsSafe(line, last); });
}

bool untraced(pid_t pid) {
    constexpr std::string_view key = "TracerPid:";
    bool seen = false;
    bool zero = false;
    eachLine(ProcPath{pid, "status"}, [&](std::string_view line) {
        if (!line.starts_with(key)) {
            return true;
        }
        line.remove_prefix(key.size());
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        seen = true;
        zero = line == "0";
        return false;  // found: read no further
    });
    return seen && zero;
}

std::optional<Peer> readCredentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return Peer{.uid = credentials.uid, .pid = credentials.pid, .pidfd = -1};
}

std::optional<int> readPidfd(int socket) {
    // SO_PEERPIDFD reads the same record of the peer process that the kernel
    // took at connect time, so the pidfd stands for the SO_PEERCRED pid; the
    // kernel makes it close-on-exec itself.
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        return pidfd;
    }
    if (errno == ENOPROTOOPT) {
        return -1;
    }
    return std::nullopt;  // the process has gone
}

bool passWriterCredentials(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// SCM_CREDENTIALS says who wrote the bytes of one recvmsg: the kernel never
// joins the bytes of two writers in one call.
ssize_t receiveNoting(int socket, char* data, std::size_t size, pid_t peer, bool& byPeer) {
    iovec part{data, size};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))>
        control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        return n;
    }
    bool fromPeer = (message.msg_flags & MSG_CTRUNC) == 0;
    bool credited = false;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred writer{};
            std::memcpy(&writer, CMSG_DATA(item), sizeof writer);
            credited = writer.pid == peer;
        } else if (item->cmsg_type == SCM_RIGHTS) {
            // Nobody sends the helper descriptors; those that come are
            // closed, and so is the connection.
            const auto bytes = item->cmsg_len - CMSG_LEN(0);
            for (std::size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(item) + i, sizeof passed);
                ::close(passed);
            }
            fromPeer = false;
        }
    }
    byPeer = fromPeer && credited;
    return n;
}

std::optional<Peer> readPeer(int socket) {
    auto peer = readCredentials(socket);
    if (!peer) {
        return std::nullopt;
    }
    const auto pidfd = readPidfd(socket);
    if (!pidfd) {
        return std::nullopt;
    }
    peer->pidfd = *pidfd;
    return peer;
}

bool PeerPolicy::admitsExecutable(pid_t pid) const {
    const ProcPath proc{pid, "exe"};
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
    return ::stat(proc.c_str(), &running) == 0 && ::lstat(link.data(), &named) == 0 &&
           running.st_dev == named.st_dev && running.st_ino == named.st_ino && safeFile(named);
}

bool PeerPolicy::admitsProcess(const Peer& peer) const {
    if (peer.pid <= 0 || !admitsExecutable(peer.pid) || !mappedCodeIsRoots(peer.pid) ||
        !untraced(peer.pid)) {
        return false;
    }
    // Everything above read /proc/<pid>: it was about the peer only if the
    // peer still runs, so that its pid cannot have been reused meanwhile.
    return peer.pidfd < 0 || stillRunning(peer.pidfd);
}

}  // namespace quorvane::helper
