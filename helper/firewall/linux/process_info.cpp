/*
 * Answers questions about running processes from /proc: which pids exist, when one started and
 * which file it executes. Nothing is kept between calls, so a pid from runningProcesses may be
 * gone by the time it is looked up, and the lookups then return nullopt. Start times and
 * ticksSinceBoot both count clock ticks since boot, so they compare directly.
 */
#include "helper/firewall/process_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

namespace fs = std::filesystem;

// /proc/<pid>/stat field 22.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
    UniqueFd fd{::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    const std::string_view text{buffer, static_cast<std::size_t>(n)};
    // The name in parentheses may hold spaces and parentheses itself: the
    // fields are counted from the last ')'. It is followed by field 3.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(close + 1);
    // A zombie is a process that has ended; only its parent's wait is left.
    if (rest.size() < 2 || rest[1] == 'Z' || rest[1] == 'X' || rest[1] == 'x') {
        return std::nullopt;
    }
    // The text now starts with the space before field 3, so the first pass lands on field 3 and
    // the twentieth on field 22.
    for (int fieldNumber = 2; fieldNumber < 22; ++fieldNumber) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(space + 1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{} || end == rest.data()) {
        return std::nullopt;
    }
    return value;
}

// CLOCK_BOOTTIME includes time spent suspended, as the kernel's start times do. At 100 ticks a
// second, 12.25 s gives 1200 + 25 = 1225.
std::uint64_t ticksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

std::optional<ProcessExecutable> executableOf(pid_t pid) {
    const auto exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat info {};
    // stat follows the link to the running file itself, so device and inode identify it even after
    // its path was deleted or replaced.
    if (::stat(exe.c_str(), &info) != 0) {
        return std::nullopt;
    }
    std::error_code ec;
    auto target = fs::read_symlink(exe, ec);
    if (ec) {
        return std::nullopt;
    }
    return ProcessExecutable{.device = static_cast<std::uint64_t>(info.st_dev),
                             .inode = static_cast<std::uint64_t>(info.st_ino),
                             .path = std::move(target)};
}

std::vector<pid_t> runningProcesses() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only all-digit names are pids; this passes over entries such as "self" and "meminfo",
        // which stol would reject with an exception.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace quorvane::helper
