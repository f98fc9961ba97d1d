/*
 * Deletes one named directory, contents first and the directory itself last, working from open
 * descriptors rather than full paths. The parent is opened, the entry is examined through it, then
 * opened and compared by device and inode, so what gets emptied is what was checked. The recursive
 * walk carries on past entries it must leave and reports them as false, which becomes a
 * ClientError at the top.
 */
#include "helper/engine/private_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/records/errors.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {
namespace {

constexpr const char* unsafePath =
    "A VPN storage or executable path has unsafe ownership or permissions.";

// The runtime makes no directories of its own; this only bounds a planted tree.
constexpr int maxDepth = 8;

// 022 is write permission for group and others: 0700 and 0755 pass, 0775 and 0757 do not. Being
// readable by others is accepted.
bool rootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// All names are collected before the caller deletes, because readdir makes no promise about
// entries removed during a listing. The copied descriptor shares its read position with `dirFd`,
// so a second listing of the same descriptor would start where this one ended.
std::vector<std::string> entriesOf(int dirFd) {
    // fdopendir takes the descriptor it is given; hand it a copy.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw systemError("dup");
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        throw systemError("fdopendir");
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Empties the directory open as `dirFd`; false when something had to stay.
bool empty(int dirFd, int depth) {
    bool complete = true;
    for (const auto& name : entriesOf(dirFd)) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing counts as removed.
            if (errno != ENOENT) {
                complete = false;
            }
            continue;
        }
        if (st.st_uid != 0) {
            complete = false;  // not root's: not ours to remove
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!rootOnly(st)) {
                complete = false;  // others could add to it while it is walked
                continue;
            }
            UniqueFd sub(
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The name may have been given to another directory between the stat and the open;
            // equal device and inode show that the checked one was opened.
            struct stat opened {};
            const bool same = sub && ::fstat(sub.get(), &opened) == 0 &&
                              opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
            // The order matters: the depth is tested before descending, and the directory is
            // removed only once it is empty. The first call has depth 0, so directories up to
            // eight levels down are emptied; one at the ninth level stays, even if empty, and
            // makes the result false.
            if (!same || depth >= maxDepth || !empty(sub.get(), depth + 1) ||
                ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
                complete = false;
            }
            continue;
        }
        // Files, and links as links: unlinkat never follows.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            complete = false;
        }
    }
    return complete;
}

}  // namespace

void removePrivateDirectory(const std::filesystem::path& parent, const std::string& name) {
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd) {
        if (errno == ENOENT) {
            return;
        }
        throw systemError("open storage");
    }
    struct stat st {};
    if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw systemError("stat tunnel");
    }
    if (!S_ISDIR(st.st_mode) || !rootOnly(st)) {
        throw ClientError(unsafePath);  // a link, a file, or someone else's: left alone
    }
    UniqueFd dirFd(
        ::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!dirFd || ::fstat(dirFd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        throw ClientError(unsafePath);
    }
    if (!empty(dirFd.get(), 0)) {
        throw ClientError(unsafePath);
    }
    // Already gone is the wanted result. An entry added after the walk makes this fail, since only
    // an empty directory can be removed.
    if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw systemError("remove tunnel");
    }
}

}  // namespace quorvane::helper
