// The three checks through which the helper trusts a file: validate (who may
// have changed this path), rootData (a bounded read of a root-owned file) and
// copyExecutable (a digest-checked copy into root-only storage).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/records/errors.hpp"
#include "core/records/uuid.hpp"
#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/store/secure_store.hpp"

namespace quorvane::helper {
namespace {

constexpr const char* unsafePath =
    "A VPN storage or executable path has unsafe ownership or permissions.";
constexpr const char* cannotOpen = "A protected VPN file could not be opened.";
constexpr const char* unsafeFile = "A protected VPN file has unsafe ownership or permissions.";
constexpr const char* tooLarge = "A protected VPN file is too large.";
constexpr const char* integrity =
    "The installed VPN executable failed its integrity check. Reinstall the app.";
constexpr const char* cannotPrepare = "Could not prepare the protected VPN executable.";

bool writableByOthers(mode_t mode) {
    return (mode & 022) != 0;
}

std::string hexOf(const unsigned char* digest, unsigned int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

// Executables are copied and hashed through one buffer of this size, so a
// 32 MiB file costs the helper 64 KiB of memory, not 32 MiB.
constexpr std::size_t chunkBytes = 64 * 1024;

// read() that retries on EINTR and passes any other error on unchanged.
std::size_t readSome(int fd, char* into, std::size_t size, off_t* at = nullptr) {
    for (;;) {
        const ssize_t n = at != nullptr ? ::pread(fd, into, size, *at) : ::read(fd, into, size);
        if (n >= 0) {
            if (at != nullptr) {
                *at += n;
            }
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
    }
}

// The SHA-256 of everything in `fd` from its start, in lower-case hex.
std::string sha256Of(int fd, char* buffer) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free};
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    off_t at = 0;
    while (const std::size_t n = readSome(fd, buffer, chunkBytes, &at)) {
        if (EVP_DigestUpdate(context.get(), buffer, n) != 1) {
            throw std::runtime_error("SHA-256 is unavailable");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    return hexOf(digest.data(), length);
}

// What says a file is still the one seen before: a rewrite moves the
// modification time, any change of owner, mode or content the change time,
// and a replacement the inode.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& st) {
    const auto nanoseconds = [](const timespec& t) {
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    };
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// A copy verified in this process: the source it came from, the copy as it
// was written, and the digest it matched. While all three still hold, the
// copy is the verified one and needs no second digest.
struct VerifiedCopy {
    FileKey source;
    FileKey copy;
    std::string digest;
};

class VerifiedCopies {
public:
    bool stillHolds(const std::string& destination, const FileKey& source,
                    std::string_view digest) {
        const std::lock_guard lock{mutex_};
        const auto found = copies_.find(destination);
        if (found == copies_.end() || found->second.source != source ||
            found->second.digest != digest) {
            return false;
        }
        struct stat st {};
        return ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
               (st.st_mode & 07777) == 0500 && keyOf(st) == found->second.copy;
    }
    void remember(const std::string& destination, VerifiedCopy copy) {
        const std::lock_guard lock{mutex_};
        copies_.insert_or_assign(destination, std::move(copy));
    }
    void forget(const std::string& destination) {
        const std::lock_guard lock{mutex_};
        copies_.erase(destination);
    }

private:
    std::mutex mutex_;
    std::map<std::string, VerifiedCopy> copies_;
};

VerifiedCopies& verifiedCopies() {
    static VerifiedCopies copies;
    return copies;
}

// Removes a temporary unless it was renamed into place.
class Temporary {
public:
    Temporary(int directory, std::string name) : directory_{directory}, name_{std::move(name)} {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (armed_) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    const std::string& name() const { return name_; }
    void keep() { armed_ = false; }

private:
    int directory_;
    std::string name_;
    bool armed_ = true;
};

// The destination's directory: checked when it exists, created 0700 (not its
// parents) when it does not.
// Whether it was created.
bool prepareDirectory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(dir.c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
        }
        ::chmod(dir.c_str(), 0700);  // the umask may have narrowed it; never widened
        return true;
    }
    SecureStore::validate(dir, 0, true);
    return false;
}

// Opens a root-owned regular file of at most `limit` bytes that nobody else
// may write, checked on the open descriptor; `st` gets its status.
UniqueFd openRootFile(const std::filesystem::path& path, std::size_t limit, struct stat& st) {
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is refused
    // below as not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw ClientError(cannotOpen);
    }
    const bool safe = ::fstat(fd.get(), &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode) &&
                      !writableByOthers(st.st_mode) && st.st_size >= 0;
    if (!safe) {
        throw ClientError(unsafeFile);
    }
    // Said as what it is: an installed program carrying its debug
    // information is refused here, and that is no question of ownership.
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        throw ClientError(tooLarge);
    }
    return fd;
}

}  // namespace

void SecureStore::validate(const std::filesystem::path& path, std::uint32_t owner, bool directory) {
    struct stat st {};
    const bool safe = ::lstat(path.c_str(), &st) == 0 && st.st_uid == owner &&
                      !S_ISLNK(st.st_mode) && !writableByOthers(st.st_mode) &&
                      (!directory || S_ISDIR(st.st_mode));
    if (!safe) {
        throw ClientError(unsafePath);
    }
}

std::string SecureStore::rootData(const std::filesystem::path& path, std::size_t limit) {
    struct stat st {};
    const UniqueFd fd = openRootFile(path, limit, st);
    // The size was checked on the descriptor, but the file may grow before
    // it is read.
    auto data = readAll(fd.get(), limit);
    if (!data && errno == EFBIG) {
        throw ClientError(tooLarge);
    }
    if (!data) {
        throw std::system_error(errno, std::generic_category(), "read");
    }
    return std::move(*data);
}

void SecureStore::copyExecutable(const std::filesystem::path& source,
                                 const std::filesystem::path& destination,
                                 std::string_view expectedSHA256) {
    struct stat st {};
    const UniqueFd from = openRootFile(source, executableLimit, st);
    const std::filesystem::path dir = destination.parent_path();
    const bool created = prepareDirectory(dir);
    auto& copies = verifiedCopies();
    if (copies.stillHolds(destination.native(), keyOf(st), expectedSHA256)) {
        return;  // the source is as it was, and so is the copy verified from it
    }
    copies.forget(destination.native());

    const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        throw ClientError(cannotPrepare);
    }
    // The copy is made in root-only storage first and its digest taken from
    // the copy, never from the source again: what is verified is what runs.
    Temporary temporary{directory.get(), "executable." + makeUUID()};
    const UniqueFd to(::openat(directory.get(), temporary.name().c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (!to || ::fchmod(to.get(), 0500) != 0) {
        throw ClientError(cannotPrepare);
    }
    const auto buffer = std::make_unique<char[]>(chunkBytes);
    std::size_t copied = 0;
    while (const std::size_t n = readSome(from.get(), buffer.get(), chunkBytes)) {
        copied += n;
        if (copied > executableLimit) {
            throw ClientError(tooLarge);
        }
        if (!writeAll(to.get(), {buffer.get(), n})) {
            throw ClientError(cannotPrepare);
        }
    }
    if (::fsync(to.get()) != 0) {
        throw ClientError(cannotPrepare);
    }
    if (sha256Of(to.get(), buffer.get()) != expectedSHA256) {
        if (created) {
            ::unlinkat(directory.get(), temporary.name().c_str(), 0);
            ::rmdir(dir.c_str());
        }
        throw ClientError(integrity);
    }
    if (::renameat(directory.get(), temporary.name().c_str(), directory.get(),
                   destination.filename().c_str()) != 0) {
        throw ClientError(cannotPrepare);
    }
    temporary.keep();
    ::fsync(directory.get());

    struct stat sourceNow {};
    struct stat copy {};
    if (::fstat(from.get(), &sourceNow) == 0 && keyOf(sourceNow) == keyOf(st) &&
        ::fstat(to.get(), &copy) == 0) {
        copies.remember(destination.native(),
                        {keyOf(st), keyOf(copy), std::string(expectedSHA256)});
    }
}

}  // namespace quorvane::helper
