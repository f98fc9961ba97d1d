// The three checks through which the helper trusts a file: validate (who may
// have changed this path), rootData (a bounded read of a root-owned file) and
// copyExecutable (a digest-checked copy into root-only storage).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/records/errors.hpp"
#include "helper/store/atomic_file.hpp"
#include "helper/store/secure_store.hpp"
#include "helper/store/unique_fd.hpp"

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

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

// Reads at most `limit` + 1 bytes, so a file that grew after its size was
// checked is noticed without reading all of it.
std::string readBounded(int fd, std::size_t expected, std::size_t limit) {
    std::string data(std::min(expected, limit) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() > limit) {
                break;
            }
            data.resize(std::min(data.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

// The destination's directory: checked when it exists, created 0700 (not its
// parents) when it does not.
void prepareDirectory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(dir.c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
        }
        ::chmod(dir.c_str(), 0700);  // the umask may have narrowed it; never widened
        return;
    }
    SecureStore::validate(dir, 0, true);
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
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is refused
    // below as not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw ClientError(cannotOpen);
    }
    struct stat st {};
    const bool safe = ::fstat(fd.get(), &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode) &&
                      !writableByOthers(st.st_mode) && st.st_size >= 0 &&
                      static_cast<std::uintmax_t>(st.st_size) <= limit;
    if (!safe) {
        throw ClientError(unsafeFile);
    }
    std::string data = readBounded(fd.get(), static_cast<std::size_t>(st.st_size), limit);
    if (data.size() > limit) {
        throw ClientError(tooLarge);
    }
    return data;
}

void SecureStore::copyExecutable(const std::filesystem::path& source,
                                 const std::filesystem::path& destination,
                                 std::string_view expectedSHA256) {
    // The digest is taken of the very bytes that are written, never of a
    // second read of the source.
    const std::string bytes = rootData(source, executableLimit);
    if (sha256Hex(bytes) != expectedSHA256) {
        throw ClientError(integrity);
    }
    const std::filesystem::path dir = destination.parent_path();
    prepareDirectory(dir);
    try {
        writeAtomically(dir, destination.filename().string(), "executable.", bytes, 0500);
    } catch (const AtomicWriteError&) {
        throw ClientError(cannotPrepare);
    }
}

}  // namespace quorvane::helper
