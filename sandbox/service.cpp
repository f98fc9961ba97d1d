#include "sandbox/service.hpp"

#include <algorithm>
#include <fstream>

#include "sandbox/pki.hpp"

namespace quorvane::sandbox {
namespace {

using nlohmann::json;
namespace chr = std::chrono;

HttpResponse error(int status, const std::string& message) {
    return {status, json{{"error", message}}};
}

std::optional<std::string> text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<bool> flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<std::int64_t> integer(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

bool present(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && !it->is_null();
}

std::string trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    auto begin = s.find_first_not_of(space);
    if (begin == std::string::npos) {
        return "";
    }
    auto end = s.find_last_not_of(space);
    return s.substr(begin, end - begin + 1);
}

std::size_t codePoints(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string makeCode() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string hex = randomHex(8);
    std::string code = "QRV-";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 4) {
            code += '-';
        }
        auto nibbles = static_cast<std::size_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
        code += alphabet[nibbles % 32];
    }
    return code;
}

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

std::vector<NodeSpec> defaultNodes() {
    return {
        NodeSpec{.id = "ams-1",
                 .locationId = "nl-ams",
                 .name = "Amsterdam",
                 .country = "Netherlands",
                 .countryCode = "NL",
                 .region = "North Holland",
                 .label = "ams1",
                 .port = 1194,
                 .protocol = "udp",
                 .address = "10.77.1.2"},
        NodeSpec{.id = "fra-1",
                 .locationId = "de-fra",
                 .name = "Frankfurt",
                 .country = "Germany",
                 .countryCode = "DE",
                 .region = "Hesse",
                 .label = "fra1",
                 .port = 443,
                 .protocol = "tcp",
                 .address = "10.77.2.2"},
    };
}

Service::Service(Options options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {
    if (options_.stateFile && std::filesystem::exists(*options_.stateFile)) {
        load();
    } else {
        mintCodes(options_.initialCodes);
    }
}

Service::Millis Service::now() const {
    return chr::duration_cast<chr::milliseconds>(clock_.now().time_since_epoch()).count();
}

std::string Service::hostname(const NodeSpec& node) const {
    return node.label + ".vpn." + options_.domain;
}

std::vector<std::string> Service::mintCodes(int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) {
        codes_.push_back({makeCode(), std::nullopt});
        made.push_back(codes_.back().code);
    }
    save();
    return made;
}

std::vector<std::string> Service::unusedCodes() const {
    std::vector<std::string> out;
    for (const auto& code : codes_) {
        if (!code.deviceId) {
            out.push_back(code.code);
        }
    }
    return out;
}

std::optional<Fault> Service::takeFault() {
    auto fault = fault_;
    fault_.reset();
    return fault;
}

// ---- account requests -------------------------------------------------

HttpResponse Service::api(const HttpRequest& request) {
    HttpResponse response = route(request);
    std::string path = request.target.substr(0, request.target.find('?'));
    requests_.push_back({request.method, path, response.status});
    save();
    return response;
}

HttpResponse Service::route(const HttpRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    json body = json::object();
    if (!request.body.empty()) {
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return error(400, "The request body is not a JSON object.");
        }
    }
    const std::string& method = request.method;
    if (path == "/api/devices/activate") {
        return method == "POST" ? activate(body) : error(405, "Method not allowed.");
    }
    if (path == "/api/oauth/token") {
        return method == "POST" ? token(body) : error(405, "Method not allowed.");
    }
    if (path.rfind("/api/client/", 0) != 0) {
        return error(404, "Not found.");
    }
    std::string reason;
    Device* device = bearer(request.authorization, reason);
    if (device == nullptr) {
        return error(401, reason);
    }
    struct Route {
        const char* method;
        const char* path;
        std::function<HttpResponse()> run;
    };
    const Route routes[] = {
        {"GET", "/api/client/account", [&] { return account(*device); }},
        {"GET", "/api/client/locations", [&] { return locations(); }},
        {"POST", "/api/client/connect", [&] { return connect(*device, body); }},
        {"GET", "/api/client/connection", [&] { return connection(*device); }},
        {"POST", "/api/client/renew", [&] { return renew(*device, body); }},
        {"POST", "/api/client/disconnect", [&] { return disconnect(*device, body); }},
        {"PATCH", "/api/client/device", [&] { return rename(*device, body); }},
        {"DELETE", "/api/client/device", [&] { return remove(*device); }},
    };
    bool known = false;
    for (const auto& r : routes) {
        if (path == r.path) {
            known = true;
            if (method == r.method) {
                return r.run();
            }
        }
    }
    return known ? error(405, "Method not allowed.") : error(404, "Not found.");
}

Service::Device* Service::bearer(const std::string& authorization, std::string& reason) {
    const std::string prefix = "Bearer ";
    if (authorization.rfind(prefix, 0) != 0) {
        reason = "Sign in first.";
        return nullptr;
    }
    auto it = accessTokens_.find(authorization.substr(prefix.size()));
    if (it == accessTokens_.end()) {
        reason = "This sign-in is no longer valid.";
        return nullptr;
    }
    if (it->second.expiresAt <= now()) {
        reason = "The access token has expired.";
        return nullptr;
    }
    auto device = devices_.find(it->second.deviceId);
    if (device == devices_.end() || device->second.revoked) {
        reason = "This device was removed from the account.";
        return nullptr;
    }
    return &device->second;
}

std::pair<std::string, std::string> Service::issueTokens(const Device& device) {
    std::string access = randomToken(32);
    std::string refresh = randomToken(32);
    accessTokens_[access] = {
        device.id, now() + chr::duration_cast<chr::milliseconds>(options_.lifetimes.token).count()};
    refreshTokens_[refresh] = device.id;
    return {access, refresh};
}

void Service::forgetTokens(const std::string& deviceId) {
    std::erase_if(accessTokens_, [&](const auto& e) { return e.second.deviceId == deviceId; });
    std::erase_if(refreshTokens_, [&](const auto& e) { return e.second == deviceId; });
}

HttpResponse Service::activate(const json& body) {
    auto code = text(body, "activationCode");
    auto name = text(body, "name");
    auto platform = text(body, "platform");
    auto installation = text(body, "installationId");
    bool replace = flag(body, "replaceExisting").value_or(false);
    if (!code || !name || !platform || !installation ||
        (present(body, "replaceExisting") && !flag(body, "replaceExisting"))) {
        return error(400, "The activation request is incomplete.");
    }
    std::string trimmed = trim(*name);
    if (trimmed.empty() || codePoints(trimmed) > 60) {
        return error(400, nameRule);
    }
    auto entry = std::find_if(codes_.begin(), codes_.end(),
                              [&](const Code& c) { return c.code == trim(*code); });
    if (entry == codes_.end()) {
        return error(400, "This activation code is invalid.");
    }
    Device* device = nullptr;
    if (entry->deviceId) {
        // A used code is accepted again only from the installation that
        // used it and asks to replace its record: the answer to its first
        // attempt never arrived.
        auto used = devices_.find(*entry->deviceId);
        if (!replace || used == devices_.end() || used->second.revoked ||
            used->second.installationId != *installation) {
            return error(400, "This activation code has already been used or was reset.");
        }
        device = &used->second;
    } else {
        if (replace) {
            for (auto& [id, d] : devices_) {
                if (d.installationId == *installation) {
                    device = &d;
                }
            }
        }
        auto activeCount = std::count_if(devices_.begin(), devices_.end(), [](const auto& e) {
            return !e.second.revoked && e.second.platform != "sandbox";
        });
        bool reusesSlot = device != nullptr && !device->revoked;
        if (!reusesSlot && activeCount >= maxDevices) {
            return error(409,
                         "This account already has three devices. Remove one on the account "
                         "page first.");
        }
    }
    if (device == nullptr) {
        std::string id = "d" + randomHex(8);
        device = &devices_[id];
        device->id = id;
    } else {
        forgetTokens(device->id);
        releaseGrants(device->id);
    }
    device->name = trimmed;
    device->platform = *platform;
    device->installationId = *installation;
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
    auto it = refreshTokens_.find(*refresh);
    if (it == refreshTokens_.end()) {
        return error(400, "The refresh token is not valid.");
    }
    auto device = devices_.find(it->second);
    // Refresh tokens rotate: the one just presented is spent either way.
    refreshTokens_.erase(it);
    if (device == devices_.end() || device->second.revoked) {
        return error(400, "The refresh token is not valid.");
    }
    auto [access, next] = issueTokens(device->second);
    return {200, json{{"access_token", access},
                      {"refresh_token", next},
                      {"token_type", "bearer"},
                      {"expires_in", options_.lifetimes.token.count()}}};
}

HttpResponse Service::account(const Device& device) const {
    std::int64_t periodEnd =
        chr::duration_cast<chr::seconds>(clock_.now().time_since_epoch()).count() + 30 * 86400;
    json plan = {{"status", active_ ? "active" : "canceled"},
                 {"periodEnd", periodEnd},
                 {"cancelAtEnd", false},
                 {"failedPayments", 0}};
    return {200,
            json{{"device",
                  json{{"id", device.id}, {"name", device.name}, {"platform", device.platform}}},
                 {"active", active_ && !suspended_},
                 {"plan", plan},
                 {"service", json{{"suspended", suspended_}}}}};
}

json Service::nodeJson(const NodeSpec& node) const {
    json j = {{"id", node.id},
              {"locationId", node.locationId},
              {"name", node.name},
              {"country", node.country},
              {"countryCode", node.countryCode},
              {"region", node.region},
              {"hostname", hostname(node)},
              {"port", node.port},
              {"protocol", node.protocol},
              {"available", node.available},
              {"testing", node.testing},
              {"ipv6", node.ipv6}};
    if (node.address) {
        j["address"] = *node.address;
    }
    return j;
}

HttpResponse Service::locations() const {
    json list = json::array();
    for (const auto& node : options_.nodes) {
        list.push_back(nodeJson(node));
    }
    return {200, json{{"locations", list}}};
}

const NodeSpec* Service::findNode(const std::string& id) const {
    for (const auto& node : options_.nodes) {
        if (node.id == id) {
            return &node;
        }
    }
    return nullptr;
}

Service::Grant* Service::findGrant(const std::string& connectionId) {
    for (auto& grant : grants_) {
        if (grant.connectionId == connectionId) {
            return &grant;
        }
    }
    return nullptr;
}

bool Service::held(const Grant& grant) const {
    return !grant.releasedAt && grant.expiresAt > now();
}

std::string Service::grantState(const Grant& grant) const {
    if (grant.releasedAt) {
        return "released";
    }
    if (grant.expiresAt <= now()) {
        return "expired";
    }
    Millis release = options_.lifetimes.release.count();
    for (const auto& other : grants_) {
        if (other.deviceId == grant.deviceId && other.connectionId != grant.connectionId &&
            other.releasedAt && *other.releasedAt + release > now()) {
            return "switching";
        }
    }
    return "ready";
}

void Service::releaseGrants(const std::string& deviceId) {
    for (auto& grant : grants_) {
        if (grant.deviceId == deviceId && !grant.releasedAt) {
            grant.releasedAt = now();
        }
    }
}

std::string Service::profile(const NodeSpec& node) const {
    auto key = options_.tlsCrypt.find(node.id);
    std::string profile = "# Quorvane gateway " + hostname(node) + "\nclient\ndev tun\nproto " +
                          node.protocol + "\nremote " + hostname(node) + " " +
                          std::to_string(node.port) + "\nremote-cert-tls server\n<ca>\n" +
                          options_.caPem + "</ca>\n";
    profile +=
        "<tls-crypt>\n" + (key == options_.tlsCrypt.end() ? "" : key->second) + "\n</tls-crypt>\n";
    return profile;
}

json Service::grantJson(const Grant& grant) const {
    json j = {{"connectionId", grant.connectionId},
              {"nodeId", grant.nodeId},
              {"state", grantState(grant)},
              {"expiresAt", grant.expiresAt / 1000},
              {"renewAfter", (grant.createdAt + (grant.expiresAt - grant.createdAt) / 2) / 1000},
              {"credential", grant.credential},
              {"username", grant.username},
              {"ipv4Only", grant.ipv4Only}};
    if (const NodeSpec* node = findNode(grant.nodeId)) {
        j["node"] = nodeJson(*node);
        j["profile"] = profile(*node);
    }
    return j;
}

HttpResponse Service::connect(const Device& device, const json& body) {
    auto nodeId = text(body, "nodeId");
    auto ipv4Only = flag(body, "ipv4Only");
    auto requestId = text(body, "requestId");
    if (!nodeId || !ipv4Only || !requestId || requestId->empty()) {
        return error(400, "The connection request is incomplete.");
    }
    if (!active_ || suspended_) {
        return error(403, "An active plan is required.");
    }
    const NodeSpec* node = findNode(*nodeId);
    if (node == nullptr) {
        return error(400, "This location does not exist.");
    }
    if (!node->available) {
        return error(409, "This location is temporarily unavailable.");
    }
    // A repeated request (same requestId) gets the grant it made before.
    for (const auto& grant : grants_) {
        if (grant.deviceId == device.id && grant.requestId == *requestId) {
            return {200, grantJson(grant)};
        }
    }
    releaseGrants(device.id);
    Grant grant;
    grant.connectionId = makeConnectionId();
    grant.deviceId = device.id;
    grant.nodeId = node->id;
    grant.requestId = *requestId;
    grant.username = "dev_" + device.id + "_" + randomHex(4);
    grant.credential = randomToken(36);
    grant.ipv4Only = *ipv4Only || !node->ipv6;
    grant.createdAt = now();
    grant.expiresAt =
        grant.createdAt + chr::duration_cast<chr::milliseconds>(options_.lifetimes.grant).count();
    grants_.push_back(grant);
    return {200, grantJson(grants_.back())};
}

HttpResponse Service::connection(const Device& device) {
    for (auto it = grants_.rbegin(); it != grants_.rend(); ++it) {
        if (it->deviceId == device.id && !it->releasedAt) {
            return {200, grantJson(*it)};
        }
    }
    return {200, json{{"state", "none"}}};
}

HttpResponse Service::renew(const Device& device, const json& body) {
    auto id = text(body, "connectionId");
    if (!id) {
        return error(400, "The renewal request is incomplete.");
    }
    if (nextRenewStatus_) {
        int status = *nextRenewStatus_;
        nextRenewStatus_.reset();
        return error(status, status == 403 ? "An active plan is required."
                                           : "This connection is no longer active.");
    }
    if (!active_ || suspended_) {
        return error(403, "An active plan is required.");
    }
    Grant* grant = findGrant(*id);
    if (grant == nullptr || grant->deviceId != device.id || !held(*grant)) {
        return error(409, "This connection is no longer active.");
    }
    grant->createdAt = now();
    grant->expiresAt =
        now() + chr::duration_cast<chr::milliseconds>(options_.lifetimes.grant).count();
    return {200, grantJson(*grant)};
}

HttpResponse Service::disconnect(const Device& device, const json& body) {
    auto id = text(body, "connectionId");
    if (!id) {
        return error(400, "The disconnect request is incomplete.");
    }
    Grant* grant = findGrant(*id);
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
    device.name = trimmed;
    return {200, json::object()};
}

HttpResponse Service::remove(Device& device) {
    std::string id = device.id;
    releaseGrants(id);
    forgetTokens(id);
    device.revoked = true;
    return {200, json::object()};
}

bool Service::checkLogin(const std::string& nodeId, const std::string& username,
                         const std::string& credential) {
    bool accepted = false;
    for (const auto& grant : grants_) {
        if (grant.nodeId == nodeId && grant.username == username &&
            grant.credential == credential && grantState(grant) == "ready") {
            auto device = devices_.find(grant.deviceId);
            accepted =
                device != devices_.end() && !device->second.revoked && active_ && !suspended_;
        }
    }
    logins_.push_back({nodeId, username, accepted});
    return accepted;
}

// ---- control interface ------------------------------------------------

HttpResponse Service::control(const HttpRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    json body = json::object();
    if (!request.body.empty()) {
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return error(400, "The request body is not a JSON object.");
        }
    }
    auto done = [this](json answer = json::object()) {
        save();
        return HttpResponse{200, std::move(answer)};
    };
    if (request.method == "GET" && path == "/control/state") {
        return {200, stateJson()};
    }
    if (request.method == "GET" && path == "/control/requests") {
        json list = json::array();
        for (const auto& r : requests_) {
            list.push_back({{"method", r.method}, {"path", r.path}, {"status", r.status}});
        }
        return {200, json{{"requests", list}}};
    }
    if (request.method == "GET" && path == "/control/logins") {
        json list = json::array();
        for (const auto& l : logins_) {
            list.push_back(
                {{"nodeId", l.nodeId}, {"username", l.username}, {"accepted", l.accepted}});
        }
        return {200, json{{"logins", list}}};
    }
    if (request.method != "POST") {
        return error(404, "Not found.");
    }
    if (path == "/control/codes") {
        auto count = integer(body, "count").value_or(1);
        if (count < 1 || count > 100) {
            return error(400, "count must be between 1 and 100.");
        }
        return done(json{{"codes", mintCodes(static_cast<int>(count))}});
    }
    if (path == "/control/revoke") {
        auto id = text(body, "deviceId");
        for (auto& [deviceId, device] : devices_) {
            if (!id || *id == deviceId) {
                device.revoked = true;
                forgetTokens(deviceId);
                releaseGrants(deviceId);
            }
        }
        return done();
    }
    if (path == "/control/plan") {
        auto active = flag(body, "active");
        auto suspended = flag(body, "suspended");
        if (!active && !suspended) {
            return error(400, "Give \"active\" or \"suspended\" as a boolean.");
        }
        active_ = active.value_or(active_);
        suspended_ = suspended.value_or(suspended_);
        return done();
    }
    if (path == "/control/node") {
        auto id = text(body, "nodeId");
        auto available = flag(body, "available");
        auto node = std::find_if(options_.nodes.begin(), options_.nodes.end(),
                                 [&](const NodeSpec& n) { return id && n.id == *id; });
        if (node == options_.nodes.end() || !available) {
            return error(400, "Give a known \"nodeId\" and \"available\" as a boolean.");
        }
        node->available = *available;
        return done();
    }
    if (path == "/control/renew") {
        auto status = integer(body, "status");
        if (!status || (*status != 403 && *status != 409)) {
            return error(400, "\"status\" must be 403 or 409.");
        }
        nextRenewStatus_ = static_cast<int>(*status);
        return done();
    }
    if (path == "/control/expire") {
        auto id = text(body, "connectionId");
        for (auto& grant : grants_) {
            if (!grant.releasedAt && (!id || *id == grant.connectionId)) {
                grant.expiresAt = now();
            }
        }
        return done();
    }
    if (path == "/control/next") {
        Fault fault;
        fault.stall = chr::milliseconds(integer(body, "stallMs").value_or(0));
        fault.status = static_cast<int>(integer(body, "status").value_or(0));
        fault.drop = flag(body, "drop").value_or(false);
        fault_ = fault;
        return done();
    }
    if (path == "/control/lifetimes") {
        if (auto token = integer(body, "token")) {
            options_.lifetimes.token = chr::seconds(*token);
        }
        if (auto grant = integer(body, "grant")) {
            options_.lifetimes.grant = chr::seconds(*grant);
        }
        if (auto release = integer(body, "releaseMs")) {
            options_.lifetimes.release = chr::milliseconds(*release);
        }
        return done();
    }
    if (path == "/control/grant") {
        // A grant for a device of the sandbox's own (not the client's), so a
        // benchmark or a test can run a bare OpenVPN client beside the product.
        auto nodeId = text(body, "nodeId");
        if (!nodeId || findNode(*nodeId) == nullptr) {
            return error(400, "Give a known \"nodeId\".");
        }
        Device& device = devices_["bench"];
        device = {"bench", "Sandbox bench", "sandbox", "BENCH", false};
        HttpResponse answer = connect(
            device, json{{"nodeId", *nodeId}, {"ipv4Only", true}, {"requestId", randomHex(8)}});
        save();
        return answer;
    }
    if (path == "/control/gateway") {
        auto id = text(body, "nodeId");
        auto running = flag(body, "running");
        if (!id || !running || findNode(*id) == nullptr) {
            return error(400, "Give a known \"nodeId\" and \"running\" as a boolean.");
        }
        if (!gatewaySwitch || !gatewaySwitch(*id, *running)) {
            return error(409, "The gateway could not be switched.");
        }
        return done();
    }
    return error(404, "Not found.");
}

json Service::stateJson() const {
    json devices = json::array();
    for (const auto& [id, d] : devices_) {
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"platform", d.platform},
                           {"installationId", d.installationId},
                           {"revoked", d.revoked}});
    }
    json codes = json::array();
    for (const auto& c : codes_) {
        json j = {{"code", c.code}};
        if (c.deviceId) {
            j["deviceId"] = *c.deviceId;
        }
        codes.push_back(j);
    }
    json access = json::array();
    for (const auto& [token, a] : accessTokens_) {
        access.push_back({{"token", token}, {"deviceId", a.deviceId}, {"expiresAt", a.expiresAt}});
    }
    json refresh = json::array();
    for (const auto& [token, deviceId] : refreshTokens_) {
        refresh.push_back({{"token", token}, {"deviceId", deviceId}});
    }
    json grants = json::array();
    for (const auto& g : grants_) {
        json j = {{"connectionId", g.connectionId},
                  {"deviceId", g.deviceId},
                  {"nodeId", g.nodeId},
                  {"requestId", g.requestId},
                  {"username", g.username},
                  {"credential", g.credential},
                  {"ipv4Only", g.ipv4Only},
                  {"createdAt", g.createdAt},
                  {"expiresAt", g.expiresAt},
                  {"state", grantState(g)}};
        if (g.releasedAt) {
            j["releasedAt"] = *g.releasedAt;
        }
        grants.push_back(j);
    }
    json nodes = json::object();
    for (const auto& n : options_.nodes) {
        nodes[n.id] = n.available;
    }
    return {{"active", active_}, {"suspended", suspended_}, {"devices", devices},
            {"codes", codes},    {"access", access},        {"refresh", refresh},
            {"grants", grants},  {"available", nodes}};
}

void Service::save() const {
    if (!options_.stateFile) {
        return;
    }
    writeFileAtomically(*options_.stateFile,
                        stateJson().dump(2, ' ', false, json::error_handler_t::replace), 0600);
}

void Service::load() {
    json state = json::parse(readFile(*options_.stateFile));
    active_ = state.value("active", true);
    suspended_ = state.value("suspended", false);
    for (const auto& d : state.at("devices")) {
        Device device{d.at("id").get<std::string>(), d.at("name").get<std::string>(),
                      d.at("platform").get<std::string>(),
                      d.at("installationId").get<std::string>(), d.at("revoked").get<bool>()};
        devices_[device.id] = device;
    }
    for (const auto& c : state.at("codes")) {
        Code code{c.at("code").get<std::string>(), std::nullopt};
        if (c.contains("deviceId")) {
            code.deviceId = c.at("deviceId").get<std::string>();
        }
        codes_.push_back(code);
    }
    for (const auto& a : state.at("access")) {
        accessTokens_[a.at("token").get<std::string>()] = {a.at("deviceId").get<std::string>(),
                                                           a.at("expiresAt").get<Millis>()};
    }
    for (const auto& r : state.at("refresh")) {
        refreshTokens_[r.at("token").get<std::string>()] = r.at("deviceId").get<std::string>();
    }
    for (const auto& g : state.at("grants")) {
        Grant grant;
        grant.connectionId = g.at("connectionId").get<std::string>();
        grant.deviceId = g.at("deviceId").get<std::string>();
        grant.nodeId = g.at("nodeId").get<std::string>();
        grant.requestId = g.at("requestId").get<std::string>();
        grant.username = g.at("username").get<std::string>();
        grant.credential = g.at("credential").get<std::string>();
        grant.ipv4Only = g.at("ipv4Only").get<bool>();
        grant.createdAt = g.at("createdAt").get<Millis>();
        grant.expiresAt = g.at("expiresAt").get<Millis>();
        if (g.contains("releasedAt")) {
            grant.releasedAt = g.at("releasedAt").get<Millis>();
        }
        grants_.push_back(grant);
    }
    for (auto& node : options_.nodes) {
        if (state.contains("available") && state["available"].contains(node.id)) {
            node.available = state["available"][node.id].get<bool>();
        }
    }
}

}  // namespace quorvane::sandbox
