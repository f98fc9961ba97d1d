#pragma once

// Records the account service sends and the client keeps. Plain values; each
// decodes from and encodes to its JSON object form (core/records/json.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.hpp"
#include "core/records/json.hpp"

namespace quorvane {

struct Device {
    std::string id{};
    std::string name{};
    std::string platform{};

    static Device fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Device&) const = default;
};

// Carried and re-encoded; the client takes no decision on it.
struct Plan {
    std::string status{};
    std::optional<std::int64_t> periodEnd{};
    bool cancelAtEnd = false;
    std::int64_t failedPayments = 0;

    static Plan fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Plan&) const = default;
};

// Carried and re-encoded; the client takes no decision on it.
struct Entitlement {
    bool suspended = false;
    std::optional<std::int64_t> complimentaryUntil{};

    static Entitlement fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Entitlement&) const = default;
};

struct Account {
    Device device{};
    bool active = false;
    std::optional<Plan> plan{};
    std::optional<Entitlement> service{};

    static Account fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Account&) const = default;
};

// One gateway location. Equality compares every field; two nodes with the
// same `id` are nevertheless the same location (`sameLocation`).
struct Node {
    std::string id{};
    std::string locationId{};
    std::string name{};
    std::string country{};
    std::string countryCode{};
    std::string region{};
    std::string hostname{};
    std::int64_t port = 0;
    std::string protocol{};
    bool available = false;
    bool testing = false;
    std::optional<std::string> address{};
    std::optional<bool> ipv6{};

    static Node fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Node&) const = default;
    bool sameLocation(const Node& other) const { return id == other.id; }
};

struct Locations {
    std::vector<Node> locations{};

    static Locations fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Locations&) const = default;
};

// A connection grant. Only `state` is always present. `expiresAt` is Unix
// seconds on the wire, unlike every other point in time.
struct VPNConnection {
    std::optional<std::string> connectionId{};
    std::optional<std::string> nodeId{};
    std::string state{};
    std::optional<std::int64_t> expiresAt{};
    std::optional<std::int64_t> renewAfter{};
    std::optional<std::string> credential{};
    std::optional<std::string> username{};
    std::optional<std::string> profile{};
    std::optional<Node> node{};
    std::optional<bool> ipv4Only{};

    static VPNConnection fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const VPNConnection&) const = default;
};

// The bearer credentials of an activated device. The service sends only a
// lifetime ("expires_in"); the instant is fixed once, when first decoded,
// and always written back so a persisted copy keeps it.
struct Tokens {
    std::string accessToken{};
    std::string refreshToken{};
    std::int64_t expiresIn = 0;
    std::optional<Device> device{};
    SystemTime expiresAt{};

    // `now` is the moment of decoding, used only when "expiresAt" is absent.
    static Tokens fromJson(const Json& json, SystemTime now = std::chrono::system_clock::now());
    Json toJson() const;
    bool operator==(const Tokens&) const = default;
};

}  // namespace quorvane
