#pragma once

// One accepted connection of the helper's socket. Its descriptor is
// non-blocking and every read and write is tried at once: a client has
// normally sent its request by the time its peer is checked, and a reply
// fits the socket's buffer, so most connections never touch the event loop.
// Only a call that would block registers the descriptor and waits, bounded
// by a deadline; while it waits the connection holds nothing but its
// socket, and the listener may close it to make room for others.

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/async/task.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

// Deadlines are points of the monotonic clock: a client's 10 seconds do not
// stretch or shrink when the wall clock is set.
using SteadyTime = std::chrono::steady_clock::time_point;

class Connection {
public:
    // `fd`: a connected, non-blocking Unix stream socket with SO_PASSCRED
    // on. `peer`: the pid of the process that connected, the only writer
    // whose bytes count.
    Connection(Executor executor, UniqueFd fd, pid_t peer);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    int descriptor() const { return fd_; }

    // The peer's pidfd while it is needed; dropped whenever the connection
    // waits, so a waiting connection costs one descriptor.
    UniqueFd pidfd;

    // Whether the connection waits on its client now, and so may be closed.
    bool waiting() const { return waiting_; }

    // Closes the connection while it waits: the wait ends with an error, and
    // so does any later one.
    void evict();
    bool evicted() const { return evicted_; }

    // Whether every byte read so far was written by the process that
    // connected (and came with no descriptors attached).
    bool writtenByPeer() const { return writtenByPeer_; }

    // Reads at least `least` and at most `most` bytes; how many it read, or
    // 0 when the client ended, failed or let `until` pass first. What is
    // already in the socket is read even past `until`.
    Task<std::size_t> readAtLeast(char* data, std::size_t least, std::size_t most,
                                  SteadyTime until);

    // Reads exactly `size` bytes; false as readAtLeast fails.
    Task<bool> read(char* data, std::size_t size, SteadyTime until);

    // Writes the frame of `payload` whole: header and payload in one call
    // when the socket takes them, without copying the payload. False when
    // the client went away or let `until` pass; never raises SIGPIPE.
    Task<bool> writeFrame(std::string_view payload, SteadyTime until);

private:
    ssize_t receive(char* data, std::size_t size);
    Task<bool> wait(boost::asio::local::stream_protocol::socket::wait_type type, SteadyTime until);

    Executor executor_;
    UniqueFd owned_;
    int fd_;
    pid_t peer_;
    bool waiting_ = false;
    bool evicted_ = false;
    bool writtenByPeer_ = true;
    // Made the first time the connection has to wait; from then on it owns
    // the descriptor.
    std::optional<boost::asio::local::stream_protocol::socket> socket_;
};

}  // namespace quorvane::helper
