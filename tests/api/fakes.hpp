#pragma once

// The seams the account client is tested through: an in-memory identity
// store and a transport that records every request and answers from a
// script, per path, in order.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/api/identity_store.hpp"
#include "core/api/transport.hpp"
#include "core/async/clock.hpp"

namespace quorvane::test {

// Keeps one Identity in memory. Each operation yields once first, as a real
// store does, so other operations may run in between.
class MemoryIdentityStore final : public IdentityStore {
public:
    Task<Identity> read() override;
    Task<void> save(Identity identity) override;

    Identity identity;
    // When set, operations complete without suspending.
    bool immediate = false;
    int reads = 0;
    int saves = 0;
    // When set, save fails with this message (a ClientError, as the store's).
    std::optional<std::string> failSaves;
};

struct SentRequest {
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> bearer;
    SystemTime at;
};

// What the scripted transport does with one request.
struct Scripted {
    // The answer, or a TransportError of this code.
    std::variant<HTTPResponse, TransportErrorCode> outcome;
    // How long the answer takes, on the test's ManualClock. A negative
    // delay means never: the request waits until it is cancelled.
    Duration delay = Duration::zero();
};

Scripted reply(std::int64_t status, std::string body, Duration delay = Duration::zero());
Scripted fail(TransportErrorCode code, Duration delay = Duration::zero());
Scripted hang();

class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(Clock& clock) : clock_(clock) {}

    Task<HTTPResponse> send(std::string path, std::string method, std::optional<std::string> body,
                            std::optional<std::string> bearer) override;

    // Queues `scripted` for the next request to `path`; a request finding
    // nothing queued is answered 599, which no test expects.
    void on(const std::string& path, Scripted scripted) {
        script_[path].push_back(std::move(scripted));
    }

    // Forgets what was sent and what is still queued.
    void reset() {
        sent.clear();
        script_.clear();
    }

    // When set, answers without delay come back without suspending.
    bool immediate = false;
    // When set, every answer comes back through a post onto the
    // requester's executor, as the live transport hands back what curl did
    // on the pool: it then waits in that executor's queue.
    bool answersByPost = false;
    std::vector<SentRequest> sent;
    std::size_t count(const std::string& path) const;

private:
    Clock& clock_;
    std::map<std::string, std::deque<Scripted>> script_;
};

}  // namespace quorvane::test
