/*
 * Turns the sandbox's state into one JSON object and back, and works out what state a grant is in
 * at a given moment. The writers and readers come in pairs, so a field renamed or made optional in
 * one has to change in the other as well. A grant's state is computed while writing, from its own
 * times and from the other grants of its device, and is not read back. The clock is not read here:
 * the caller passes `now`, so all grants in one document are judged at the same instant.
 */
#include "sandbox/sandbox_state.hpp"

namespace quorvane::sandbox {
namespace {

using nlohmann::json;

json deviceJson(const Device& d) {
    return {{"id", d.id},
            {"name", d.name},
            {"platform", d.platform},
            {"installationId", d.installationId},
            {"revoked", d.revoked}};
}

Device deviceFrom(const json& j) {
    return {.id = j.at("id").get<std::string>(),
            .name = j.at("name").get<std::string>(),
            .platform = j.at("platform").get<std::string>(),
            .installationId = j.at("installationId").get<std::string>(),
            .revoked = j.at("revoked").get<bool>()};
}

json codeJson(const Code& c) {
    json j = {{"code", c.code}};
    // An unused code leaves the key out instead of writing null: `codeFrom` takes the key's
    // presence as the sign of use and would throw on a null.
    if (c.deviceId) {
        j["deviceId"] = *c.deviceId;
    }
    return j;
}

Code codeFrom(const json& j) {
    Code code{.code = j.at("code").get<std::string>(), .deviceId = std::nullopt};
    if (j.contains("deviceId")) {
        code.deviceId = j.at("deviceId").get<std::string>();
    }
    return code;
}

// The state is passed in because it depends on the device's other grants, which this function
// cannot see.
json grantJson(const Grant& g, const std::string& state) {
    json j = {{"connectionId", g.connectionId},
              {"deviceId", g.deviceId},
              {"nodeId", g.nodeId},
              {"requestId", g.requestId},
              {"username", g.username},
              {"credential", g.credential},
              {"ipv4Only", g.ipv4Only},
              {"createdAt", g.createdAt},
              {"expiresAt", g.expiresAt},
              {"state", state}};
    if (g.releasedAt) {
        j["releasedAt"] = *g.releasedAt;
    }
    return j;
}

Grant grantFrom(const json& j) {
    Grant grant{.connectionId = j.at("connectionId").get<std::string>(),
                .deviceId = j.at("deviceId").get<std::string>(),
                .nodeId = j.at("nodeId").get<std::string>(),
                .requestId = j.at("requestId").get<std::string>(),
                .username = j.at("username").get<std::string>(),
                .credential = j.at("credential").get<std::string>(),
                .ipv4Only = j.at("ipv4Only").get<bool>(),
                .createdAt = j.at("createdAt").get<Millis>(),
                .expiresAt = j.at("expiresAt").get<Millis>(),
                .releasedAt = std::nullopt};
    if (j.contains("releasedAt")) {
        grant.releasedAt = j.at("releasedAt").get<Millis>();
    }
    return grant;
}

}  // namespace

std::string SandboxState::grantState(const Grant& grant, Millis now, Millis releaseWindow) const {
    if (grant.releasedAt) {
        return "released";
    }
    // Release is tested first, so a released grant stays "released" past its expiry. The bound is
    // inclusive: with `expiresAt` 5000 the grant is still usable at 4999 and expired at 5000.
    if (grant.expiresAt <= now) {
        return "expired";
    }
    for (const auto& other : grants) {
        // With a window of 1000, another grant released at 5000 holds this one in "switching"
        // through 5999; at 6000 the sum no longer exceeds `now` and it is "ready".
        if (other.deviceId == grant.deviceId && other.connectionId != grant.connectionId &&
            other.releasedAt && *other.releasedAt + releaseWindow > now) {
            return "switching";
        }
    }
    return "ready";
}

json SandboxState::toJson(Millis now, Millis releaseWindow) const {
    json deviceList = json::array();
    // The map key is not written apart, since each record carries its own id and `fromJson`
    // rebuilds the key from it.
    for (const auto& [id, device] : devices) {
        deviceList.push_back(deviceJson(device));
    }
    json codeList = json::array();
    for (const auto& code : codes) {
        codeList.push_back(codeJson(code));
    }
    json access = json::array();
    for (const auto& [token, a] : accessTokens) {
        access.push_back({{"token", token}, {"deviceId", a.deviceId}, {"expiresAt", a.expiresAt}});
    }
    json refresh = json::array();
    for (const auto& [token, deviceId] : refreshTokens) {
        refresh.push_back({{"token", token}, {"deviceId", deviceId}});
    }
    json grantList = json::array();
    for (const auto& grant : grants) {
        grantList.push_back(grantJson(grant, grantState(grant, now, releaseWindow)));
    }
    return {{"active", active},    {"suspended", suspended}, {"devices", deviceList},
            {"codes", codeList},   {"access", access},       {"refresh", refresh},
            {"grants", grantList}, {"available", available}};
}

SandboxState SandboxState::fromJson(const json& j) {
    SandboxState state;
    // `value` covers an absent field only; one that is there with the wrong type still throws.
    state.active = j.value("active", true);
    state.suspended = j.value("suspended", false);
    for (const auto& d : j.at("devices")) {
        Device device = deviceFrom(d);
        // If an id occurs twice, the later record wins. Codes and grants are appended instead,
        // which keeps their order.
        state.devices[device.id] = std::move(device);
    }
    for (const auto& c : j.at("codes")) {
        state.codes.push_back(codeFrom(c));
    }
    for (const auto& a : j.at("access")) {
        state.accessTokens[a.at("token").get<std::string>()] = {
            .deviceId = a.at("deviceId").get<std::string>(),
            .expiresAt = a.at("expiresAt").get<Millis>()};
    }
    for (const auto& r : j.at("refresh")) {
        state.refreshTokens[r.at("token").get<std::string>()] = r.at("deviceId").get<std::string>();
    }
    for (const auto& g : j.at("grants")) {
        state.grants.push_back(grantFrom(g));
    }
    // Without an "available" object the map stays empty, and `Service::load` then falls back on
    // each node's own setting.
    if (auto it = j.find("available"); it != j.end() && it->is_object()) {
        for (const auto& [id, available] : it->items()) {
            state.available[id] = available.get<bool>();
        }
    }
    return state;
}

}  // namespace quorvane::sandbox
