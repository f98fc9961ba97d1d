#include "helper/daemon/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/records/errors.hpp"
#include "core/records/frame.hpp"
#include "helper/daemon/connection.hpp"

namespace quorvane::helper {
namespace {

using boost::asio::local::stream_protocol;
using namespace std::chrono_literals;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Anyone may connect; who is answered is decided per connection.
constexpr mode_t socketMode = 0666;

// Connections taken in one go before the listener yields.
constexpr int acceptBatch = 16;

[[noreturn]] void failOpen(const std::string& detail) {
    (void)detail;  // never printed; kept for a debugger
    throw ClientError{"The VPN helper could not open its connection endpoint."};
}

void prepareDirectory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        // The umask (the unit sets 0077) must not hide the socket from the
        // owner.
        ::chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
        failOpen("mkdir " + dir.string());
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0) {
        failOpen("unsafe " + dir.string());
    }
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        failOpen("socket path too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A socket file nobody listens on is left from an earlier run; a live one
// belongs to a helper still running, which is never displaced.
void removeStaleSocket(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (!S_ISSOCK(info.st_mode)) {
        failOpen("not a socket: " + path.string());
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = addressOf(path);
    const int connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (connected == 0 || error != ECONNREFUSED) {
        failOpen("a helper is already listening");
    }
    // Accepted race: between the refused probe and this unlink, a second
    // helper starting at the same moment could unlink the same stale file
    // and bind its own socket, which this unlink would then remove; that
    // helper would go on listening where nobody can reach it. Only systemd
    // starts the helper, and it never starts the unit again while it is
    // starting or running, so the race needs root to start a second helper
    // by hand within that instant; and root can remove the socket anyway.
    // Closing it would take a lock held for the helper's whole life.
    ::unlink(path.c_str());
}

int bindSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failOpen("socket");
    }
    const auto address = addressOf(path);
    // The umask decides the mode bind gives the file; set it so the file is
    // born with its final mode instead of being loosened afterwards.
    const mode_t previous = ::umask(~socketMode & 0777);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    // Every request then carries the credentials of the process that wrote
    // it (accepted sockets inherit the option, and what arrives before the
    // accept carries them anyway), so a request is obeyed only from the
    // process that was checked.
    if (bound != 0 || !passWriterCredentials(fd) || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        failOpen("bind");
    }
    return fd;
}

}  // namespace

Listener::Listener(uid_t owner, const std::string& team, HelperProtocol& controller,
                   ListenerOptions options)
    : policy_{owner, team, options.installBin},
      service_{controller},
      options_{std::move(options)} {}

Listener::~Listener() = default;

void Listener::open(const Executor& executor) {
    prepareDirectory(options_.socket.parent_path());
    removeStaleSocket(options_.socket);
    const int fd = bindSocket(options_.socket);
    acceptor_ = std::make_unique<stream_protocol::acceptor>(executor, stream_protocol{}, fd);
}

void Listener::close() {
    if (acceptor_ && acceptor_->is_open()) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        ::unlink(options_.socket.c_str());
    }
}

Task<void> Listener::run() {
    auto executor = co_await asio::this_coro::executor;
    while (acceptor_ && acceptor_->is_open()) {
        auto [error] =
            co_await acceptor_->async_wait(stream_protocol::acceptor::wait_read, noThrow);
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) {
            break;
        }
        // Takes every connection that waits: the socket is watched
        // edge-triggered, so its queue is emptied before waiting again. A
        // status is answered inline, so clients that keep the queue full
        // would hold this loop for good: between batches it lets the rest of
        // the helper run (timers, connections waiting for their request, the
        // endings of the connections served so far).
        for (int taken = 0;; ++taken) {
            if (taken == acceptBatch) {
                co_await asio::post(executor, asio::use_awaitable);
                taken = 0;
                if (!acceptor_->is_open()) {
                    co_return;
                }
            }
            const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // Another user is turned away here, at the cost of one
                // getsockopt and a close: no task, no pidfd, no /proc read,
                // so a flood of strangers barely slows the owner down.
                const auto peer = readCredentials(fd);
                if (!peer || !policy_.admitsUser(peer->uid)) {
                    ::close(fd);
                    continue;
                }
                asio::co_spawn(executor, serve(UniqueFd{fd}, *peer), [](const std::exception_ptr&) {
                    // One connection's failure is that connection's alone.
                });
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            // Out of descriptors, most likely: let connections finish first.
            asio::steady_timer pause{executor, 50ms};
            co_await pause.async_wait(noThrow);
            if (!acceptor_->is_open()) {
                co_return;
            }
        }
    }
}

namespace {

// Enough for every request the app and the command line send.
constexpr std::size_t openingBytes = 512;

SteadyTime after(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

}  // namespace

bool Listener::closeOldestWaiting(bool (*counts)(const Open&, uid_t), uid_t uid) {
    for (auto entry = open_->begin(); entry != open_->end(); ++entry) {
        if (counts(*entry, uid) && entry->connection->waiting()) {
            entry->connection->evict();
            open_->erase(entry);
            return true;
        }
    }
    return false;
}

bool Listener::makeRoom(uid_t uid) {
    const auto sameUser = [](const Open& open, uid_t user) { return open.uid == user; };
    const auto anyone = [](const Open&, uid_t) { return true; };
    const auto ofUser = static_cast<std::size_t>(std::count_if(
        open_->begin(), open_->end(), [uid](const Open& open) { return open.uid == uid; }));
    if (ofUser >= options_.maxPerUser && !closeOldestWaiting(sameUser, uid)) {
        return false;
    }
    return open_->size() < options_.maxConnections || closeOldestWaiting(anyone, uid);
}

Task<void> Listener::serve(UniqueFd fd, Peer peer) {
    Connection connection{co_await asio::this_coro::executor, std::move(fd), peer.pid};
    if (!makeRoom(peer.uid)) {
        co_return;  // every connection held is busy: this one is not taken
    }
    open_->push_back(Open{peer.uid, &connection});
    struct Unlist {
        std::shared_ptr<std::list<Open>> open;
        std::list<Open>::iterator entry;
        const Connection& connection;
        ~Unlist() {
            if (!connection.evicted()) {
                open->erase(entry);
            }
        }
    } unlist{open_, std::prev(open_->end()), connection};

    // The pidfd is closed once the reply is out (closing one costs more than
    // any step of the check, and the client need not wait for it), or
    // sooner when the connection has to wait for its client.
    const auto checked = [&]() {
        if (!connection.pidfd) {
            const auto pidfd = readPidfd(connection.descriptor());
            if (!pidfd) {
                return false;
            }
            connection.pidfd.reset(*pidfd);
        }
        peer.pidfd = connection.pidfd.get();
        return policy_.admitsProcess(peer);
    };
    if (!checked()) {
        co_return;
    }

    // One deadline for the whole request, however the client splits it.
    const auto requestUntil = after(options_.deadline);
    // The header and a request of usual size arrive together: one call takes
    // both. Bytes past the one frame a connection carries are ignored.
    std::array<char, openingBytes> opening{};
    const std::size_t got = co_await connection.readAtLeast(opening.data(), frameHeaderBytes,
                                                            opening.size(), requestUntil);
    if (got == 0) {
        co_return;
    }
    FrameHeader header{};
    std::memcpy(header.data(), opening.data(), header.size());
    const auto length = decodeFrameHeader(header);
    if (!requestLengthAccepted(length)) {
        co_await connection.writeFrame({}, after(options_.deadline));
        co_return;
    }
    const std::size_t inHand = std::min<std::size_t>(got - header.size(), length);
    std::string request(opening.data() + header.size(), inHand);
    request.resize(length);
    if (!co_await connection.read(request.data() + inHand, length - inHand, requestUntil)) {
        co_return;
    }
    // The check at accept saw the process that connected, at that moment.
    // Before the command runs, the request must have come from that very
    // process (not from a child it forked, nor with descriptors attached),
    // and that process must still pass the same check: one that has exec'd
    // something else or been attached to since is not obeyed.
    if (!connection.writtenByPeer() || !checked()) {
        co_return;
    }
    // No deadline while the controller works: a connect may take minutes. A
    // client that has gone meanwhile only makes the write fail.
    const auto reply =
        co_await service_.send(std::move(request), PeerIds{.pid = peer.pid, .uid = peer.uid});
    co_await connection.writeFrame(reply, after(options_.deadline));
}

}  // namespace quorvane::helper
