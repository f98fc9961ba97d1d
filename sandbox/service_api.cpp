// The account service's API: what a client of the real service relies on.

#include <algorithm>

#include "sandbox/pki.hpp"
#include "sandbox/routes.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {
namespace {

using nlohmann::json;
namespace chr = std::chrono;

std::string trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    auto begin = s.find_first_not_of(space);
    // A blank string has to leave here, as `substr` would throw on `npos`.
    if (begin == std::string::npos) {
        return "";
    }
    auto end = s.find_last_not_of(space);
    return s.substr(begin, end - begin + 1);
}

// Counts UTF-8 characters, not bytes, by skipping continuation bytes, whose top two bits are 10.
// "é" is C3 A9: C3 counts and A9 does not, which gives 1.
std::size_t codePoints(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lays 32 hex digits out in the 8-4-4-4-12 shape of an upper-case UUID. It takes the shape only;
// no version bits are set.
std::string makeConnectionId() {
    std::string hex = randomHex(16);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

constexpr int maxDevices = 3;
constexpr const char* nameRule = "Enter a device name between 1 and 60 characters.";

}  // namespace

// Saves after failed requests as well, because a handler may change state and still answer with an
// error: `token` spends the refresh token before it looks at the device. The log entry follows the
// handler since it needs the final status.
HttpResponse Service::api(const HttpRequest& request) {
    HttpResponse response = route(request);
    requests_.push_back({request.method, pathOf(request.target), response.status});
    save();
    return response;
}

HttpResponse Service::route(const HttpRequest& request) {
    const std::optional<json> body = parseBody(request.body);
    if (!body) {
        return notAnObject();
    }
    const std::string path = pathOf(request.target);
    // The prefix alone decides whether a sign-in is needed. Activation and token refresh lie
    // outside it, as their callers have no valid access token yet.
    if (!path.starts_with("/api/client/")) {
        using Open = HttpResponse (Service::*)(const json&);
        static constexpr Route<Open> open[] = {
            {"POST", "/api/devices/activate", &Service::activate},
            {"POST", "/api/oauth/token", &Service::token},
        };
        return dispatch(open, request.method, path, WrongMethod::notAllowed,
                        [&](Open handler) { return (this->*handler)(*body); });
    }
    std::string reason;
    // Runs before the path is looked up, so without a sign-in even an unknown path under the
    // prefix gets 401. The pointer leads into a `std::map` and stays valid through the handler,
    // because the client handlers do not erase devices.
    Device* device = bearer(request.authorization, reason);
    if (device == nullptr) {
        return error(401, reason);
    }
    using Client = HttpResponse (Service::*)(Device&, const json&);
    static constexpr Route<Client> client[] = {
        {"GET", "/api/client/account", &Service::account},
        {"GET", "/api/client/locations", &Service::locations},
        {"POST", "/api/client/connect", &Service::connect},
        {"GET", "/api/client/connection", &Service::connection},
        {"POST", "/api/client/renew", &Service::renew},
        {"POST", "/api/client/disconnect", &Service::disconnect},
        {"PATCH", "/api/client/device", &Service::rename},
        {"DELETE", "/api/client/device", &Service::remove},
    };
    return dispatch(client, request.method, path, WrongMethod::notAllowed,
                    [&](Client handler) { return (this->*handler)(*device, *body); });
}

Device* Service::bearer(const std::string& authorization, std::string& reason) {
    const std::string prefix = "Bearer ";
    // With position 0, `rfind` only tests whether the header starts with the prefix. The match is
    // exact, including case and the single space.
    if (authorization.rfind(prefix, 0) != 0) {
        reason = "Sign in first.";
        return nullptr;
    }
    auto it = state_.accessTokens.find(authorization.substr(prefix.size()));
    if (it == state_.accessTokens.end()) {
        reason = "This sign-in is no longer valid.";
        return nullptr;
    }
    // An expired token is not erased here, so asking again gets this same reason until
    // `forgetTokens` drops the token. The bound is inclusive, as it is for grants.
    if (it->second.expiresAt <= now()) {
        reason = "The access token has expired.";
        return nullptr;
    }
    auto device = state_.devices.find(it->second.deviceId);
    if (device == state_.devices.end() || device->second.revoked) {
        reason = "This device was removed from the account.";
        return nullptr;
    }
    return &device->second;
}

// Adds a pair and leaves the device's earlier access tokens alone; they run until their own
// expiry. Refresh tokens get no expiry and last until they are spent or forgotten. Lifetimes are
// in seconds and the state in milliseconds, so 3600 becomes 3600000 before it is added.
std::pair<std::string, std::string> Service::issueTokens(const Device& device) {
    std::string access = randomToken(32);
    std::string refresh = randomToken(32);
    state_.accessTokens[access] = {
        device.id, now() + chr::duration_cast<chr::milliseconds>(options_.lifetimes.token).count()};
    state_.refreshTokens[refresh] = device.id;
    return {access, refresh};
}

// Checks the whole request before changing anything, so a refused attempt does not use up the
// code. It then settles on a device record: the one a used code belongs to, the one this
// installation already has, or a new one. All three end in the same steps, which fill in the
// record, mark the code as used and issue tokens.
HttpResponse Service::activate(const json& body) {
    auto code = text(body, "activationCode");
    auto name = text(body, "name");
    auto platform = text(body, "platform");
    auto installation = text(body, "installationId");
    bool replace = flag(body, "replaceExisting").value_or(false);
    // An absent "replaceExisting" counts as false, but one that is present and does not read as a
    // flag is refused.
    if (!code || !name || !platform || !installation ||
        (present(body, "replaceExisting") && !flag(body, "replaceExisting"))) {
        return error(400, "The activation request is incomplete.");
    }
    std::string trimmed = trim(*name);
    if (trimmed.empty() || codePoints(trimmed) > 60) {
        return error(400, nameRule);
    }
    auto entry = std::find_if(state_.codes.begin(), state_.codes.end(),
                              [&](const Code& c) { return c.code == trim(*code); });
    if (entry == state_.codes.end()) {
        return error(400, "This activation code is invalid.");
    }
    Device* device = nullptr;
    if (entry->deviceId) {
        // A used code is accepted again only from the installation that
        // used it and asks to replace its record: the answer to its first
        // attempt never arrived.
        auto used = state_.devices.find(*entry->deviceId);
        if (!replace || used == state_.devices.end() || used->second.revoked ||
            used->second.installationId != *installation) {
            return error(400, "This activation code has already been used or was reset.");
        }
        // No slot check is needed on this path: the record is not revoked and has its place
        // already.
        device = &used->second;
    } else {
        if (replace) {
            // Revoked records match too, so a removed device can come back under its old id. If
            // several records match, the last in id order is taken.
            for (auto& [id, d] : state_.devices) {
                if (d.installationId == *installation) {
                    device = &d;
                }
            }
        }
        auto activeCount = std::count_if(
            state_.devices.begin(), state_.devices.end(),
            [](const auto& e) { return !e.second.revoked && e.second.platform != "sandbox"; });
        // A replaced device that is still active keeps its slot, so it passes even when three are
        // in use. A revoked one gave its slot up and needs a free one, just like a new device.
        // Devices on the "sandbox" platform are not counted.
        bool reusesSlot = device != nullptr && !device->revoked;
        if (!reusesSlot && activeCount >= maxDevices) {
            return error(409,
                         "This account already has three devices. Remove one on the account "
                         "page first.");
        }
    }
    if (device == nullptr) {
        std::string id = "d" + randomHex(8);
        device = &state_.devices[id];
        device->id = id;
    } else {
        // Ends the old sign-ins and connections of the reused record. This has to come before
        // `issueTokens`, or it would drop the new tokens as well.
        forgetTokens(device->id);
        releaseGrants(device->id);
    }
    device->name = trimmed;
    device->platform = *platform;
    device->installationId = *installation;
    // Needed for a record that was removed earlier; while it is revoked, `bearer` would refuse the
    // tokens issued below.
    device->revoked = false;
    entry->deviceId = device->id;
    auto [access, refresh] = issueTokens(*device);
    return {
        200,
        json{{"access_token", access},
             {"refresh_token", refresh},
             {"token_type", "bearer"},
             {"expires_in", options_.lifetimes.token.count()},
             {"device",
              json{{"id", device->id}, {"name", device->name}, {"platform", device->platform}}}}};
}

HttpResponse Service::token(const json& body) {
    auto grantType = text(body, "grant_type");
    auto refresh = text(body, "refresh_token");
    if (!grantType || *grantType != "refresh_token" || !refresh) {
        return error(400, "The token request is not valid.");
    }
    auto it = state_.refreshTokens.find(*refresh);
    if (it == state_.refreshTokens.end()) {
        return error(400, "The refresh token is not valid.");
    }
    // Looked up before the erase, which invalidates `it` and the device id it holds.
    auto device = state_.devices.find(it->second);
    // Refresh tokens rotate: the one just presented is spent either way.
    state_.refreshTokens.erase(it);
    if (device == state_.devices.end() || device->second.revoked) {
        return error(400, "The refresh token is not valid.");
    }
    auto [access, next] = issueTokens(device->second);
    return {200, json{{"access_token", access},
                      {"refresh_token", next},
                      {"token_type", "bearer"},
                      {"expires_in", options_.lifetimes.token.count()}}};
}

HttpResponse Service::account(Device& device, const json& /*body*/) {
    // Always 30 days (2,592,000 seconds) ahead of the current time, so it moves on with each
    // request. It is in seconds, unlike the milliseconds kept in the state.
    std::int64_t periodEnd =
        chr::duration_cast<chr::seconds>(clock_.now().time_since_epoch()).count() + 30 * 86400;
    json plan = {{"status", state_.active ? "active" : "canceled"},
                 {"periodEnd", periodEnd},
                 {"cancelAtEnd", false},
                 {"failedPayments", 0}};
    return {200,
            json{{"device",
                  json{{"id", device.id}, {"name", device.name}, {"platform", device.platform}}},
                 {"active", state_.active && !state_.suspended},
                 {"plan", plan},
                 {"service", json{{"suspended", state_.suspended}}}}};
}

// "available" is the current setting, not the one the node started with. "address" is left out
// when the node has none.
json Service::nodeJson(const NodeOptions& node) const {
    json j = {{"id", node.id},
              {"locationId", node.locationId},
              {"name", node.name},
              {"country", node.country},
              {"countryCode", node.countryCode},
              {"region", node.region},
              {"hostname", hostname(node)},
              {"port", node.port},
              {"protocol", node.protocol},
              {"available", available(node)},
              {"testing", node.testing},
              {"ipv6", node.ipv6}};
    if (node.address) {
        j["address"] = *node.address;
    }
    return j;
}

HttpResponse Service::locations(Device& /*device*/, const json& /*body*/) {
    json list = json::array();
    for (const auto& node : options_.nodes) {
        list.push_back(nodeJson(node));
    }
    return {200, json{{"locations", list}}};
}

// Builds an OpenVPN client profile with the CA and the node's static key inline. `caPem` has to
// end in a newline, because the closing ca tag follows it directly; the key gets a newline added.
std::string Service::profile(const NodeOptions& node) const {
    auto key = options_.tlsCrypt.find(node.id);
    std::string profile = "# Quorvane gateway " + hostname(node) + "\nclient\ndev tun\nproto " +
                          node.protocol + "\nremote " + hostname(node) + " " +
                          std::to_string(node.port) + "\nremote-cert-tls server\n<ca>\n" +
                          options_.caPem + "</ca>\n";
    profile +=
        "<tls-crypt>\n" + (key == options_.tlsCrypt.end() ? "" : key->second) + "\n</tls-crypt>\n";
    return profile;
}

// Wider than the "ready" state: a grant in "switching" is held too, so it can be renewed before
// the gateway accepts it.
bool Service::held(const Grant& grant) const {
    return !grant.releasedAt && grant.expiresAt > now();
}

json Service::grantJson(const Grant& grant) const {
    json j = {{"connectionId", grant.connectionId},
              {"nodeId", grant.nodeId},
              {"state", state_.grantState(grant, now(), releaseWindow())},
              {"expiresAt", grant.expiresAt / 1000},
              {"renewAfter", (grant.createdAt + (grant.expiresAt - grant.createdAt) / 2) / 1000},
              {"credential", grant.credential},
              {"username", grant.username},
              {"ipv4Only", grant.ipv4Only}};
    // A grant loaded from the state file may name a node that is no longer offered; it is then
    // answered without "node" and "profile".
    if (const NodeOptions* node = findNode(grant.nodeId)) {
        j["node"] = nodeJson(*node);
        j["profile"] = profile(*node);
    }
    return j;
}

HttpResponse Service::connect(Device& device, const json& body) {
    auto nodeId = text(body, "nodeId");
    auto ipv4Only = flag(body, "ipv4Only");
    auto requestId = text(body, "requestId");
    if (!nodeId || !ipv4Only || !requestId || requestId->empty()) {
        return error(400, "The connection request is incomplete.");
    }
    if (!state_.active || state_.suspended) {
        return error(403, "An active plan is required.");
    }
    const NodeOptions* node = findNode(*nodeId);
    if (node == nullptr) {
        return error(400, "This location does not exist.");
    }
    if (!available(*node)) {
        return error(409, "This location is temporarily unavailable.");
    }
    // A repeated request (same requestId) gets the grant it made before.
    for (const auto& grant : state_.grants) {
        // The grant's state is not looked at, so a repeated id gets its old grant back even when
        // that is released or expired. A new connection needs a new `requestId`.
        if (grant.deviceId == device.id && grant.requestId == *requestId) {
            return {200, grantJson(grant)};
        }
    }
    // Must come before the new grant is stored, or that one would be released as well. Anything
    // released here makes the new grant start as "switching", and an expired grant that was not
    // yet released counts too.
    releaseGrants(device.id);
    Grant grant;
    grant.connectionId = makeConnectionId();
    grant.deviceId = device.id;
    grant.nodeId = node->id;
    grant.requestId = *requestId;
    grant.username = "dev_" + device.id + "_" + randomHex(4);
    grant.credential = randomToken(36);
    // True if the client asks for it or the node has no IPv6. A client that sends false to a node
    // without IPv6 still gets true.
    grant.ipv4Only = *ipv4Only || !node->ipv6;
    grant.createdAt = now();
    grant.expiresAt =
        grant.createdAt + chr::duration_cast<chr::milliseconds>(options_.lifetimes.grant).count();
    state_.grants.push_back(grant);
    return {200, grantJson(state_.grants.back())};
}

HttpResponse Service::connection(Device& device, const json& /*body*/) {
    // Searches from the newest grant back. Expiry does not matter here, so a grant that ran out
    // without being released is returned with state "expired".
    for (auto it = state_.grants.rbegin(); it != state_.grants.rend(); ++it) {
        if (it->deviceId == device.id && !it->releasedAt) {
            return {200, grantJson(*it)};
        }
    }
    return {200, json{{"state", "none"}}};
}

HttpResponse Service::renew(Device& device, const json& body) {
    auto id = text(body, "connectionId");
    if (!id) {
        return error(400, "The renewal request is incomplete.");
    }
    // A one-time answer that comes ahead of the plan and grant checks and leaves the grant as it
    // was. A request without a `connectionId` does not use it up.
    if (nextRenewStatus_) {
        int status = *nextRenewStatus_;
        nextRenewStatus_.reset();
        return error(status, status == 403 ? "An active plan is required."
                                           : "This connection is no longer active.");
    }
    if (!state_.active || state_.suspended) {
        return error(403, "An active plan is required.");
    }
    Grant* grant = findGrant(*id);
    // An unknown id, another device's grant and one that has ended all get the same answer.
    if (grant == nullptr || grant->deviceId != device.id || !held(*grant)) {
        return error(409, "This connection is no longer active.");
    }
    // The start moves along with the expiry because `renewAfter` is the midpoint of the two. For a
    // 600 s grant renewed at 300 s, the midpoint is 600 s; with the old start of 0 it would be 450
    // s. Username and credential stay the same.
    grant->createdAt = now();
    grant->expiresAt =
        now() + chr::duration_cast<chr::milliseconds>(options_.lifetimes.grant).count();
    return {200, grantJson(*grant)};
}

HttpResponse Service::disconnect(Device& device, const json& body) {
    auto id = text(body, "connectionId");
    if (!id) {
        return error(400, "The disconnect request is incomplete.");
    }
    Grant* grant = findGrant(*id);
    // Repeating the call is harmless: the first release time stays, and the answer is 200 either
    // way. A grant of another device is left untouched.
    if (grant != nullptr && grant->deviceId == device.id && !grant->releasedAt) {
        grant->releasedAt = now();
    }
    return {200, json::object()};
}

HttpResponse Service::rename(Device& device, const json& body) {
    auto name = text(body, "name");
    if (!name) {
        return error(400, nameRule);
    }
    std::string trimmed = trim(*name);
    if (trimmed.empty() || codePoints(trimmed) > 60) {
        return error(400, nameRule);
    }
    // Changes the record in place; `api` saves it once the handler returns.
    device.name = trimmed;
    return {200, json::object()};
}

HttpResponse Service::remove(Device& device, const json& /*body*/) {
    std::string id = device.id;
    releaseGrants(id);
    forgetTokens(id);
    // The record is marked, not erased. That frees its slot, and `activate` can still find it by
    // installation and revive it. The token used for this request is already gone by now, so the
    // sign-in ends with this answer.
    device.revoked = true;
    return {200, json::object()};
}

}  // namespace quorvane::sandbox
