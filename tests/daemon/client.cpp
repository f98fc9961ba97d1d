/*
 * Talks to the helper over a Unix stream socket with blocking calls. request frames a payload and
 * hands it to exchange, which opens a connection of its own for one round trip and closes it. The
 * receive timeout set in connectTo bounds each wait, so a silent helper gives nullopt instead of a
 * hanging test. A descriptor from connectTo is the caller's to close.
 */
#include "tests/daemon/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/records/frame.hpp"

namespace quorvane::testing {

int connectTo(const std::filesystem::path& socket, int timeoutMs) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed address supplies the
    // terminator.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // 1500 ms becomes 1 s and 500000 µs.
    timeval timeout{.tv_sec = timeoutMs / 1000, .tv_usec = (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop; with MSG_NOSIGNAL a closed peer is an
        // error here and not a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the connection; a timeout arrives as a negative result.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> readFrame(int fd) {
    FrameHeader header{};
    if (!readExactly(fd, reinterpret_cast<char*>(header.data()), header.size())) {
        return std::nullopt;
    }
    std::string payload(decodeFrameHeader(header), '\0');
    if (!readExactly(fd, payload.data(), payload.size())) {
        return std::nullopt;
    }
    return payload;
}

bool atEnd(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    // A reset counts as an end; a timeout or a byte received, which is then lost, does not.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<std::string> exchange(const std::filesystem::path& socket, std::string_view bytes) {
    const int fd = connectTo(socket);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> reply;
    if (sendAll(fd, bytes)) {
        reply = readFrame(fd);
    }
    ::close(fd);
    return reply;
}

std::optional<std::string> request(const std::filesystem::path& socket, std::string_view payload) {
    return exchange(socket, encodeFrame(payload));
}

}  // namespace quorvane::testing
