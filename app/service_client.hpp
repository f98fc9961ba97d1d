#pragma once

// The app's one way to reach the helper: one Command over a fresh
// connection to the helper's socket, one Reply back, or a short sentence
// saying why not. Every request finishes exactly once, whichever of reply,
// undecodable reply, lost connection or time-out comes first.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "app/helper_identity.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

// Why a request did not produce a Reply.
struct ServiceError {
    enum class Kind {
        configuration,  // the app's own team identifier is missing or malformed
        connection,     // no trusted helper on the socket, or it went away
        timeout,        // no answer in time
        decoding,       // the answer is not a Reply (an empty one included)
    };
    Kind kind;
    // The user sentence, or for `decoding` the decoder's diagnostic.
    std::string message;

    // The error as one line of diagnostic text: its kind and its message.
    std::string details() const;
};

using ServiceOutcome = std::variant<Reply, ServiceError>;
using ServiceCallback = std::function<void(ServiceOutcome)>;

inline constexpr std::string_view noSigningMessage = "This app has no valid signing configuration.";
inline constexpr std::string_view enableServiceMessage = serviceUnavailableMessage;
inline constexpr std::string_view noReplyMessage = serviceSilentMessage;

struct ServiceTimeouts {
    std::chrono::milliseconds status{5'000};
    std::chrono::milliseconds other{150'000};

    // "status" exactly gets the short one; "Status" is some other command.
    std::chrono::milliseconds forOperation(std::string_view operation) const {
        return operation == operations::status ? status : other;
    }
};

struct HelperEndpoint {
    std::string socketPath = "/run/quorvane/helper.sock";
    std::string infoPlistPath = "/opt/quorvane/Info.plist";
    HelperIdentity identity;
    ServiceTimeouts timeouts;
};

// A one-shot guard: the first result reaches `callback`, every later one is
// dropped. Reply, decoding failure, disconnect and time-out may all try.
class Completion {
public:
    explicit Completion(ServiceCallback callback) : callback_(std::move(callback)) {}

    // Returns whether this call was the one that delivered.
    bool finish(ServiceOutcome outcome);
    bool done() const { return done_.load(); }

private:
    std::atomic<bool> done_{false};
    ServiceCallback callback_;
};

// The signing team named in the Info.plist, read again only once the file
// changed.
class TeamIdentifierCache {
public:
    std::optional<std::string> read(const std::string& path);

private:
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    std::optional<Key> key_;
    std::string path_;
    std::optional<std::string> value_;
};

// Decodes reply bodies, remembering the last one: while nothing happens
// the helper answers every poll with the same bytes, and those need no
// second parse.
class ReplyDecoder {
public:
    // Throws what `decode<Reply>` throws; a body that fails leaves the
    // remembered one as it was.
    Reply decode(std::string_view body);
    // How many bodies were actually parsed.
    int parses() const { return parses_; }

private:
    std::string body_;
    std::optional<Reply> reply_;
    int parses_ = 0;
};

class ServiceClient {
public:
    explicit ServiceClient(HelperEndpoint endpoint)
        : endpoint_(std::move(endpoint)),
          team_(std::make_shared<TeamIdentifierCache>()),
          decoder_(std::make_shared<ReplyDecoder>()) {}

    // Sends `command` and calls `done` once, later, from the event loop of
    // the calling thread (never from inside `send`). A Reply with `ok` false
    // is a successful call: the client never looks into the reply.
    void send(const Command& command, ServiceCallback done) const;

    const HelperEndpoint& endpoint() const { return endpoint_; }
    const ReplyDecoder& decoder() const { return *decoder_; }

private:
    HelperEndpoint endpoint_;
    std::shared_ptr<TeamIdentifierCache> team_;
    std::shared_ptr<ReplyDecoder> decoder_;
};

}  // namespace quorvane::app
