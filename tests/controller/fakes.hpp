#pragma once

// Recording fakes of the three seams the controller drives: the account
// service's transport (answers scripted per method and path), the identity
// store (in memory) and the tunnel engine (logs "start"/"stop", lets the test
// report events). Waits go through the ManualClock, so tests decide when
// an answer arrives.

#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/api/identity_store.hpp"
#include "core/api/transport.hpp"
#include "core/async/clock.hpp"
#include "core/controller/traffic_guard.hpp"
#include "core/controller/tunnel_engine.hpp"
#include "core/records/errors.hpp"
#include "core/records/json.hpp"

namespace quorvane::testing {

// One scripted answer of the service.
struct Answer {
    std::int64_t status = 200;
    Json body = Json::object();
    // Time on the test clock before the answer arrives (or the failure).
    Duration delay{};
    // No answer at all: the request fails with this transport error.
    std::optional<TransportErrorCode> failure;
    // The raw body text, when it is not JSON.
    std::optional<std::string> rawBody;
    // The Retry-After the answer carries.
    std::optional<std::chrono::seconds> retryAfter;

    static Answer json(Json body, std::int64_t status = 200) {
        Answer answer;
        answer.status = status;
        answer.body = std::move(body);
        return answer;
    }
    static Answer error(std::int64_t status, const std::string& message) {
        return json(Json{{"error", message}}, status);
    }
    static Answer unreachable(Duration after = {}) {
        Answer answer;
        answer.delay = after;
        answer.failure = TransportErrorCode::notConnected;
        return answer;
    }
    static Answer raw(std::string text) {
        Answer answer;
        answer.rawBody = std::move(text);
        return answer;
    }
    Answer after(Duration d) const {
        Answer copy = *this;
        copy.delay = d;
        return copy;
    }
    Answer retryingAfter(std::chrono::seconds wait) const {
        Answer copy = *this;
        copy.retryAfter = wait;
        return copy;
    }
};

struct Request {
    std::string method;
    std::string path;
    Json body;  // null when none was sent
    std::optional<std::string> bearer;

    std::string route() const { return method + " " + path; }
};

class FakeTransport final : public HTTPTransport {
public:
    explicit FakeTransport(Clock& clock) : clock_{clock} {}

    // The answer for every request to `route` ("GET /client/account") that
    // finds no queued one.
    void answer(const std::string& route, Answer answer) {
        standing_[route] = [answer](const Request&) { return answer; };
    }
    // The same, computed from the request.
    void respond(const std::string& route, std::function<Answer(const Request&)> responder) {
        standing_[route] = std::move(responder);
    }
    // Answers used once each, in order, before the standing one.
    void queue(const std::string& route, Answer answer) {
        queued_[route].push_back(std::move(answer));
    }

    std::vector<Request> requests;
    // When set, every answer comes back through a post onto the requester's
    // executor, as the live transport hands back what curl did on the pool:
    // it then waits in that executor's queue while other work runs.
    bool answersByPost = false;

    std::vector<std::string> routes() const {
        std::vector<std::string> all;
        for (const auto& request : requests) {
            all.push_back(request.route());
        }
        return all;
    }
    std::size_t count(const std::string& route) const {
        std::size_t n = 0;
        for (const auto& request : requests) {
            n += request.route() == route ? 1U : 0U;
        }
        return n;
    }
    const Request* last(const std::string& route) const {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->route() == route) {
                return &*it;
            }
        }
        return nullptr;
    }

    Task<HTTPResponse> send(std::string path, std::string method, std::optional<std::string> body,
                            std::optional<std::string> bearer) override {
        Request request{method, path, body ? Json::parse(*body) : Json{}, bearer};
        requests.push_back(request);
        const Answer answer = next(request);
        if (answer.delay > Duration::zero()) {
            try {
                co_await clock_.sleep(answer.delay);
            } catch (const boost::system::system_error&) {
                throw TransportError(TransportErrorCode::cancelled, "request abandoned");
            }
        }
        if (answersByPost) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        if (answer.failure) {
            throw TransportError(*answer.failure, "scripted failure");
        }
        co_return HTTPResponse{answer.rawBody ? *answer.rawBody : answer.body.dump(), answer.status,
                               answer.retryAfter};
    }

private:
    Answer next(const Request& request) {
        const std::string route = request.route();
        if (auto found = queued_.find(route); found != queued_.end() && !found->second.empty()) {
            Answer answer = found->second.front();
            found->second.pop_front();
            return answer;
        }
        if (auto found = standing_.find(route); found != standing_.end()) {
            return found->second(request);
        }
        return Answer::error(404, "No such route in the test script.");
    }

    Clock& clock_;
    std::map<std::string, std::function<Answer(const Request&)>> standing_;
    std::map<std::string, std::deque<Answer>> queued_;
};

class MemoryStore final : public IdentityStore {
public:
    Identity identity;
    // The next read or save fails with this message (once each).
    std::optional<std::string> failRead;
    std::optional<std::string> failSave;
    // Keeps failRead for every read after the next one too.
    bool failEveryRead = false;
    int reads = 0;
    int saves = 0;

    Task<Identity> read() override {
        ++reads;
        if (failEveryRead && failRead) {
            throw ClientError::invalid(*failRead);
        }
        if (auto message = std::exchange(failRead, std::nullopt)) {
            throw ClientError::invalid(*message);
        }
        co_return identity;
    }

    Task<void> save(Identity changed) override {
        if (auto message = std::exchange(failSave, std::nullopt)) {
            throw ClientError::invalid(*message);
        }
        ++saves;
        identity = std::move(changed);
        co_return;
    }

    // What the controller keeps for the next helper, and how often it
    // wrote it.
    KeptState kept;
    int keeps = 0;
    Task<KeptState> readKept() override { co_return kept; }
    Task<void> keep(KeptState state) override {
        ++keeps;
        kept = std::move(state);
        co_return;
    }
};

class FakeEngine final : public TunnelEngine {
public:
    explicit FakeEngine(Clock& clock) : clock_{clock} {}

    // "start <node>" and "stop", in call order.
    std::vector<std::string> calls;
    // Every callback ever handed over, oldest first, so a test can report
    // events of a tunnel that was replaced.
    std::vector<std::function<void(EngineEvent)>> callbacks;
    std::vector<VPNConnection> grants;

    // How start behaves: report `connected` before returning, take `delay`
    // on the test clock, fail with `failStart` (once).
    bool connectOnStart = true;
    Duration startDelay{};
    std::optional<std::string> failStart;
    // Fails every start with this message while set.
    std::optional<std::string> failEveryStart;
    // The failures above are a gateway that never answered.
    bool silentGateway = false;
    Duration stopDelay{};

    bool running() const { return running_; }

    // Reports `event` on the callback of the latest tunnel (or of tunnel `index`).
    void report(EngineEvent event, std::optional<std::size_t> index = std::nullopt) {
        callbacks.at(index.value_or(callbacks.size() - 1))(event);
    }

    Task<void> start(VPNConnection grant, std::function<void(EngineEvent)> callback) override {
        calls.push_back("start " + grant.nodeId.value_or("?"));
        grants.push_back(grant);
        callbacks.push_back(callback);
        if (startDelay > Duration::zero()) {
            co_await clock_.sleep(startDelay);
        }
        if (auto message = std::exchange(failStart, std::nullopt)) {
            throw silentGateway ? ClientError::unreachable(*message)
                                : ClientError::invalid(*message);
        }
        if (failEveryStart) {
            throw silentGateway ? ClientError::unreachable(*failEveryStart)
                                : ClientError::invalid(*failEveryStart);
        }
        running_ = true;
        if (connectOnStart) {
            callback(EngineEvent::connected());
        }
    }

    Task<void> stop() override {
        calls.push_back("stop");
        if (stopDelay > Duration::zero()) {
            co_await clock_.sleep(stopDelay);
        }
        running_ = false;
    }

private:
    Clock& clock_;
    bool running_ = false;
};

// The kill switch as the controller sees it: logs "hold" (with the grant's
// node when there is one), "release" (with " lockdown" when the
// preferences keep the block) and "restore", each with how many engine calls
// came before it, so that tests can tell which side of a stop it fell.
class RecordingGuard final : public TrafficGuard {
public:
    explicit RecordingGuard(const FakeEngine& engine) : engine_{engine} {}

    struct Call {
        std::string what;
        std::size_t engineCallsBefore = 0;
        Preferences preferences;
        std::string node{};   // the location a hold keeps the tunnel wanted to
        std::string state{};  // what `observe` said when the call came
    };
    std::vector<Call> calls;
    // Read at every call (the controller's state, say); nothing when unset.
    std::function<std::string()> observe;
    // The next hold fails with this sentence (once).
    std::optional<std::string> failHold;
    bool holding = false;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            out.push_back(call.what);
        }
        return out;
    }

    Task<void> hold(const Preferences& preferences, const VPNConnection* grant,
                    const std::string& node) override {
        calls.push_back({grant != nullptr ? "hold " + grant->nodeId.value_or("?") : "hold",
                         engine_.calls.size(), preferences, node, observed()});
        if (auto message = std::exchange(failHold, std::nullopt)) {
            throw ClientError::invalid(*message);
        }
        holding = true;
        co_return;
    }

    // How many engine calls came before each `forget`.
    std::vector<std::size_t> forgotten;
    void forget(const Preferences&) override { forgotten.push_back(engine_.calls.size()); }

    Task<void> release(const Preferences& preferences) override {
        calls.push_back({preferences.blockWhenDisconnected ? "release lockdown" : "release",
                         engine_.calls.size(), preferences});
        holding = preferences.blockWhenDisconnected;
        co_return;
    }

    Task<void> restore() override {
        calls.push_back({"restore", engine_.calls.size(), {}});
        holding = false;
        co_return;
    }

private:
    std::string observed() const { return observe ? observe() : std::string{}; }

    const FakeEngine& engine_;
};

}  // namespace quorvane::testing
