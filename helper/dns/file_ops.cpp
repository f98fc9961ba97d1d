/*
 * Reads, replaces, overwrites and removes single files, raising DNSBackendError when the work
 * cannot be done. Both replacements build the new file or link under a temporary name and hand it
 * to renameOver, which swaps it in and syncs the directory, so a reader opens either the old
 * content or the new. EBUSY is the one rename failure that comes back as false, which lets a
 * caller turn to overwriteFile. errno carries the reason between steps until fail reads it.
 */
#include "helper/dns/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/dns/dns_backend.hpp"

namespace quorvane::helper::fileops {
namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path) {
    throw DNSBackendError{std::string{what} + " " + path.string() + ": " + std::strerror(errno)};
}

// Keeping the parent directory keeps the later rename within one file system; across two it would
// fail with EXDEV. With draws 12 and 345, /etc/resolv.conf gives /etc/.resolv.conf.quorvane-12345.
std::filesystem::path temporarySibling(const std::filesystem::path& path) {
    std::random_device random;
    const auto tag = std::to_string(random()) + std::to_string(random());
    return path.parent_path() / ("." + path.filename().string() + ".quorvane-" + tag);
}

void syncDirectory(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    // A bare name such as dns.json has an empty parent path, which open would refuse.
    if (dir.empty()) {
        dir = ".";
    }
    const UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Best effort: the rename or removal has already happened, so a failed open or sync raises
    // nothing.
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}

// Renames `from` over `to`; false on EBUSY, after removing `from`.
bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        syncDirectory(to);
        return true;
    }
    const int error = errno;
    ::unlink(from.c_str());
    // unlink may have changed errno; the rename's own error is put back for fail, here and in
    // replaceWithSymlink.
    errno = error;
    if (error == EBUSY) {
        return false;
    }
    fail("cannot rename over", to);
}

}  // namespace

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // rejects it.
    const UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail("cannot open", path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail("cannot inspect", path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw DNSBackendError{path.string() + " is not a regular file"};
    }
    auto bytes = readAll(fd.get(), limit);
    if (!bytes) {
        if (errno == EFBIG) {
            throw DNSBackendError{path.string() + " is too large"};
        }
        fail("cannot read", path);
    }
    return bytes;
}

bool replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto temporary = temporarySibling(path);
    {
        // O_EXCL refuses a name that already exists, so the unlink in the catch below only
        // concerns a file created here.
        const UniqueFd fd{
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (fd.get() < 0) {
            fail("cannot create", temporary);
        }
        try {
            // The umask must not narrow the mode: resolv.conf is read by
            // every user.
            if (::fchmod(fd.get(), mode) != 0) {
                fail("cannot set the mode of", temporary);
            }
            if (!writeAll(fd.get(), bytes)) {
                fail("cannot write", temporary);
            }
            // The data must reach the disk before the rename, or a power cut could leave the final
            // name on an empty file.
            if (::fsync(fd.get()) != 0) {
                fail("cannot flush", temporary);
            }
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    return renameOver(temporary, path);
}

void overwriteFile(const std::filesystem::path& path, std::string_view bytes) {
    // Without O_CREAT a missing file is an error. The inode stays the same, which is why this
    // works on a mount point that rename refuses.
    const UniqueFd fd{::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0) {
        fail("cannot open", path);
    }
    if (!writeAll(fd.get(), bytes)) {
        fail("cannot write", path);
    }
    if (::fsync(fd.get()) != 0) {
        fail("cannot flush", path);
    }
}

void replaceWithSymlink(const std::filesystem::path& path, const std::string& target) {
    const auto temporary = temporarySibling(path);
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        fail("cannot create", temporary);
    }
    if (!renameOver(temporary, path)) {
        fail("cannot rename over", path);
    }
}

void removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove", path);
    }
    syncDirectory(path);
}

}  // namespace quorvane::helper::fileops
