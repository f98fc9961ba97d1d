/*
 * Sends one request to the helper over a Unix stream socket and returns its one reply. sendRaw
 * drives the exchange: it checks the socket's directory, connects, checks the peer's uid, then
 * writes the request frame and reads the reply frame. The sockets are non-blocking, so send and
 * recv are tried first and waitFor is entered only when they cannot proceed. Channel failures
 * surface as ChannelError, whose reason selects the user's sentence while the detail keeps the
 * exact cause.
 */
#include "cli/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "core/system/process_identity.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane {

namespace {

using Steady = std::chrono::steady_clock;
using Reason = ChannelError::Reason;

std::string messageFor(Reason reason) {
    switch (reason) {
        case Reason::timedOut:
            return serviceSilentMessage;
        case Reason::refused:
            return serviceRefusedMessage;
        case Reason::unavailable:
        case Reason::untrusted:
            break;
    }
    return serviceUnavailableMessage;
}

// The helper closes a connection it does not admit before reading a byte,
// so the kernel resets ours: the request was never read. A helper that read
// the request and then hung up closes cleanly instead.
bool isReset(int error) {
    return error == ECONNRESET || error == EPIPE;
}

// Reads errno when called, so it must directly follow the failed call, before anything can
// overwrite the value.
std::string systemDetail(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The directory holding the socket decides who could have created it: it
// must be a real directory of the trusted user that nobody else can write.
void checkDirectory(const std::string& socketPath, uid_t trustedUid) {
    const auto directory = std::filesystem::path(socketPath).parent_path();
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link in the directory's place fails the
    // S_ISDIR test below even when it points to a proper directory.
    if (::lstat(directory.c_str(), &info) != 0) {
        throw ChannelError(Reason::unavailable, systemDetail(directory.string()));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw ChannelError(Reason::untrusted, directory.string() + " is not a directory");
    }
    if (info.st_uid != trustedUid) {
        throw ChannelError(Reason::untrusted,
                           directory.string() + " is owned by uid " + std::to_string(info.st_uid));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw ChannelError(Reason::untrusted,
                           directory.string() + " is writable by group or others");
    }
}

void checkPeer(int fd, uid_t trustedUid) {
    const auto peer = socketPeerUser(fd);
    if (!peer) {
        throw ChannelError(Reason::untrusted, systemDetail(socketPeerUserCall));
    }
    if (*peer != trustedUid) {
        throw ChannelError(Reason::untrusted,
                           "the socket is served by uid " + std::to_string(*peer));
    }
}

// A full backlog (EAGAIN) is a helper busy with others, or other users
// flooding it: the connect is tried again, with a growing pause, until the
// request's time-out. Anything else is final at once.
UniqueFd connectTo(const std::string& path, Steady::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL that memcpy copies, hence >=: with Linux's
    // 108-byte array the longest accepted path is 107 bytes.
    if (path.size() >= sizeof address.sun_path) {
        throw ChannelError(Reason::unavailable, "socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto pause = std::chrono::milliseconds{1};
    for (;;) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket.get() < 0) {
            throw ChannelError(Reason::unavailable, systemDetail("socket"));
        }
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            return socket;
        }
        if (errno != EAGAIN && errno != EINTR) {
            throw ChannelError(Reason::unavailable, systemDetail("connect " + path));
        }
        const auto left = deadline - Steady::now();
        if (left <= Steady::duration::zero()) {
            throw ChannelError(Reason::timedOut,
                               "the helper's connection queue stayed full until the time-out");
        }
        // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, as doubling 32 to 64 hits the cap. The sleep
        // is cut to the time left, so a last attempt falls at about the deadline.
        std::this_thread::sleep_for(std::min<Steady::duration>(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
}

// Waits until `fd` is ready for `events` or the deadline passes.
void waitFor(int fd, short events, Steady::time_point deadline) {
    for (;;) {
        // Rounded up, so 0.3 ms left becomes a 1 ms wait instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            throw ChannelError(Reason::timedOut, "no reply before the time-out");
        }
        pollfd entry{fd, events, 0};
        // The cap keeps the value within int. A poll that returns 0 loops back to the deadline
        // check, so a 150 s wait runs as 60, 60 and 30 s.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw ChannelError(Reason::unavailable, systemDetail("poll"));
        }
    }
}

void writeAll(int fd, std::string_view bytes, Steady::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, which isReset maps to refused; without it
        // SIGPIPE would by default end the process. After a short write the loop sends the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            waitFor(fd, POLLOUT, deadline);
        } else if (isReset(errno)) {
            throw ChannelError(Reason::refused, systemDetail("send"));
        } else {
            throw ChannelError(Reason::unavailable, systemDetail("send"));
        }
    }
}

// Stream data may arrive in pieces, so bytes collect at into + done until size is reached. A size
// of zero returns without touching the socket.
void readExactly(int fd, char* into, std::size_t size, Steady::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, into + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw ChannelError(Reason::unavailable, "the helper closed the connection");
        } else if (errno == EAGAIN || errno == EINTR) {
            waitFor(fd, POLLIN, deadline);
        } else if (isReset(errno)) {
            throw ChannelError(Reason::refused, systemDetail("recv"));
        } else {
            throw ChannelError(Reason::unavailable, systemDetail("recv"));
        }
    }
}

std::string readFrame(int fd, Steady::time_point deadline) {
    FrameHeader header{};
    readExactly(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline);
    const std::uint32_t length = decodeFrameHeader(header);
    // The length comes from the peer, so it is bounded before the buffer is allocated. Exactly
    // maxReplyBytes passes, and 0 yields an empty string.
    if (length > maxReplyBytes) {
        throw ChannelError(Reason::unavailable,
                           "reply of " + std::to_string(length) + " bytes refused");
    }
    std::string payload(length, '\0');
    readExactly(fd, payload.data(), payload.size(), deadline);
    return payload;
}

}  // namespace

// The base class gets only the sentence chosen by reason, so unavailable and untrusted read the
// same in what(); reason() tells them apart.
ChannelError::ChannelError(Reason reason, std::string detail)
    : ClientError(messageFor(reason)), reason_(reason), detail_(std::move(detail)) {}

HelperClient::HelperClient(Options options) : options_(std::move(options)) {}

std::chrono::milliseconds HelperClient::timeoutFor(const Command& command) const {
    return command.operation == operations::status ? options_.statusTimeout
                                                   : options_.commandTimeout;
}

std::string HelperClient::sendRaw(const Command& command) const {
    // One budget covers the whole exchange: if a status request with the default 5 s spends 2 s
    // connecting, 3 s remain for writing and reading.
    const auto deadline = Steady::now() + timeoutFor(command);
    checkDirectory(options_.socketPath, options_.trustedUid);
    const UniqueFd socket = connectTo(options_.socketPath, deadline);
    // Must come before writeAll, so that a peer running as another uid receives no byte of the
    // request.
    checkPeer(socket.get(), options_.trustedUid);
    writeAll(socket.get(), encodeFrame(encode(command)), deadline);
    return readFrame(socket.get(), deadline);
}

Reply HelperClient::send(const Command& command) const {
    return decode<Reply>(sendRaw(command));
}

}  // namespace quorvane
