#pragma once

// The one seam between the account client and the network: send one HTTPS
// request to the account service and hand back the raw answer. Everything
// above it (JSON, status interpretation, retries, tokens) is the client's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/api/service_names.hpp"
#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/records/settings.hpp"

namespace quorvane {

// The raw answer: any status is a result, 4xx and 5xx included.
struct HTTPResponse {
    std::string body;
    std::int64_t status = 0;
    // The service's Retry-After, in seconds, when it sent one.
    std::optional<std::chrono::seconds> retryAfter{};
};

// Why a request never got an answer. The API client repeats a failed GET
// once for every kind but `cancelled`; the controller reads `cancelled` as
// the user's own cancel and every other kind as a connectivity problem.
enum class TransportErrorCode {
    cancelled,     // the awaiting task was cancelled; the request was abandoned
    notConnected,  // refused, unreachable, no route, host name not found
    timedOut,      // no data for too long, or the whole exchange took too long
    other,         // TLS failure, connection lost, anything else
};

const char* toString(TransportErrorCode code);

// The request could not be completed. what() is diagnostic detail (never a
// token); the user's sentence is the controller's to choose.
class TransportError : public std::runtime_error {
public:
    TransportError(TransportErrorCode code, const std::string& detail);

    TransportErrorCode code() const noexcept { return code_; }

private:
    TransportErrorCode code_;
};

// True for both forms a cancelled request takes: Asio's operation_aborted
// (a cancelled wait) and a TransportError whose code is `cancelled`.
bool isCancellation(const std::exception_ptr& error);

// Said for an answer that is not HTTP or whose body is too large to be one
// of the service's small JSON objects (thrown as ClientError `invalid`).
inline constexpr const char* invalidResponseMessage =
    "The account service returned an invalid response.";

class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;

    // Sends `method` (upper case) to the service base URL followed by `path`
    // (beginning with "/"), with `body` (JSON text) and the access token
    // `bearer` when given. Fails with TransportError when no answer arrived
    // and with ClientError `invalid` for an answer that is not acceptable.
    virtual Task<HTTPResponse> send(std::string path, std::string method,
                                    std::optional<std::string> body,
                                    std::optional<std::string> bearer) = 0;
};

// The bounds of one exchange. Production uses the defaults; tests shorten
// them so a stalled server is detected in milliseconds.
struct TransportLimits {
    // Longest silence (nothing sent, nothing received) once under way.
    Duration stall = std::chrono::seconds{15};
    // Longest time for the whole exchange.
    Duration exchange = std::chrono::seconds{20};
    // Set on the request itself; the shorter of this and `exchange` bounds it.
    Duration request = std::chrono::seconds{60};
    // The smallest body refused: every legitimate answer is far smaller.
    std::size_t maxBody = 262'144;
};

// Where and how LiveTransport reaches the service.
struct TransportOptions {
    // The account service base URL, an https URL whose path is "/api".
    std::string baseURL;
    // A PEM file of the only CA to trust instead of the system's store (the
    // sandbox and the tests bring their own CA).
    std::optional<std::string> caFile;
    TransportLimits limits;
    // The helper's: its own lookups of the service's name, whose addresses
    // curl is handed (TLS still verifies the name), and every socket marked
    // as the helper's own traffic. Without it curl resolves by itself.
    std::shared_ptr<ServiceNames> names{};

    // The service URL and CA of the deployment settings, production limits.
    static TransportOptions from(const Settings& settings) {
        return {settings.api, settings.caFile, TransportLimits{}, nullptr};
    }
};

// The production transport on libcurl. Keeps nothing between calls: every
// call has its own handle and connection; no reuse, cookies, cache or
// stored credentials. Blocking curl work runs on `pool`; the caller resumes
// on its own executor.
class CurlShare;

class LiveTransport final : public HTTPTransport {
public:
    LiveTransport(Executor pool, TransportOptions options);
    ~LiveTransport() override;

    Task<HTTPResponse> send(std::string path, std::string method, std::optional<std::string> body,
                            std::optional<std::string> bearer) override;

    // "Quorvane-macOS/" followed by the product version.
    static std::string userAgent();

private:
    Executor pool_;
    TransportOptions options_;
    // TLS sessions and name lookups reused between calls; never a
    // connection (each call still opens and closes its own).
    std::shared_ptr<CurlShare> share_;
};

}  // namespace quorvane
