#pragma once

// What the sandbox account service keeps about its account: the plan, the
// devices, the activation codes, the tokens, the grants and which locations
// take connections. Its one JSON form is both the state file and the
// control interface's "/control/state", so a test reads exactly what a
// restart would load.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::sandbox {

using Millis = std::int64_t;  // milliseconds since 1970-01-01 UTC

struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::string installationId;
    bool revoked = false;

    bool operator==(const Device&) const = default;
};

struct Code {
    std::string code;
    std::optional<std::string> deviceId;  // who used it

    bool operator==(const Code&) const = default;
};

struct Access {
    std::string deviceId;
    Millis expiresAt = 0;

    bool operator==(const Access&) const = default;
};

struct Grant {
    std::string connectionId;
    std::string deviceId;
    std::string nodeId;
    std::string requestId;
    std::string username;
    std::string credential;
    bool ipv4Only = true;
    Millis createdAt = 0;
    Millis expiresAt = 0;
    std::optional<Millis> releasedAt;

    bool operator==(const Grant&) const = default;
};

struct SandboxState {
    bool active = true;
    bool suspended = false;
    std::map<std::string, Device> devices;             // by device id
    std::vector<Code> codes;                           // in the order they were made
    std::map<std::string, Access> accessTokens;        // by token
    std::map<std::string, std::string> refreshTokens;  // token -> device id
    std::vector<Grant> grants;                         // in the order they were made
    std::map<std::string, bool> available;             // node id -> takes connections

    bool operator==(const SandboxState&) const = default;

    // "ready", "switching" (another grant of its device is still being
    // released, for `releaseWindow` after its release), "expired" or
    // "released", as of `now`.
    std::string grantState(const Grant& grant, Millis now, Millis releaseWindow) const;

    // Each grant's JSON also says its state as of `now`; that field is
    // derived, so `fromJson` ignores it.
    nlohmann::json toJson(Millis now, Millis releaseWindow) const;
    // Throws nlohmann::json::exception when a required field is missing or
    // of the wrong type; "active", "suspended" and "available" may be
    // absent.
    static SandboxState fromJson(const nlohmann::json& j);
};

}  // namespace quorvane::sandbox
