/*
 * Runs an HTTPS server on one background thread that drives io_, with a coroutine for each
 * connection. acceptLoop() counts a connection and starts serve(), which does the TLS handshake,
 * reads one request, records it and then hands a Session to the current script. The test's thread
 * and the server's share script_, requests_ and connections_, which mutex_ guards once the thread
 * runs. A test sets its script before the client sends the request that should meet it, and reads
 * requests() and connections() afterwards.
 */
#include "tests/api/tls_server.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "sandbox/pki.hpp"

namespace quorvane::test {

namespace {

using namespace asio::experimental::awaitable_operators;

// Compares the first 15 characters in lower case and takes the first match: "Content-Length: 12"
// leaves " 12", and stoul skips the space. Without the header the body counts as empty. A value
// that is no number throws, which ends the connection in serve().
std::size_t contentLength(const std::vector<std::string>& lines) {
    constexpr std::string_view prefix = "content-length:";
    for (const auto& line : lines) {
        if (line.size() > prefix.size()) {
            std::string lower = line.substr(0, prefix.size());
            for (auto& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower == prefix) {
                return std::stoul(line.substr(prefix.size()));
            }
        }
    }
    return 0;
}

}  // namespace

TestPki makeTestPki() {
    const auto ca = sandbox::makeAuthority("Quorvane Test CA", 1);
    const auto server =
        sandbox::issueServer(ca, "127.0.0.1", {"service.quorvane.test"}, {"127.0.0.1"}, 1);
    return {ca.certificatePem, server.certificatePem, server.keyPem};
}

Task<void> TlsTestServer::Session::write(std::string_view bytes) {
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::use_awaitable);
}

// Waits on a timer instead of sleeping, since one thread serves all the connections and a sleep
// would stop the others too.
Task<void> TlsTestServer::Session::pause(Duration d) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> TlsTestServer::Session::peerClosedWithin(Duration d) {
    // A named local, so the lambda outlives the coroutine it starts, which reaches `this` through
    // it.
    auto readUntilClosed = [this]() -> Task<void> {
        std::array<char, 256> scratch{};
        boost::system::error_code error;
        while (!error) {
            co_await stream_.async_read_some(asio::buffer(scratch),
                                             asio::redirect_error(asio::use_awaitable, error));
        }
    };
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(d);
    // The read and the timer race, and the loser is cancelled. Index 0 is the read, which ends
    // only on an error such as end of stream; bytes the client sends meanwhile are thrown away and
    // do not count as closing.
    auto outcome = co_await (readUntilClosed() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
}

TlsTestServer::TlsTestServer(const TestPki& pki)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(pki.serverCertPem));
    tls_.use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    // Set without the lock, as the server's thread does not exist yet.
    script_ = replying(200, "{}");
    // Spawned before run() starts, because run() returns at once when the context has no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
    io_.stop();
    thread_.join();
}

std::string TlsTestServer::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api";
}

void TlsTestServer::setScript(Script script) {
    std::lock_guard lock{mutex_};
    script_ = std::move(script);
}

std::vector<ReceivedRequest> TlsTestServer::requests() const {
    std::lock_guard lock{mutex_};
    return requests_;
}

std::size_t TlsTestServer::connections() const {
    std::lock_guard lock{mutex_};
    return connections_;
}

std::string TlsTestServer::answer(int status, std::string_view body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status
        << " Status\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
        << "\r\nConnection: close\r\n\r\n"
        << body;
    return out.str();
}

TlsTestServer::Script TlsTestServer::replying(int status, std::string body) {
    return [status, body](Session& session, const ReceivedRequest&) -> Task<void> {
        // The coroutine reads status and body from the lambda's captures, so the Script must live
        // until the coroutine ends; serve() keeps its own copy for that.
        co_await session.write(answer(status, body));
    };
}

Task<void> TlsTestServer::acceptLoop() {
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        {
            std::lock_guard lock{mutex_};
            ++connections_;
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

Task<void> TlsTestServer::serve(asio::ip::tcp::socket socket) {
    try {
        // Read before the socket is moved into the stream.
        const std::uint16_t peerPort = socket.remote_endpoint().port();
        Stream stream{std::move(socket), tls_};
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::string buffer;
        const std::size_t headEnd = co_await asio::async_read_until(
            stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        ReceivedRequest request;
        request.peerPort = peerPort;
        request.resumedSession = SSL_session_reused(stream.native_handle()) == 1;
        // headEnd counts the blank line too. Without its four bytes the last header has no '\r'
        // while the earlier ones still do, hence the test in the loop.
        std::istringstream head{buffer.substr(0, headEnd - 4)};
        std::getline(head, request.requestLine);
        request.requestLine.pop_back();  // '\r'
        for (std::string line; std::getline(head, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            request.headerLines.push_back(line);
        }
        const std::size_t length = contentLength(request.headerLines);
        // The read may have gone past the head. If 4 of 10 body bytes came with it, the remaining
        // 6 are read below.
        std::string body = buffer.substr(headEnd);
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
            body += rest;
        }
        request.body = body;
        Script script;
        {
            std::lock_guard lock{mutex_};
            // Recorded before the script runs, so a test that has its answer also finds the
            // request. The script is copied out because the lock must not be held across a
            // co_await.
            requests_.push_back(request);
            script = script_;
        }
        Session session{stream};
        co_await script(session, request);
        boost::system::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::exception&) {
        // The client went away or spoke no TLS; the test judges what it saw.
    }
}

}  // namespace quorvane::test
