#pragma once

// A real HTTPS server on 127.0.0.1 for transport tests, with a CA the test
// makes itself. Each connection reads one request (recording its exact
// lines) and then runs the test's script, which decides what goes back.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/clock.hpp"
#include "core/async/task.hpp"

namespace quorvane::test {

// A fresh CA and a server certificate it signed for IP 127.0.0.1 and the
// name "service.quorvane.test" (which no resolver knows).
struct TestPki {
    std::string caPem;
    std::string serverCertPem;
    std::string serverKeyPem;
};
TestPki makeTestPki();

// One request as it arrived on the wire.
struct ReceivedRequest {
    std::string requestLine;               // "GET /api/client/account HTTP/1.1"
    std::vector<std::string> headerLines;  // in arrival order, without CRLF
    std::string body;
    std::uint16_t peerPort = 0;
    bool resumedSession = false;  // the TLS handshake resumed an earlier session
};

class TlsTestServer {
public:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    // The server side of one connection, for scripts.
    class Session {
    public:
        explicit Session(Stream& stream) : stream_(stream) {}
        Task<void> write(std::string_view bytes);
        Task<void> pause(Duration d);
        // True when the client closed or reset the connection within `d`.
        Task<bool> peerClosedWithin(Duration d);

    private:
        Stream& stream_;
    };

    using Script = std::function<Task<void>(Session&, const ReceivedRequest&)>;

    explicit TlsTestServer(const TestPki& pki);
    ~TlsTestServer();

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // "https://127.0.0.1:<port>/api"
    std::string baseURL() const;
    std::uint16_t port() const { return port_; }

    void setScript(Script script);
    std::vector<ReceivedRequest> requests() const;
    std::size_t connections() const;

    // A complete HTTP/1.1 answer with a Content-Length.
    static std::string answer(int status, std::string_view body);
    // Answers every request with `status` and `body`.
    static Script replying(int status, std::string body);

private:
    Task<void> acceptLoop();
    Task<void> serve(asio::ip::tcp::socket socket);

    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<ReceivedRequest> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace quorvane::test
