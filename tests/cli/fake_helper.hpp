#pragma once

// A stand-in for the helper at the protocol boundary: a real Unix socket in
// a fresh root-owned 0755 directory, one framed request and reply per
// connection (each on its own thread), every decoded Command recorded,
// answers from a script.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "core/records/protocol.hpp"
#include "tests/support/socket_server.hpp"

namespace quorvane::testing {

class FakeHelper {
public:
    // Returns the reply bytes (unframed) for one request.
    using Script = std::function<std::string(const Command&)>;

    explicit FakeHelper(Script script)
        : script_(std::move(script)), server_([this](int fd) { serve(fd); }, true) {}

    const std::string& socketPath() const { return server_.path(); }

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
    void serve(int fd) {
        const auto request = readFrame(fd);
        if (!request) {
            return;
        }
        const Command command = decode<Command>(*request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(command);
        }
        arrived_.notify_all();
        const std::string frame = encodeFrame(script_(command));
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Command> requests_;
    SocketServer server_;  // last: its threads stop before the rest goes
};

}  // namespace quorvane::testing
