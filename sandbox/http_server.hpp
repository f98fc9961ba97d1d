#pragma once

// Minimal HTTP/1.1 serving on Boost.Beast: the account service over TLS,
// the control interface and the gateways' pages in plain text. One request
// at a time per connection, keep-alive honoured, bodies capped at 64 KiB.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {

struct RawResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// Gets the request and the peer's address; no answer closes the connection.
using Handler =
    std::function<Task<std::optional<RawResponse>>(HttpRequest request, std::string peer)>;

// Accepts connections on `acceptor` until it is closed, each served by
// `handler` (over TLS when `tls` is given).
Task<void> serve(asio::ip::tcp::acceptor& acceptor, asio::ssl::context* tls, Handler handler);

// The JSON answer of the service as the wire wants it.
RawResponse jsonResponse(const HttpResponse& response);

// The account service's handler: applies an injected fault, then `api`.
Handler apiHandler(Service& service);
Handler controlHandler(Service& service);

}  // namespace quorvane::sandbox
