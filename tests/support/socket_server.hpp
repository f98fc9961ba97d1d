#pragma once

// A stand-in for the helper's end of its socket: a real Unix socket
// "helper.sock" in a fresh directory under /tmp, each accepted connection
// handed to the test's `serve` and closed after it.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// A fresh directory for one socket, with the mode a test wants to show the
// client; removed with all in it.
class SocketDirectory {
public:
    explicit SocketDirectory(mode_t mode = 0755);
    SocketDirectory(const SocketDirectory&) = delete;
    SocketDirectory& operator=(const SocketDirectory&) = delete;
    ~SocketDirectory();

    const std::string& dir() const { return dir_; }
    const std::string& socketPath() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// A stream socket bound to `path`, not yet listening; throws when it cannot.
int bindUnixSocket(const std::string& path);

// One frame's payload as the helper reads it: the 4-byte length, then as
// many bytes. Nothing when the peer sent less than a whole header.
std::optional<std::string> readFrame(int fd);

class SocketServer {
public:
    using Serve = std::function<void(int fd)>;

    // `concurrent`: each connection on a thread of its own, as the helper
    // serves them (a long "connect" must not hold up the polls meanwhile);
    // otherwise one after the other on the accepting thread.
    SocketServer(Serve serve, bool concurrent, mode_t dirMode = 0755);
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;
    ~SocketServer();

    const std::string& path() const { return directory_.socketPath(); }
    const std::string& dir() const { return directory_.dir(); }

private:
    void acceptLoop();

    SocketDirectory directory_;
    Serve serve_;
    bool concurrent_;
    int listener_ = -1;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace quorvane::testing
