#include "helper/engine/process_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

int openExitWatch(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int openDirectoryWatch(const std::filesystem::path& dir) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> takeDirectoryChanges(int fd) {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return names;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) {
                names.emplace_back(event->name);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The runtime's pass that sends its exit notice never sleeps: once it
// logged the notice and sleeps in its wait again, the notice is on the
// wire. A task preempted inside a wait that would not have slept is
// running ("R"), so the state is read besides the call.
bool sleepsInItsWait(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    UniqueFd stat(::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd call(::open((proc + "/syscall").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat || !call) {
        return false;
    }
    const auto state = readAll(stat.get(), 4096);
    const auto number = readAll(call.get(), 4096);
    if (!state || !number) {
        return false;
    }
    // "pid (comm) S ...": the name may hold anything but its last ')'.
    const auto close = state->rfind(')');
    if (close == std::string::npos || close + 2 >= state->size() || (*state)[close + 2] != 'S') {
        return false;
    }
    // The call's number, or "running".
    const std::string_view text = std::string_view(*number).substr(0, number->find(' '));
    long called = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), called);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    static constexpr std::array waits{
#ifdef SYS_epoll_wait
        static_cast<long>(SYS_epoll_wait),
#endif
#ifdef SYS_poll
        static_cast<long>(SYS_poll),
#endif
#ifdef SYS_select
        static_cast<long>(SYS_select),
#endif
        static_cast<long>(SYS_epoll_pwait), static_cast<long>(SYS_ppoll),
        static_cast<long>(SYS_pselect6),
    };
    return std::find(waits.begin(), waits.end(), called) != waits.end();
}

}  // namespace quorvane::helper
