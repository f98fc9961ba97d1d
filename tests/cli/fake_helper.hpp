#pragma once

// A stand-in for the helper at the protocol boundary: a real Unix socket in
// a fresh root-owned 0755 directory, one framed request and reply per
// connection, every decoded Command recorded, answers from a script.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::testing {

class FakeHelper {
public:
    // Returns the reply bytes (unframed) for one request.
    using Script = std::function<std::string(const Command&)>;

    explicit FakeHelper(Script script) : script_(std::move(script)) {
        char pattern[] = "/tmp/qrv-cli-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ::chmod(dir_.c_str(), 0755);
        path_ = dir_ + "/helper.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("fake helper cannot listen");
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeHelper() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& worker : workers_) {
            worker.join();
        }
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }

    const std::string& socketPath() const { return path_; }

    std::vector<Command> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const auto& command : requests()) {
            names.push_back(command.operation);
        }
        return names;
    }

    // Blocks until `count` requests with `operation` have arrived (or 30 s
    // passed, far longer than any run needs even on a loaded machine).
    bool waitFor(const std::string& operation, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds{30}, [&] {
            return static_cast<std::size_t>(std::count_if(
                       requests_.begin(), requests_.end(),
                       [&](const Command& c) { return c.operation == operation; })) >= count;
        });
    }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            // Each connection on its own thread: a long "connect" must not
            // hold up the status polls and the cancel that come meanwhile.
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        FrameHeader header{};
        if (::recv(fd, header.data(), header.size(), MSG_WAITALL) == 4) {
            std::string request(decodeFrameHeader(header), '\0');
            ::recv(fd, request.data(), request.size(), MSG_WAITALL);
            const Command command = decode<Command>(request);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(command);
            }
            arrived_.notify_all();
            const std::string frame = encodeFrame(script_(command));
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    Script script_;
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Command> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace quorvane::testing
