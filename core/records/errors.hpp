#pragma once

// The two error values that cross module boundaries. Their what() is the one
// sentence a user may read; diagnostic detail stays elsewhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvane {

// A failure the user must read: a validation failure of the helper or a
// failure of the app's channel to it. what() is the final English sentence
// that reaches Reply.error unchanged.
class ClientError : public std::runtime_error {
public:
    // `unreachable`: the tunnel's gateway never answered (the grant was
    // not refused; the gateway may come back).
    enum class Kind { invalid, busy, unreachable };

    // The `invalid` case: the message is the description.
    explicit ClientError(const std::string& message)
        : std::runtime_error(message), kind_(Kind::invalid) {}

    static ClientError invalid(const std::string& message) { return ClientError(message); }
    static ClientError busy() { return ClientError(Kind::busy, busyMessage); }
    static ClientError unreachable(const std::string& message) {
        return ClientError(Kind::unreachable, message);
    }

    Kind kind() const { return kind_; }

    static constexpr const char* busyMessage = "Please finish or cancel the current operation.";

private:
    ClientError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

// The account service refused a request (or the client found itself not
// signed in). `message` is the service's own text or a fixed client text.
class APIError : public std::runtime_error {
public:
    struct Options {
        bool authenticationLost = false;
        // How long the service asked the client to wait (Retry-After).
        std::optional<std::chrono::seconds> retryAfter{};
    };

    // APIError(401, "Sign in again.", {.authenticationLost = true})
    APIError(std::int64_t httpStatus, const std::string& text, Options options)
        : std::runtime_error(text),
          status(httpStatus),
          message(text),
          authenticationLost(options.authenticationLost),
          retryAfter(options.retryAfter) {}

    std::int64_t status;
    std::string message;
    bool authenticationLost;
    std::optional<std::chrono::seconds> retryAfter;
};

}  // namespace quorvane
