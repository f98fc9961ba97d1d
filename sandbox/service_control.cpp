// The control interface: what a test or the demo changes in the running
// service, and what it reads back.

#include "sandbox/pki.hpp"
#include "sandbox/routes.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {

using nlohmann::json;
namespace chr = std::chrono;

// Routes each control request to a Service method by method and path, and answers with what that
// method returns. A body that parseBody turns down ends the request before any route is matched,
// on a GET as much as on a POST. The handlers work on the members they share: state_ for devices,
// grants, plan and nodes, options_ for lifetimes, and fault_ and nextRenewStatus_ for failures set
// up in advance. State is saved here after a POST handler returns, so a new handler that changes
// state_ needs no save of its own.
HttpResponse Service::control(const HttpRequest& request) {
    const std::optional<json> body = parseBody(request.body);
    if (!body) {
        return notAnObject();
    }
    using Handler = HttpResponse (Service::*)(const json&);
    // All handlers take the parsed body, used or not, so that one table of member pointers can
    // hold them. A new route needs a row here and a method of this shape.
    static constexpr Route<Handler> routes[] = {
        {"GET", "/control/state", &Service::reportState},
        {"GET", "/control/requests", &Service::reportRequests},
        {"GET", "/control/logins", &Service::reportLogins},
        {"POST", "/control/codes", &Service::makeCodes},
        {"POST", "/control/revoke", &Service::revoke},
        {"POST", "/control/plan", &Service::setPlan},
        {"POST", "/control/node", &Service::setNode},
        {"POST", "/control/renew", &Service::failNextRenewal},
        {"POST", "/control/expire", &Service::expireGrants},
        {"POST", "/control/next", &Service::faultNextRequest},
        {"POST", "/control/lifetimes", &Service::setLifetimes},
        {"POST", "/control/grant", &Service::benchGrant},
        {"POST", "/control/gateway", &Service::switchGateway},
    };
    // Only the API tells a wrong method (405) from an unknown path.
    return dispatch(routes, request.method, pathOf(request.target), WrongMethod::notFound,
                    [&](Handler handler) {
                        // The answer is held back so that the save comes after the handler's
                        // change and before the response goes out.
                        HttpResponse answer = (this->*handler)(*body);
                        // A refused POST changed nothing, so saving it too
                        // writes the same state again.
                        if (request.method == "POST") {
                            save();
                        }
                        return answer;
                    });
}

HttpResponse Service::reportState(const json& /*body*/) {
    // The clock and the release window are passed in, so the state is reported as it stands at the
    // moment of the call.
    return {200, state_.toJson(now(), releaseWindow())};
}

HttpResponse Service::reportRequests(const json& /*body*/) {
    json list = json::array();
    for (const auto& r : requests_) {
        list.push_back({{"method", r.method}, {"path", r.path}, {"status", r.status}});
    }
    return {200, json{{"requests", list}}};
}

HttpResponse Service::reportLogins(const json& /*body*/) {
    json list = json::array();
    for (const auto& l : logins_) {
        list.push_back({{"nodeId", l.nodeId}, {"username", l.username}, {"accepted", l.accepted}});
    }
    return {200, json{{"logins", list}}};
}

HttpResponse Service::makeCodes(const json& body) {
    // Without a count one code is made. The range check comes before the cast to int, so mintCodes
    // gets a number from 1 to 100.
    auto count = integer(body, "count").value_or(1);
    if (count < 1 || count > 100) {
        return error(400, "count must be between 1 and 100.");
    }
    return {200, json{{"codes", mintCodes(static_cast<int>(count))}}};
}

HttpResponse Service::revoke(const json& body) {
    auto id = text(body, "deviceId");
    // Without a deviceId every device is revoked. An unknown id matches nothing and still answers
    // 200. Marking the device, dropping its tokens and releasing its grants belong together for
    // each match.
    for (auto& [deviceId, device] : state_.devices) {
        if (!id || *id == deviceId) {
            device.revoked = true;
            forgetTokens(deviceId);
            releaseGrants(deviceId);
        }
    }
    return {200, json::object()};
}

HttpResponse Service::setPlan(const json& body) {
    auto active = flag(body, "active");
    auto suspended = flag(body, "suspended");
    if (!active && !suspended) {
        return error(400, "Give \"active\" or \"suspended\" as a boolean.");
    }
    // A flag that was left out keeps its value: {"suspended": true} suspends the plan and leaves
    // active as it was.
    state_.active = active.value_or(state_.active);
    state_.suspended = suspended.value_or(state_.suspended);
    return {200, json::object()};
}

HttpResponse Service::setNode(const json& body) {
    auto id = text(body, "nodeId");
    auto available = flag(body, "available");
    // The id is tested before it is dereferenced for findNode. Refusing unknown nodes here also
    // matters because operator[] below would add an entry for them.
    if (!id || findNode(*id) == nullptr || !available) {
        return error(400, "Give a known \"nodeId\" and \"available\" as a boolean.");
    }
    state_.available[*id] = *available;
    return {200, json::object()};
}

HttpResponse Service::failNextRenewal(const json& body) {
    auto status = integer(body, "status");
    if (!status || (*status != 403 && *status != 409)) {
        return error(400, "\"status\" must be 403 or 409.");
    }
    // One status is held, not a queue: 403 followed by 409 before a renewal leaves 409.
    nextRenewStatus_ = static_cast<int>(*status);
    return {200, json::object()};
}

HttpResponse Service::expireGrants(const json& body) {
    auto id = text(body, "connectionId");
    for (auto& grant : state_.grants) {
        // Released grants keep their expiry. The others, or just the one named, expire at the
        // present moment, but releasedAt is not set here.
        if (!grant.releasedAt && (!id || *id == grant.connectionId)) {
            grant.expiresAt = now();
        }
    }
    return {200, json::object()};
}

HttpResponse Service::faultNextRequest(const json& body) {
    // The whole fault is replaced, not merged. {"stallMs": 200} sets a 200 ms stall and clears an
    // earlier status or drop, and {} resets all three.
    fault_ = Fault{.stall = chr::milliseconds(integer(body, "stallMs").value_or(0)),
                   .status = static_cast<int>(integer(body, "status").value_or(0)),
                   .drop = flag(body, "drop").value_or(false)};
    return {200, json::object()};
}

HttpResponse Service::setLifetimes(const json& body) {
    // Lifetimes left out stay as they are. The units differ: token and grant are given in seconds,
    // releaseMs in milliseconds, so "grant": 90 is a minute and a half and "releaseMs": 250 a
    // quarter second.
    if (auto token = integer(body, "token")) {
        options_.lifetimes.token = chr::seconds(*token);
    }
    if (auto grant = integer(body, "grant")) {
        options_.lifetimes.grant = chr::seconds(*grant);
    }
    if (auto release = integer(body, "releaseMs")) {
        options_.lifetimes.release = chr::milliseconds(*release);
    }
    return {200, json::object()};
}

// A grant for a device of the sandbox's own (not the client's), so a
// benchmark or a test can run a bare OpenVPN client beside the product.
HttpResponse Service::benchGrant(const json& body) {
    auto nodeId = text(body, "nodeId");
    if (!nodeId || findNode(*nodeId) == nullptr) {
        return error(400, "Give a known \"nodeId\".");
    }
    // The first call creates the entry and later calls overwrite it, so a bench device that
    // /control/revoke has marked is usable again with the next grant.
    Device& device = state_.devices["bench"];
    device = {.id = "bench",
              .name = "Sandbox bench",
              .platform = "sandbox",
              .installationId = "BENCH",
              .revoked = false};
    // The grant comes from the same connect method with a body built here; a random requestId is
    // drawn on each call to keep repeated grants apart.
    return connect(device,
                   json{{"nodeId", *nodeId}, {"ipv4Only", true}, {"requestId", randomHex(8)}});
}

HttpResponse Service::switchGateway(const json& body) {
    auto id = text(body, "nodeId");
    auto running = flag(body, "running");
    if (!id || !running || findNode(*id) == nullptr) {
        return error(400, "Give a known \"nodeId\" and \"running\" as a boolean.");
    }
    // An unset gatewaySwitch is tested before the call and answers 409, the same as a switch that
    // reports failure.
    if (!gatewaySwitch || !gatewaySwitch(*id, *running)) {
        return error(409, "The gateway could not be switched.");
    }
    return {200, json::object()};
}

}  // namespace quorvane::sandbox
