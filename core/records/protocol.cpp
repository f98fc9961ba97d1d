/*
 * Turns the messages between the helper and its clients into JSON and back. Decoding works from
 * the outside in: a Reply decodes its Snapshot, which decodes its Preferences, and a failure gains
 * one key per level on its way out, so a bad app ID surfaces as
 * "snapshot.preferences.splitApps[1]". Fields are read in declaration order, and the first bad one
 * ends the decoding. A new field needs its line in both fromJson and toJson of its record, and
 * must be optional if messages written without it are still to decode.
 */
#include "core/records/protocol.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane {

using namespace field;

namespace {

// A missing or null mode reads as off, but an unknown name throws, because falling back to off
// would silently drop the user's split tunnelling choice.
SplitMode splitModeField(const Json& json) {
    const auto name = optionalString(json, "splitMode");
    if (!name) {
        return SplitMode::off;
    }
    const auto mode = splitModeFromName(*name);
    if (!mode) {
        throw DecodingError("splitMode", "expected \"off\", \"exclude\" or \"include\"");
    }
    return *mode;
}

// Stops at the first bad entry and names it by index, so a caller gets the whole list or an error,
// never a shortened list.
std::vector<std::string> splitAppsField(const Json& json) {
    const Json* value = present(json, "splitApps");
    if (value == nullptr) {
        return {};
    }
    if (!value->is_array()) {
        throw DecodingError("splitApps", "expected an array");
    }
    std::vector<std::string> apps;
    for (std::size_t i = 0; i < value->size(); ++i) {
        const std::string key = "splitApps[" + std::to_string(i) + "]";
        const Json& item = (*value)[i];
        if (!item.is_string()) {
            throw DecodingError(key, "expected a string");
        }
        auto id = item.get<std::string>();
        if (!validDesktopId(id)) {
            throw DecodingError(key, "not a desktop-file ID");
        }
        // The search covers only entries already accepted, so the later duplicate is blamed: if
        // entries 0 and 2 are equal, the error names "splitApps[2]". It has to come before the
        // push_back, which moves `id` away.
        if (std::find(apps.begin(), apps.end(), id) != apps.end()) {
            throw DecodingError(key, "an app named twice");
        }
        apps.push_back(std::move(id));
    }
    return apps;
}

}  // namespace

// Only the first three flags must be present. The value_or defaults repeat the member initialisers
// of the struct, since a designated initialiser overrides those; change a default in both places.
Preferences Preferences::fromJson(const Json& json) {
    return Preferences{
        .autoReconnect = requiredBool(json, "autoReconnect"),
        .ipv4Only = requiredBool(json, "ipv4Only"),
        .startWithMac = requiredBool(json, "startWithMac"),
        .lastNodeId = optionalString(json, "lastNodeId"),
        .allowLAN = optionalBool(json, "allowLAN").value_or(true),
        .blockWhenDisconnected = optionalBool(json, "blockWhenDisconnected").value_or(false),
        .connectAtStart = optionalBool(json, "connectAtStart").value_or(false),
        .splitMode = splitModeField(json),
        .splitApps = splitAppsField(json),
    };
}

// All fields but `lastNodeId` are written even when they equal their defaults, so the reader does
// not depend on its own defaults matching the writer's.
Json Preferences::toJson() const {
    Json out{
        {"autoReconnect", autoReconnect},
        {"ipv4Only", ipv4Only},
        {"startWithMac", startWithMac},
        {"allowLAN", allowLAN},
        {"blockWhenDisconnected", blockWhenDisconnected},
        {"connectAtStart", connectAtStart},
        {"splitMode", splitModeName(splitMode)},
        {"splitApps", splitApps},
    };
    putOptional(out, "lastNodeId", lastNodeId);
    return out;
}

namespace {

// The account service's instants are Unix seconds; a value no SystemTime
// can hold is left out rather than wrapped.
std::optional<SystemTime> fromUnixSeconds(const std::optional<std::int64_t>& seconds) {
    using Seconds = std::chrono::seconds;
    // The cast truncates, so `limit` whole seconds still fit the clock's own unit, and so does
    // -limit. With a 64-bit nanosecond clock the limit is 9,223,372,036 seconds.
    constexpr auto limit = std::chrono::duration_cast<Seconds>(SystemTime::duration::max()).count();
    if (!seconds || *seconds > limit || *seconds < -limit) {
        return std::nullopt;
    }
    return SystemTime{Seconds{*seconds}};
}

}  // namespace

// Plan and service are looked at separately: an account without a paid plan can still have a
// complimentary period, and then `status` stays empty while `complimentaryUntil` is set.
PlanSummary PlanSummary::of(const Account& account) {
    PlanSummary summary;
    if (account.plan) {
        summary.status = account.plan->status;
        summary.periodEnd = fromUnixSeconds(account.plan->periodEnd);
        summary.cancelAtEnd = account.plan->cancelAtEnd;
    }
    if (account.service) {
        summary.complimentaryUntil = fromUnixSeconds(account.service->complimentaryUntil);
    }
    return summary;
}

PlanSummary PlanSummary::fromJson(const Json& json) {
    return PlanSummary{
        .status = optionalString(json, "status").value_or(std::string{}),
        .periodEnd = optionalTime(json, "periodEnd"),
        .cancelAtEnd = optionalBool(json, "cancelAtEnd").value_or(false),
        .complimentaryUntil = optionalTime(json, "complimentaryUntil"),
    };
}

// An empty status is left out, and fromJson turns the missing key back into an empty string, so
// "no paid plan" survives the round trip.
Json PlanSummary::toJson() const {
    Json out{{"cancelAtEnd", cancelAtEnd}};
    if (!status.empty()) {
        out["status"] = status;
    }
    putOptionalTime(out, "periodEnd", periodEnd);
    putOptionalTime(out, "complimentaryUntil", complimentaryUntil);
    return out;
}

// `state` is accepted as any string and not compared with states::all. One malformed node fails
// the whole snapshot, with the node's index in the error.
Snapshot Snapshot::fromJson(const Json& json) {
    return Snapshot{
        .state = requiredString(json, "state"),
        .message = requiredString(json, "message"),
        .device = optionalRecord<Device>(json, "device"),
        .active = requiredBool(json, "active"),
        .nodes = requiredList<Node>(json, "nodes"),
        .selectedNodeId = optionalString(json, "selectedNodeId"),
        .connectedAt = optionalTime(json, "connectedAt"),
        .download = requiredInt(json, "download"),
        .upload = requiredInt(json, "upload"),
        .preferences = requiredRecord<Preferences>(json, "preferences"),
        .reauthRequired = requiredBool(json, "reauthRequired"),
        .suggestedDeviceName = optionalString(json, "suggestedDeviceName"),
        .version = requiredString(json, "version"),
        .plan = optionalRecord<PlanSummary>(json, "plan"),
        .splitUnavailable = optionalString(json, "splitUnavailable"),
    };
}

Json Snapshot::toJson() const {
    // Starts as an explicit array because a default Json is null: with no nodes it would stay
    // null, and requiredList in fromJson rejects null.
    Json nodeList = Json::array();
    for (const auto& node : nodes) {
        nodeList.push_back(node.toJson());
    }
    Json out{
        {"state", state},
        {"message", message},
        {"active", active},
        {"nodes", std::move(nodeList)},
        {"download", download},
        {"upload", upload},
        {"preferences", preferences.toJson()},
        {"reauthRequired", reauthRequired},
        {"version", version},
    };
    // Device and plan are records and are written through their own toJson, while the strings are
    // stored directly; putOptional picks the form at compile time.
    putOptional(out, "device", device);
    putOptional(out, "selectedNodeId", selectedNodeId);
    putOptionalTime(out, "connectedAt", connectedAt);
    putOptional(out, "suggestedDeviceName", suggestedDeviceName);
    putOptional(out, "plan", plan);
    putOptional(out, "splitUnavailable", splitUnavailable);
    return out;
}

// Only `operation` is required, and it is checked for being a string, not for being a known
// operation. Nor is it checked that the arguments fit it: a "connect" without `nodeId` decodes.
Command Command::fromJson(const Json& json) {
    return Command{
        .operation = requiredString(json, "operation"),
        .activationCode = optionalString(json, "activationCode"),
        .deviceName = optionalString(json, "deviceName"),
        .nodeId = optionalString(json, "nodeId"),
        .preferences = optionalRecord<Preferences>(json, "preferences"),
        .route = optionalString(json, "route"),
    };
}

Json Command::toJson() const {
    Json out{{"operation", operation}};
    putOptional(out, "activationCode", activationCode);
    putOptional(out, "deviceName", deviceName);
    putOptional(out, "nodeId", nodeId);
    putOptional(out, "preferences", preferences);
    putOptional(out, "route", route);
    return out;
}

// The snapshot is required even when `ok` is false, so a failed request still has to carry the
// helper's state.
Reply Reply::fromJson(const Json& json) {
    return Reply{
        .ok = requiredBool(json, "ok"),
        .snapshot = requiredRecord<Snapshot>(json, "snapshot"),
        .error = optionalString(json, "error"),
        .code = optionalString(json, "code"),
        .diagnostics = optionalRecord<Diagnostics>(json, "diagnostics"),
    };
}

Json Reply::toJson() const {
    Json out{{"ok", ok}, {"snapshot", snapshot.toJson()}};
    putOptional(out, "error", error);
    putOptional(out, "code", code);
    putOptional(out, "diagnostics", diagnostics);
    return out;
}

}  // namespace quorvane
