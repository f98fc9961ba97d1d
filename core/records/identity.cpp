/*
 * Converts the remembered identity to and from JSON through the checked field accessors, so a
 * wrong type or a missing required member throws and no half-filled record is returned. The
 * caller's clock value matters only to the nested tokens.
 */
#include "core/records/identity.hpp"

namespace quorvane {

using namespace field;

Identity Identity::fromJson(const Json& json, SystemTime now) {
    return Identity{
        .installationId = requiredString(json, "installationId"),
        .preferences = requiredRecord<Preferences>(json, "preferences"),
        .needsRecovery = requiredBool(json, "needsRecovery"),
        .signedOut = optionalBool(json, "signedOut").value_or(false),
        .lastDeviceName = optionalString(json, "lastDeviceName"),
        .tokens = optionalRecord<Tokens>(json, "tokens", now),
    };
}

Json Identity::toJson() const {
    Json out{
        {"installationId", installationId},
        {"preferences", preferences.toJson()},
        {"needsRecovery", needsRecovery},
    };
    // Written only when true; decoding reads an absent member as false, so both states survive a
    // round trip.
    if (signedOut) {
        out["signedOut"] = true;
    }
    putOptional(out, "lastDeviceName", lastDeviceName);
    putOptional(out, "tokens", tokens);
    return out;
}

}  // namespace quorvane
