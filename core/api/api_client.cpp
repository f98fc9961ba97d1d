#include "core/api/api_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

#include "core/api/characters.hpp"
#include "core/async/run_on.hpp"
#include "core/records/errors.hpp"
#include "core/records/uuid.hpp"

namespace quorvane {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A token with this much life or less is refreshed before use.
constexpr seconds refreshMargin{60};
// The pause before the one repeat of a GET that got no answer.
constexpr milliseconds retryPause{500};
// The longest service message passed on, in user-perceived characters.
constexpr std::size_t maxMessageCharacters = 500;
constexpr std::size_t maxDeviceNameCharacters = 60;

// Every device registers under the platform name the service knows.
constexpr const char* platformName = "macOS";

APIError signInError(const char* message) {
    return APIError(401, message, {.authenticationLost = true});
}

void throwCancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> throwIfCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throwCancelled();
    }
}

std::string encodeBody(const APIClient::Body& body) {
    Json object = Json::object();
    for (const auto& [key, value] : body) {
        std::visit([&, &name = key](const auto& v) { object[name] = v; }, value);
    }
    return dumpJson(object);
}

// The service's own "error" text, cut to length, else the fixed message.
std::string serviceMessage(const std::string& body) {
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            return characterPrefix(error->get_ref<const std::string&>(), maxMessageCharacters);
        }
    }
    return APIClient::requestFailedMessage;
}

bool isSuccess(std::int64_t status) {
    return status >= 200 && status <= 299;
}

}  // namespace

std::string checkedDeviceName(std::string_view name) {
    std::string trimmed = trimWhitespace(name);
    const std::size_t length = characterCount(trimmed);
    if (length < 1 || length > maxDeviceNameCharacters) {
        throw ClientError::invalid(APIClient::deviceNameMessage);
    }
    return trimmed;
}

// The refresh in flight. Its waiters wait on `done`, which is cancelled
// when the refresh ends; `finished` tells that wake-up from a waiter's own
// cancellation.
struct APIClient::Refresh {
    explicit Refresh(const asio::strand<Executor>& strand) : done(strand) {
        done.expires_at(asio::steady_timer::time_point::max());
    }

    asio::steady_timer done;
    bool finished = false;
    std::exception_ptr error;
};

APIClient::APIClient(IdentityStore& store, HTTPTransport& transport, Clock& clock,
                     const Executor& executor)
    : store_(store), transport_(transport), clock_(clock), strand_(asio::make_strand(executor)) {}

template <class T>
Task<T> APIClient::onStrand(Task<T> task) {
    return runOn(strand_, std::move(task));
}

// ---- the request core ----------------------------------------------------

Task<HTTPResponse> APIClient::sendWithRetry(const std::string& path, const std::string& method,
                                            const std::optional<std::string>& body,
                                            const std::optional<std::string>& bearer) {
    try {
        co_return co_await transport_.send(path, method, body, bearer);
    } catch (const TransportError& error) {
        // Only a GET is safe to repeat, and a cancel is the caller's wish.
        if (method != "GET" || error.code() == TransportErrorCode::cancelled) {
            throw;
        }
    }
    co_await clock_.sleep(retryPause);
    co_return co_await transport_.send(path, method, body, bearer);
}

template <class T>
T APIClient::decodeAnswer(const std::string& bytes) const {
    if constexpr (std::is_same_v<T, Tokens>) {
        return decode<Tokens>(bytes, clock_.now());
    } else {
        return decode<T>(bytes);
    }
}

template <class T>
Task<T> APIClient::raw(std::string path, std::string method, std::optional<Body> body,
                       std::optional<std::string> bearer) {
    std::optional<std::string> encoded;
    if (body) {
        encoded = encodeBody(*body);
    }
    const HTTPResponse response = co_await sendWithRetry(path, method, encoded, bearer);
    if (isSuccess(response.status)) {
        co_return decodeAnswer<T>(response.body);
    }
    // Only a service that is overloaded or down asks to be left alone; a
    // Retry-After on any other refusal is not ours to obey.
    const bool busy = response.status == 429 || response.status == 503;
    throw APIError(response.status, serviceMessage(response.body),
                   {.authenticationLost = bearer.has_value() && response.status == 401,
                    .retryAfter = busy ? response.retryAfter : std::nullopt});
}

template <class T>
Task<T> APIClient::request(std::string path, std::string method, std::optional<Body> body,
                           bool renew) {
    if (renew) {
        co_await ensureAccessHere();
    }
    const Identity identity = co_await store_.read();
    if (!identity.tokens) {
        throw signInError(notActivatedMessage);
    }
    co_return co_await raw<T>(std::move(path), std::move(method), std::move(body),
                              identity.tokens->accessToken);
}

// ---- keeping the access token fresh --------------------------------------

Task<void> APIClient::ensureAccess() {
    return onStrand(ensureAccessHere());
}

Task<void> APIClient::ensureAccessHere() {
    const Identity identity = co_await store_.read();
    if (!identity.tokens) {
        throw signInError(notActivatedMessage);
    }
    if (identity.tokens->expiresAt > clock_.now() + refreshMargin) {
        co_return;
    }
    co_await throwIfCancelled();
    // No suspension from looking at refreshing_ to setting it: of several
    // callers that find the token stale together, only the first starts one.
    std::shared_ptr<Refresh> refresh = refreshing_;
    if (!refresh) {
        refresh = std::make_shared<Refresh>(strand_);
        refreshing_ = refresh;
        // Spawned from the strand, the refresh starts inline and may even
        // finish before co_spawn returns; `refresh` keeps its outcome.
        asio::co_spawn(strand_, runRefresh(refresh, identity, *identity.tokens), asio::detached);
    }
    if (!refresh->finished) {
        try {
            co_await refresh->done.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // Woken by the end of the refresh, or cancelled ourselves; a
            // cancelled waiter leaves and the refresh goes on.
            if (!refresh->finished) {
                throw;
            }
        }
    }
    if (refresh->error) {
        std::rethrow_exception(refresh->error);
    }
    co_await throwIfCancelled();
}

// Runs detached on the strand, so no waiter's cancel can stop it. It, not a
// waiter, clears refreshing_: a cancelled waiter leaving early must not let
// a second refresh spend the same refresh token.
Task<void> APIClient::runRefresh(std::shared_ptr<Refresh> refresh, Identity identity,
                                 Tokens tokens) {
    try {
        co_await refreshTokens(std::move(identity), std::move(tokens));
    } catch (...) {
        refresh->error = std::current_exception();
    }
    refresh->finished = true;
    if (refreshing_ == refresh) {
        refreshing_.reset();
    }
    refresh->done.cancel();
}

Task<Tokens> APIClient::refreshTokens(Identity identity, Tokens tokens) {
    const Body body{{"grant_type", std::string("refresh_token")},
                    {"refresh_token", tokens.refreshToken}};
    std::optional<Tokens> fresh;
    try {
        fresh = co_await raw<Tokens>("/oauth/token", "POST", body, std::nullopt);
    } catch (const APIError& error) {
        if (error.status == 400) {
            throw signInError(refreshRefusedMessage);
        }
        throw;
    } catch (const TransportError&) {
        // The answer never came, so whether the service already spent the
        // refresh token is unknown: forget it and recover on next sign-in.
    }
    if (!fresh) {
        identity.tokens.reset();
        identity.needsRecovery = true;
        identity.signedOut = true;
        if (tokens.device) {
            identity.lastDeviceName = tokens.device->name;
        }
        co_await store_.save(std::move(identity));
        throw signInError(refreshLostMessage);
    }
    fresh->device = tokens.device;
    Identity current = co_await store_.read();
    current.tokens = fresh;
    co_await store_.save(std::move(current));
    co_return std::move(*fresh);
}

// ---- activation ----------------------------------------------------------

Task<void> APIClient::activate(std::string code, std::string name) {
    return onStrand(activateHere(std::move(code), std::move(name)));
}

Task<void> APIClient::activateHere(std::string code, std::string name) {
    const std::string deviceName = checkedDeviceName(name);
    Identity identity = co_await store_.read();
    if (identity.tokens) {
        throw ClientError::invalid(alreadyActivatedMessage);
    }
    const bool replaceExisting = identity.needsRecovery;
    // Saved before anything is sent: an attempt that fails or is cut off
    // leaves the identity marked, so the next one asks the service to
    // replace the device record this one may have created.
    identity.needsRecovery = true;
    identity.lastDeviceName = deviceName;
    co_await store_.save(identity);

    const Body body{{"activationCode", trimWhitespace(code)},
                    {"name", deviceName},
                    {"platform", std::string(platformName)},
                    {"installationId", identity.installationId},
                    {"replaceExisting", replaceExisting}};
    Tokens tokens = co_await raw<Tokens>("/devices/activate", "POST", body, std::nullopt);
    if (!tokens.device) {
        throw ClientError::invalid(activationWithoutDeviceMessage);
    }
    identity.tokens = std::move(tokens);
    identity.needsRecovery = false;
    identity.signedOut = false;
    identity.lastDeviceName = deviceName;
    co_await store_.save(std::move(identity));
}

// ---- the endpoints -------------------------------------------------------

Task<Account> APIClient::account() {
    co_return co_await onStrand(request<Account>("/client/account", "GET", std::nullopt, true));
}

Task<std::vector<Node>> APIClient::locations() {
    Locations answer =
        co_await onStrand(request<Locations>("/client/locations", "GET", std::nullopt, true));
    co_return std::move(answer.locations);
}

Task<VPNConnection> APIClient::connect(std::string node, bool ipv4Only) {
    Body body{{"nodeId", std::move(node)}, {"ipv4Only", ipv4Only}, {"requestId", makeUUID()}};
    co_return co_await onStrand(
        request<VPNConnection>("/client/connect", "POST", std::move(body), true));
}

Task<VPNConnection> APIClient::status() {
    co_return co_await onStrand(
        request<VPNConnection>("/client/connection", "GET", std::nullopt, true));
}

Task<VPNConnection> APIClient::renew(std::string id) {
    Body body{{"connectionId", std::move(id)}};
    co_return co_await onStrand(
        request<VPNConnection>("/client/renew", "POST", std::move(body), true));
}

Task<void> APIClient::disconnect(std::string id) {
    Body body{{"connectionId", std::move(id)}};
    co_await onStrand(request<Empty>("/client/disconnect", "POST", std::move(body), false));
}

Task<void> APIClient::rename(std::string name) {
    Body body{{"name", std::move(name)}};
    co_await onStrand(request<Empty>("/client/device", "PATCH", std::move(body), true));
}

Task<void> APIClient::deactivate() {
    co_await onStrand(request<Empty>("/client/device", "DELETE", std::nullopt, true));
}

}  // namespace quorvane
