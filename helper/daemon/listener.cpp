#include "helper/daemon/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/records/errors.hpp"
#include "core/records/frame.hpp"

namespace quorvane::helper {
namespace {

using boost::asio::local::stream_protocol;
using namespace std::chrono_literals;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Anyone may connect; who is answered is decided per connection.
constexpr mode_t socketMode = 0666;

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
    if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        failOpen("bind");
    }
    return fd;
}

}  // namespace

Listener::Listener(uid_t owner, std::string team, HelperProtocol& controller,
                   ListenerOptions options)
    : policy_{owner, std::move(team), options.installBin},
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
        auto [error, socket] = co_await acceptor_->async_accept(noThrow);
        if (error == asio::error::operation_aborted || !acceptor_->is_open()) {
            break;
        }
        if (error) {
            // Out of descriptors, most likely: let connections finish first.
            asio::steady_timer pause{executor, 50ms};
            co_await pause.async_wait(noThrow);
            continue;
        }
        asio::co_spawn(
            executor,
            [this, s = std::move(socket)]() mutable -> Task<void> { co_await serve(std::move(s)); },
            [](const std::exception_ptr&) {
                // One connection's failure is that connection's alone.
            });
    }
}

namespace {

// Closes the connection when the client takes too long; the pending read or
// write then ends with an error.
class Deadline {
public:
    Deadline(stream_protocol::socket& socket, std::chrono::milliseconds limit)
        : state_{std::make_shared<State>(socket)} {
        state_->timer.expires_after(limit);
        state_->timer.async_wait(
            [weak = std::weak_ptr<State>{state_}](boost::system::error_code e) {
                if (auto state = weak.lock(); state && !e) {
                    boost::system::error_code ignored;
                    state->socket.cancel(ignored);
                }
            });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { state_->timer.cancel(); }

private:
    struct State {
        explicit State(stream_protocol::socket& s) : socket{s}, timer{s.get_executor()} {}
        stream_protocol::socket& socket;
        asio::steady_timer timer;
    };
    std::shared_ptr<State> state_;
};

Task<void> writeFrame(stream_protocol::socket& socket, const std::string& payload,
                      std::chrono::milliseconds limit) {
    const auto frame = encodeFrame(payload);
    const Deadline deadline{socket, limit};
    co_await asio::async_write(socket, asio::buffer(frame), noThrow);
}

}  // namespace

Task<void> Listener::serve(stream_protocol::socket socket) {
    auto peer = readPeer(socket.native_handle());
    const bool admitted = peer && policy_.admits(*peer);
    if (peer) {
        releasePeer(*peer);
    }
    if (!admitted) {
        co_return;
    }

    std::string request;
    {
        const Deadline deadline{socket, options_.deadline};
        FrameHeader header{};
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), noThrow);
        if (error) {
            co_return;
        }
        const auto length = decodeFrameHeader(header);
        if (!requestLengthAccepted(length)) {
            co_await writeFrame(socket, {}, options_.deadline);
            co_return;
        }
        request.resize(length);
        std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(request), noThrow);
        if (error) {
            co_return;
        }
    }
    // No deadline while the controller works: a connect may take minutes. A
    // client that has gone meanwhile only makes the write fail.
    const auto reply = co_await service_.send(std::move(request));
    co_await writeFrame(socket, reply, options_.deadline);
}

}  // namespace quorvane::helper
