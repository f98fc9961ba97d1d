/*
 * Accepts connections and runs each in its own detached coroutine, in plain text or behind a TLS
 * handshake. Both kinds end up in one shared request loop, which turns the parsed message into an
 * HttpRequest, awaits the handler and writes what it returns. A handler that returns nothing ends
 * the connection without an answer, which is how an injected drop reaches the client. Sessions
 * outlive the accept loop and hold the TLS context by reference, and the two handlers made here
 * hold the Service the same way, so both objects have to outlive the sessions in flight.
 */
#include "sandbox/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>

namespace quorvane::sandbox {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::size_t bodyLimit = 64 * 1024;
constexpr auto idleTimeout = std::chrono::seconds(60);

template <class Stream>
Task<void> session(Stream& stream, Handler handler, std::string peer) {
    // Lives outside the loop because a read may already take in the start of the next request; a
    // buffer per request would lose those bytes.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast parser takes a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(bodyLimit);
        beast::get_lowest_layer(stream).expires_after(idleTimeout);
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        // A closed connection, a timeout and a body over the limit all end here, without an HTTP
        // answer.
        if (ec) {
            co_return;
        }
        auto& request = parser.get();
        HttpRequest in{std::string(request.method_string()), std::string(request.target()),
                       std::string(request[http::field::authorization]), request.body()};
        std::optional<RawResponse> out = co_await handler(std::move(in), peer);
        if (!out) {
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(out->status),
                                                   request.version()};
        response.set(http::field::server, "quorvane-sandbox");
        response.set(http::field::content_type, out->contentType);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(out->body);
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        response.prepare_payload();
        // Renewed because the handler may have used up the read's deadline, for instance in a
        // stalled fault; the write would then time out at once.
        beast::get_lowest_layer(stream).expires_after(idleTimeout);
        auto [wec, written] =
            co_await http::async_write(stream, response, asio::as_tuple(use_awaitable));
        if (wec || !response.keep_alive()) {
            co_return;
        }
    }
}

Task<void> plainSession(tcp::socket socket, Handler handler) {
    std::string peer = socket.remote_endpoint().address().to_string();
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream, std::move(handler), peer);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Task<void> tlsSession(tcp::socket socket, asio::ssl::context& tls, Handler handler) {
    std::string peer = socket.remote_endpoint().address().to_string();
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(use_awaitable));
    if (ec) {
        co_return;
    }
    co_await session(stream, std::move(handler), peer);
    // Bounds the wait for the client's closing TLS message, so a silent peer holds the coroutine
    // for two seconds at most.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
}

}  // namespace

Task<void> serve(tcp::acceptor& acceptor, asio::ssl::context* tls, Handler handler) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            continue;
        }
        // The client may be gone already between accept and here. The sessions ask for the address
        // with the throwing overload, so such a socket is dropped first.
        boost::system::error_code peerError;
        socket.remote_endpoint(peerError);
        if (peerError) {
            continue;
        }
        // Each answer goes out the moment it is written, as a service's
        // front end sends it: Nagle's algorithm would hold a reply written
        // right after the TLS session tickets until the client's delayed
        // ACK of those, some 40 ms later.
        socket.set_option(tcp::no_delay(true), peerError);
        auto executor = acceptor.get_executor();
        if (tls != nullptr) {
            asio::co_spawn(executor, tlsSession(std::move(socket), *tls, handler), asio::detached);
        } else {
            asio::co_spawn(executor, plainSession(std::move(socket), handler), asio::detached);
        }
    }
}

// Invalid UTF-8 in a string is replaced while dumping; the default error handler would throw
// instead.
RawResponse jsonResponse(const HttpResponse& response) {
    return {response.status, "application/json",
            response.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Handler apiHandler(Service& service) {
    return [&service](HttpRequest request, std::string) -> Task<std::optional<RawResponse>> {
        // The parts of a fault combine in this order: a stall with status 503 waits and then
        // answers 503, while a stall alone waits and then goes on to the real answer.
        if (auto fault = service.takeFault()) {
            if (fault->stall.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, fault->stall);
                co_await timer.async_wait(asio::as_tuple(use_awaitable));
            }
            if (fault->drop) {
                co_return std::nullopt;
            }
            if (fault->status != 0) {
                co_return jsonResponse(
                    {fault->status, {{"error", "The sandbox was told to fail this request."}}});
            }
        }
        co_return jsonResponse(service.api(request));
    };
}

Handler controlHandler(Service& service) {
    return [&service](HttpRequest request, std::string) -> Task<std::optional<RawResponse>> {
        co_return jsonResponse(service.control(request));
    };
}

}  // namespace quorvane::sandbox
