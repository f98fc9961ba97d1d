/*
 * Each poll reopens the file by its path, reads on from a saved byte offset to the current end and
 * cuts the bytes into lines. The offset and the partial line last between polls, so a line split
 * over two reads comes out whole.
 */
#include "helper/engine/log_follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

// A limit of 0 would leave take no room and loop it forever, so it becomes 1.
LogFollower::LogFollower(std::filesystem::path path, std::size_t lineLimit)
    : path_(std::move(path)), lineLimit_(lineLimit == 0 ? 1 : lineLimit) {}

// With limit 4, "abcdef\n" gives "abcd" and "ef"; "abcd\n" gives just "abcd", unless its line feed
// comes in a later read, which adds an empty line.
void LogFollower::take(std::string_view bytes, const LineHandler& line) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::size_t room = lineLimit_ - partial_.size();
        if (end != std::string_view::npos && end <= room) {
            partial_.append(bytes.substr(0, end));
            bytes.remove_prefix(end + 1);
            line(partial_);
            partial_.clear();
            continue;
        }
        const std::size_t piece = std::min(room, bytes.size());
        partial_.append(bytes.substr(0, piece));
        bytes.remove_prefix(piece);
        if (partial_.size() == lineLimit_) {
            line(partial_);
            partial_.clear();
        }
    }
}

void LogFollower::poll(const LineHandler& line) {
    // O_NONBLOCK: a FIFO planted under the name cannot hang the open.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    if (static_cast<std::uint64_t>(st.st_size) < offset_) {
        offset_ = 0;  // truncated: what was there is gone, a half line with it
        partial_.clear();
    }
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n =
            ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a failed read: offset_ stays, so the next poll resumes here.
        if (n <= 0) {
            return;
        }
        offset_ += static_cast<std::uint64_t>(n);
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), line);
    }
}

void LogFollower::finish(const LineHandler& line) {
    poll(line);
    if (!partial_.empty()) {
        line(partial_);
        partial_.clear();
    }
}

}  // namespace quorvane::helper
