/*
 * Implements the in-memory store and the scripted transport. A store operation first lets other
 * queued work run, then counts itself, then acts. A request is recorded, takes the next scripted
 * answer for its path, waits on the test's clock and only then returns or throws.
 */
#include "tests/api/fakes.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/records/errors.hpp"

namespace quorvane::test {

namespace {

// Posting to the coroutine's own executor resumes it behind the handlers already queued there.
Task<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

Task<Identity> MemoryIdentityStore::read() {
    if (!immediate) {
        co_await yield();
    }
    ++reads;
    co_return identity;
}

Task<void> MemoryIdentityStore::save(Identity updated) {
    if (!immediate) {
        co_await yield();
    }
    // Counted before the failure check, so a failed save counts too but leaves the identity as it
    // was.
    ++saves;
    if (failSaves) {
        throw ClientError::invalid(*failSaves);
    }
    identity = std::move(updated);
}

Scripted reply(std::int64_t status, std::string body, Duration delay) {
    return {HTTPResponse{std::move(body), status}, delay};
}

Scripted fail(TransportErrorCode code, Duration delay) {
    return {code, delay};
}

Scripted hang() {
    // Only the negative delay matters here; the code is a filler for the variant.
    return {TransportErrorCode::other, Duration{-1}};
}

std::size_t ScriptedTransport::count(const std::string& path) const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return r.path == path; }));
}

Task<HTTPResponse> ScriptedTransport::send(std::string path, std::string method,
                                           std::optional<std::string> body,
                                           std::optional<std::string> bearer) {
    // Recorded before any wait, so requests that hang or get cancelled still show up in the count.
    sent.push_back({path, method, body, bearer, clock_.now()});
    Scripted scripted = reply(599, "{\"error\":\"unscripted request\"}");
    if (auto queued = script_.find(path); queued != script_.end() && !queued->second.empty()) {
        scripted = std::move(queued->second.front());
        queued->second.pop_front();
    }
    // A negative delay becomes 8,760 hours on the clock, so in practice only cancellation ends the
    // sleep.
    const Duration delay =
        scripted.delay < Duration::zero() ? std::chrono::hours{24 * 365} : scripted.delay;
    try {
        if (!immediate || delay != Duration::zero()) {
            co_await clock_.sleep(delay);
        }
    } catch (const boost::system::system_error&) {
        throw TransportError(TransportErrorCode::cancelled, "cancelled");
    }
    // Comes before the outcome is looked at, so scripted failures pass through the queue as well.
    if (answersByPost) {
        co_await yield();
    }
    if (auto* code = std::get_if<TransportErrorCode>(&scripted.outcome)) {
        throw TransportError(*code, "scripted failure");
    }
    co_return std::get<HTTPResponse>(scripted.outcome);
}

}  // namespace quorvane::test
