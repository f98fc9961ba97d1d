/*
 * Translates the account service's records between JSON objects and plain structs, with a fromJson
 * and toJson pair for each. Both directions spell their keys separately, so a key renamed in one
 * must be renamed in the other, or a record written here can't be read back. Account, Locations,
 * VPNConnection and Tokens hold other records, so a change to Device or Node also changes their
 * JSON form. Tokens alone depends on the clock, because its expiry may have to be computed from a
 * lifetime.
 */
#include "core/records/account.hpp"

namespace quorvane {

using namespace field;

// Here and in the other records, the designated initializers must follow the declaration order in
// account.hpp, or the code does not compile. A field left out of the list silently keeps its
// default.
Device Device::fromJson(const Json& json) {
    return Device{
        .id = requiredString(json, "id"),
        .name = requiredString(json, "name"),
        .platform = requiredString(json, "platform"),
    };
}

Json Device::toJson() const {
    return Json{{"id", id}, {"name", name}, {"platform", platform}};
}

Plan Plan::fromJson(const Json& json) {
    return Plan{
        .status = requiredString(json, "status"),
        .periodEnd = optionalInt(json, "periodEnd"),
        .cancelAtEnd = requiredBool(json, "cancelAtEnd"),
        .failedPayments = requiredInt(json, "failedPayments"),
    };
}

Json Plan::toJson() const {
    Json out{{"status", status}, {"cancelAtEnd", cancelAtEnd}, {"failedPayments", failedPayments}};
    putOptional(out, "periodEnd", periodEnd);
    return out;
}

Entitlement Entitlement::fromJson(const Json& json) {
    return Entitlement{
        .suspended = requiredBool(json, "suspended"),
        .complimentaryUntil = optionalInt(json, "complimentaryUntil"),
    };
}

Json Entitlement::toJson() const {
    Json out{{"suspended", suspended}};
    putOptional(out, "complimentaryUntil", complimentaryUntil);
    return out;
}

Account Account::fromJson(const Json& json) {
    return Account{
        .device = requiredRecord<Device>(json, "device"),
        .active = requiredBool(json, "active"),
        .plan = optionalRecord<Plan>(json, "plan"),
        .service = optionalRecord<Entitlement>(json, "service"),
    };
}

Json Account::toJson() const {
    Json out{{"device", device.toJson()}, {"active", active}};
    putOptional(out, "plan", plan);
    putOptional(out, "service", service);
    return out;
}

// Port and protocol are taken as sent, with no range or value check here;
// ProfileBuilder::checkGateway later insists on 1 to 65535 and on "udp" or "tcp".
Node Node::fromJson(const Json& json) {
    return Node{
        .id = requiredString(json, "id"),
        .locationId = requiredString(json, "locationId"),
        .name = requiredString(json, "name"),
        .country = requiredString(json, "country"),
        .countryCode = requiredString(json, "countryCode"),
        .region = requiredString(json, "region"),
        .hostname = requiredString(json, "hostname"),
        .port = requiredInt(json, "port"),
        .protocol = requiredString(json, "protocol"),
        .available = requiredBool(json, "available"),
        .testing = requiredBool(json, "testing"),
        .address = optionalString(json, "address"),
        .ipv6 = optionalBool(json, "ipv6"),
    };
}

Json Node::toJson() const {
    Json out{
        {"id", id},
        {"locationId", locationId},
        {"name", name},
        {"country", country},
        {"countryCode", countryCode},
        {"region", region},
        {"hostname", hostname},
        {"port", port},
        {"protocol", protocol},
        {"available", available},
        {"testing", testing},
    };
    putOptional(out, "address", address);
    // Unset is a third state beside true and false. ProfileBuilder::blocksIPv6 compares with true
    // explicitly, so an unset value counts as a node without IPv6.
    putOptional(out, "ipv6", ipv6);
    return out;
}

Locations Locations::fromJson(const Json& json) {
    return Locations{.locations = requiredList<Node>(json, "locations")};
}

Json Locations::toJson() const {
    // Starting from an explicit array keeps an empty list encoded as [], which a required list
    // needs when it is read back.
    Json nodes = Json::array();
    for (const auto& node : locations) {
        nodes.push_back(node.toJson());
    }
    return Json{{"locations", std::move(nodes)}};
}

// Only the state is required, so a grant with no node or profile still decodes. Code that needs
// them has to test first, as ProfileBuilder::checkGateway does before it reads the node's fields.
VPNConnection VPNConnection::fromJson(const Json& json) {
    return VPNConnection{
        .connectionId = optionalString(json, "connectionId"),
        .nodeId = optionalString(json, "nodeId"),
        .state = requiredString(json, "state"),
        .expiresAt = optionalInt(json, "expiresAt"),
        .renewAfter = optionalInt(json, "renewAfter"),
        .credential = optionalString(json, "credential"),
        .username = optionalString(json, "username"),
        .profile = optionalString(json, "profile"),
        .node = optionalRecord<Node>(json, "node"),
        .ipv4Only = optionalBool(json, "ipv4Only"),
    };
}

Json VPNConnection::toJson() const {
    Json out{{"state", state}};
    putOptional(out, "connectionId", connectionId);
    putOptional(out, "nodeId", nodeId);
    // A plain integer here, whereas Tokens passes its field of the same name through timeToJson;
    // the two forms are not interchangeable.
    putOptional(out, "expiresAt", expiresAt);
    putOptional(out, "renewAfter", renewAfter);
    putOptional(out, "credential", credential);
    putOptional(out, "username", username);
    putOptional(out, "profile", profile);
    putOptional(out, "node", node);
    putOptional(out, "ipv4Only", ipv4Only);
    return out;
}

namespace {

// now + expiresIn, refusing a lifetime that would leave the representable
// range instead of wrapping around.
SystemTime expiryFrom(SystemTime now, std::int64_t expiresIn) {
    // Bounds the conversion from seconds to clock ticks below. With a nanosecond clock,
    // 4'000'000'000 seconds become 4e18 ticks, under the 64-bit limit of about 9.2e18. Negative
    // lifetimes within the bound are accepted and give an expiry before now.
    constexpr std::int64_t maxLifetime = 4'000'000'000;  // about 126 years
    if (expiresIn > maxLifetime || expiresIn < -maxLifetime) {
        throw DecodingError("expires_in", "lifetime out of range");
    }
    const auto lifetime =
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds{expiresIn});
    SystemTime::rep sum = 0;
    // The bound above covers only the lifetime; the sum with now can still overflow, which is
    // undefined for signed integers. The builtin reports that by returning true.
    if (__builtin_add_overflow(now.time_since_epoch().count(), lifetime.count(), &sum)) {
        throw DecodingError("expires_in", "lifetime out of range");
    }
    return SystemTime{SystemTime::duration{sum}};
}

}  // namespace

Tokens Tokens::fromJson(const Json& json, SystemTime now) {
    Tokens tokens{
        .accessToken = requiredString(json, "access_token"),
        .refreshToken = requiredString(json, "refresh_token"),
        .expiresIn = requiredInt(json, "expires_in"),
        .device = optionalRecord<Device>(json, "device"),
    };
    // A stored instant wins over the lifetime. Tokens decoded at 12:00 with expires_in 3600 expire
    // at 13:00; read back from their own JSON at 12:30 they still expire at 13:00, not 13:30. In
    // that case expiryFrom is not called, so its range check does not apply either.
    const auto stored = optionalTime(json, "expiresAt");
    tokens.expiresAt = stored ? *stored : expiryFrom(now, tokens.expiresIn);
    return tokens;
}

Json Tokens::toJson() const {
    Json out{
        {"access_token", accessToken},
        {"refresh_token", refreshToken},
        {"expires_in", expiresIn},
        {"expiresAt", timeToJson(expiresAt)},
    };
    putOptional(out, "device", device);
    return out;
}

}  // namespace quorvane
