#pragma once

// A small blocking client of the helper socket for command-line tools:
// one request and one reply per connection, with the client-side identity
// check of the helper (the socket's directory owned by the trusted user and
// writable by nobody else, the peer process running as that user).

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/records/errors.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {

// A failure of the channel, not of the command. what() is the user's
// sentence; detail() says what exactly went wrong, for diagnostics.
class ChannelError : public ClientError {
public:
    enum class Reason {
        unavailable,  // no socket, nobody listening, or the helper hung up
        untrusted,    // the socket or its peer failed the identity check
        refused,      // the helper took the connection and reset it unanswered:
                      // its check of this program or user failed
        timedOut,     // no reply in time
    };

    ChannelError(Reason reason, std::string detail);

    Reason reason() const { return reason_; }
    const std::string& detail() const { return detail_; }

private:
    Reason reason_;
    std::string detail_;
};

class HelperClient {
public:
    struct Options {
        std::string socketPath{defaultHelperSocket};
        // The user that must own the socket's directory and run the helper.
        uid_t trustedUid = 0;
        std::chrono::milliseconds statusTimeout{std::chrono::seconds{5}};
        std::chrono::milliseconds commandTimeout{std::chrono::seconds{150}};
    };

    explicit HelperClient(Options options);

    // Sends `command` on a fresh connection and decodes the reply. Throws
    // ChannelError, or DecodingError for a reply that is not a Reply (an
    // empty reply included). A Reply with ok false is a successful call.
    Reply send(const Command& command) const;

    // The same exchange, returning the reply bytes as the helper sent them.
    std::string sendRaw(const Command& command) const;

    // The time-out `command` gets: the status one for exactly "status".
    std::chrono::milliseconds timeoutFor(const Command& command) const;

    const Options& options() const { return options_; }

private:
    Options options_;
};

}  // namespace quorvane
