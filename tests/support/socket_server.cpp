/*
 * Runs a Unix-socket server inside the test process. The constructor binds and listens before it
 * starts the accepting thread, so a client can connect as soon as it returns. Each accepted
 * descriptor goes to serve_, on the accepting thread or on a worker, and is closed when serve_
 * returns. The destructor ends the loop and waits for the threads, so a serve function that never
 * returns would block it.
 */
#include "tests/support/socket_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/records/frame.hpp"

namespace quorvane::testing {

SocketDirectory::SocketDirectory(mode_t mode) {
    char pattern[] = "/tmp/qrv-socket-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mkdtemp creates the directory with mode 0700; the chmod then sets the requested mode,
    // unaffected by the umask.
    dir_ = pattern;
    ::chmod(dir_.c_str(), mode);
    path_ = dir_ + "/helper.sock";
}

SocketDirectory::~SocketDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

int bindUnixSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the terminating null that strcpy writes: with the 108 bytes of
    // sun_path on Linux, the longest path is 107.
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot make a socket for " + path);
    }
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + path);
    }
    return fd;
}

std::optional<std::string> readFrame(int fd) {
    FrameHeader header{};
    if (::recv(fd, header.data(), header.size(), MSG_WAITALL) != 4) {
        return std::nullopt;
    }
    std::string payload(decodeFrameHeader(header), '\0');
    ::recv(fd, payload.data(), payload.size(), MSG_WAITALL);
    return payload;
}

SocketServer::SocketServer(Serve serve, bool concurrent, mode_t dirMode)
    : directory_(dirMode), serve_(std::move(serve)), concurrent_(concurrent) {
    listener_ = bindUnixSocket(path());
    if (::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("fake helper cannot listen");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SocketServer::~SocketServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes accept4 fail, which ends acceptLoop. The acceptor is joined first
    // because it adds to workers_; after that the vector no longer changes and can be walked
    // without the lock.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listener_);
}

void SocketServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // fd is captured by value, since a worker may still run when the loop has gone on to the
        // next connection.
        const auto serveOne = [this, fd] {
            serve_(fd);
            ::close(fd);
        };
        if (concurrent_) {
            std::lock_guard lock(mutex_);
            workers_.emplace_back(serveOne);
        } else {
            serveOne();
        }
    }
}

}  // namespace quorvane::testing
