#pragma once

// The helper's client of the account service: activation, the access token
// kept fresh with the refresh token, and one operation per endpoint.
//
// All operations run on the client's own strand and give it up at every
// wait (network, store, retry pause), so several may interleave; the one
// piece of state, the refresh in flight, changes only between two waits.

#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api/identity_store.hpp"
#include "core/api/transport.hpp"
#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/records/account.hpp"
#include "core/records/json.hpp"

namespace quorvane {

class APIClient {
public:
    // The answer of the endpoints whose answer carries nothing of interest:
    // any JSON value; a body that is not JSON (an empty one included) fails.
    struct Empty {
        static Empty fromJson(const Json&) { return {}; }
    };

    // A request body: string keys, string or boolean values.
    using Body = std::map<std::string, std::variant<std::string, bool>>;

    // The fixed texts of the client's own sign-in errors (APIError 401 with
    // authenticationLost) and of its validation failures (ClientError).
    static constexpr const char* notActivatedMessage = "Activate this Mac first.";
    static constexpr const char* refreshRefusedMessage = "Enter your activation code to continue.";
    static constexpr const char* refreshLostMessage =
        "Saved activation could not be renewed. Enter your activation code.";
    static constexpr const char* requestFailedMessage =
        "The account service could not complete the request.";
    static constexpr const char* deviceNameMessage =
        "Enter a device name between 1 and 60 characters.";
    static constexpr const char* alreadyActivatedMessage = "This Mac is already activated.";
    static constexpr const char* activationWithoutDeviceMessage =
        "The activation response did not include this device.";

    // `executor` is the loop the client's strand runs on; `store`,
    // `transport` and `clock` must outlive the client and every operation
    // started on it.
    APIClient(IdentityStore& store, HTTPTransport& transport, Clock& clock,
              const Executor& executor);

    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // Signs this device in with an activation code under the device name
    // `name` (trimmed; 1 to 60 user-perceived characters). On success the
    // store holds the new tokens, needsRecovery false, lastDeviceName `name`.
    Task<void> activate(std::string code, std::string name);

    // Makes the stored access token valid for more than 60 seconds,
    // refreshing it through one refresh shared by every caller meanwhile.
    Task<void> ensureAccess();

    Task<Account> account();
    // The service's "locations" list, unfiltered.
    Task<std::vector<Node>> locations();
    // Asks for a grant on `node`; each call carries a new "requestId".
    Task<VPNConnection> connect(std::string node, bool ipv4Only);
    Task<VPNConnection> status();
    Task<VPNConnection> renew(std::string id);
    // Goes out at once with whatever access token is stored (no refresh).
    Task<void> disconnect(std::string id);
    // `name` is sent exactly as given; the caller checks it.
    Task<void> rename(std::string name);
    // Leaves the store alone; forgetting the identity is the caller's job.
    Task<void> deactivate();

private:
    struct Refresh;

    template <class T>
    Task<T> raw(std::string path, std::string method, std::optional<Body> body,
                std::optional<std::string> bearer);
    template <class T>
    Task<T> request(std::string path, std::string method, std::optional<Body> body, bool renew);
    template <class T>
    T decodeAnswer(const std::string& bytes) const;

    Task<HTTPResponse> sendWithRetry(const std::string& path, const std::string& method,
                                     const std::optional<std::string>& body,
                                     const std::optional<std::string>& bearer);
    Task<void> ensureAccessHere();
    Task<void> activateHere(std::string code, std::string name);
    Task<void> runRefresh(std::shared_ptr<Refresh> refresh, Identity identity, Tokens tokens);
    Task<Tokens> refreshTokens(Identity identity, Tokens tokens);

    // Runs `task` on the client's strand and resumes the caller on its own
    // executor; the caller's cancellation reaches `task` while it runs
    // (runOn, which passes it on without co_spawn's unsafe hand-over).
    template <class T>
    Task<T> onStrand(Task<T> task);

    IdentityStore& store_;
    HTTPTransport& transport_;
    Clock& clock_;
    asio::strand<Executor> strand_;
    std::shared_ptr<Refresh> refreshing_;
};

// `name` trimmed of white space and line breaks at both ends, if that is 1
// to 60 user-perceived characters; else ClientError `invalid` with
// APIClient::deviceNameMessage.
std::string checkedDeviceName(std::string_view name);

}  // namespace quorvane
