/*
 * Reads and writes a client's socket with direct non-blocking calls, and suspends in wait only
 * when the kernel has no data or no room. readAtLeast and writeFrame share one pattern: try, wait
 * when the call would block, then try again from where they stopped. The first wait moves
 * ownership of the descriptor from owned_ to socket_, while fd_ keeps the same number for the
 * direct calls. Deadline bounds each wait, and evict ends one from outside.
 */
#include "helper/daemon/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/records/frame.hpp"
#include "helper/daemon/peer.hpp"

namespace quorvane::helper {
namespace {

using boost::asio::local::stream_protocol;
// Errors arrive as a value in the tuple, so a cancelled or failed wait reaches the code after
// co_await instead of throwing past it.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Closes the connection when the client takes too long; the pending wait
// then ends with an error.
class Deadline {
public:
    Deadline(stream_protocol::socket& socket, SteadyTime until)
        : state_{std::make_shared<State>(socket)} {
        state_->timer.expires_at(until);
        state_->timer.async_wait(
            [weak = std::weak_ptr<State>{state_}](boost::system::error_code e) {
                // Cancelling the timer cannot recall a handler that is already queued. The handler
                // may therefore run after the Deadline is gone, and the weak pointer keeps it from
                // touching a socket that may no longer exist.
                if (auto state = weak.lock(); state && !e) {
                    boost::system::error_code ignored;
                    state->socket.cancel(ignored);
                }
            });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // A timer's cancel() clears its error code on every path, so the throw
    // that the check sees in it cannot happen.
    ~Deadline() { state_->timer.cancel(); }  // NOLINT(bugprone-exception-escape)

private:
    struct State {
        explicit State(stream_protocol::socket& s) : socket{s}, timer{s.get_executor()} {}
        stream_protocol::socket& socket;
        asio::steady_timer timer;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

// fd_ is read from owned_, not from the moved-from parameter, so owned_ must stay declared before
// fd_.
Connection::Connection(Executor executor, UniqueFd fd, pid_t peer)
    : executor_{std::move(executor)}, owned_{std::move(fd)}, fd_{owned_.get()}, peer_{peer} {}

Connection::~Connection() {
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

void Connection::evict() {
    // fd_ is not reset by the close. A read or write suspended in wait gets false and returns
    // without using that number again.
    evicted_ = true;
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

// With least 4 and most 16, a first read of 3 bytes leads to a second for up to 13; if that brings
// 10, the result is 13. On failure the result is 0 even if some bytes were already stored in data.
Task<std::size_t> Connection::readAtLeast(char* data, std::size_t least, std::size_t most,
                                          SteadyTime until) {
    std::size_t got = 0;
    while (got < least) {
        const ssize_t n = receive(data + got, most - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await wait(stream_protocol::socket::wait_read, until)) {
                co_return 0;
            }
        } else {
            co_return 0;
        }
    }
    co_return got;
}

Task<bool> Connection::read(char* data, std::size_t size, SteadyTime until) {
    co_return size == 0 || co_await readAtLeast(data, size, size, until) == size;
}

Task<bool> Connection::writeFrame(std::string_view payload, SteadyTime until) {
    auto header = encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    // Both parts point at memory that must outlive every suspension: the header lives in the
    // coroutine's frame, the payload is the caller's to keep.
    std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                               iovec{const_cast<char*>(payload.data()), payload.size()}};
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            auto left = static_cast<std::size_t>(n);
            // If parts of 4 and 10 bytes send 9, the first is passed, 5 are left over, and the
            // second resumes 5 bytes in. Comparing with >= also steps over an empty payload, which
            // would otherwise keep the loop going.
            while (first < parts.size() && left >= parts[first].iov_len) {
                left -= parts[first].iov_len;
                ++first;
            }
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!co_await wait(stream_protocol::socket::wait_write, until)) {
                co_return false;
            }
        } else {
            co_return false;
        }
    }
    co_return true;
}

// One read, noting who wrote what it returns.
ssize_t Connection::receive(char* data, std::size_t size) {
    bool byPeer = false;
    const ssize_t n = receiveNoting(fd_, data, size, peer_, byPeer);
    if (n > 0) {
        // Once false it stays false, so one foreign read marks the whole connection.
        writtenByPeer_ = writtenByPeer_ && byPeer;
    }
    return n;
}

// Waits until the descriptor is ready; false once `until` has passed or the
// connection was evicted.
Task<bool> Connection::wait(stream_protocol::socket::wait_type type, SteadyTime until) {
    if (evicted_) {
        co_return false;
    }
    if (!socket_) {
        boost::system::error_code error;
        socket_.emplace(executor_);
        socket_->assign(stream_protocol{}, fd_, error);
        if (error) {
            socket_.reset();
            co_return false;
        }
        // Released only after assign succeeded, so exactly one owner closes the descriptor on
        // either path.
        owned_.release();  // the socket closes it now
    }
    if (std::chrono::steady_clock::now() >= until) {
        co_return false;
    }
    pidfd.reset();
    waiting_ = true;
    const Deadline deadline{*socket_, until};
    auto [error] = co_await socket_->async_wait(type, noThrow);
    waiting_ = false;
    // An eviction can come after the socket became ready but before this coroutine resumes; error
    // is then empty and only the flag tells.
    co_return !error && !evicted_;
}

}  // namespace quorvane::helper
