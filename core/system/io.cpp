#include "core/system/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvane {
namespace {

// What a buffer starts at when the descriptor tells no size.
constexpr std::size_t firstChunk = 16 * 1024;

}  // namespace

std::optional<std::string> readAll(int fd, std::size_t limit) {
    // A regular file's size makes the first read the only one that returns
    // bytes; the one byte more is how a file that grew since is noticed.
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    const std::size_t expected = sized ? static_cast<std::size_t>(st.st_size) : firstChunk;
    std::string data(std::min(expected, limit) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (used > limit) {
                errno = EFBIG;
                return std::nullopt;
            }
            data.resize(std::min(data.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            data.resize(used);
            return data;
        }
        used += static_cast<std::size_t>(n);
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quorvane
