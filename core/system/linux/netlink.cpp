/*
 * Opens a non-blocking route netlink socket joined to multicast groups, and drains the datagrams
 * queued on it through callbacks.
 */
#include "core/system/linux/netlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

int openRouteNetlink(std::uint32_t groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the bind error is kept for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void drainNetlink(int fd, std::span<char> buffer, const std::function<void(std::size_t)>& received,
                  const std::function<void()>& lost) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An overrun does not end the drain: the loss is reported and reading goes on.
        if (n < 0 && errno == ENOBUFS) {
            lost();
            continue;
        }
        if (n <= 0) {
            return;
        }
        // The next recv reuses the buffer, so the callback must finish with these bytes before it
        // returns.
        received(static_cast<std::size_t>(n));
    }
}

}  // namespace quorvane
