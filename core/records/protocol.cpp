#include "core/records/protocol.hpp"

#include <chrono>

namespace quorvane {

using namespace field;

Preferences Preferences::fromJson(const Json& json) {
    return Preferences{
        .autoReconnect = requiredBool(json, "autoReconnect"),
        .ipv4Only = requiredBool(json, "ipv4Only"),
        .startWithMac = requiredBool(json, "startWithMac"),
        .lastNodeId = optionalString(json, "lastNodeId"),
        .allowLAN = optionalBool(json, "allowLAN").value_or(true),
        .blockWhenDisconnected = optionalBool(json, "blockWhenDisconnected").value_or(false),
        .connectAtStart = optionalBool(json, "connectAtStart").value_or(false),
    };
}

Json Preferences::toJson() const {
    Json out{
        {"autoReconnect", autoReconnect},
        {"ipv4Only", ipv4Only},
        {"startWithMac", startWithMac},
        {"allowLAN", allowLAN},
        {"blockWhenDisconnected", blockWhenDisconnected},
        {"connectAtStart", connectAtStart},
    };
    putOptional(out, "lastNodeId", lastNodeId);
    return out;
}

namespace {

// The account service's instants are Unix seconds; a value no SystemTime
// can hold is left out rather than wrapped.
std::optional<SystemTime> fromUnixSeconds(const std::optional<std::int64_t>& seconds) {
    using Seconds = std::chrono::seconds;
    constexpr auto limit = std::chrono::duration_cast<Seconds>(SystemTime::duration::max()).count();
    if (!seconds || *seconds > limit || *seconds < -limit) {
        return std::nullopt;
    }
    return SystemTime{Seconds{*seconds}};
}

}  // namespace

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

Json PlanSummary::toJson() const {
    Json out{{"cancelAtEnd", cancelAtEnd}};
    if (!status.empty()) {
        out["status"] = status;
    }
    putOptionalTime(out, "periodEnd", periodEnd);
    putOptionalTime(out, "complimentaryUntil", complimentaryUntil);
    return out;
}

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
    };
}

Json Snapshot::toJson() const {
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
    putOptional(out, "device", device);
    putOptional(out, "selectedNodeId", selectedNodeId);
    putOptionalTime(out, "connectedAt", connectedAt);
    putOptional(out, "suggestedDeviceName", suggestedDeviceName);
    putOptional(out, "plan", plan);
    return out;
}

Command Command::fromJson(const Json& json) {
    return Command{
        .operation = requiredString(json, "operation"),
        .activationCode = optionalString(json, "activationCode"),
        .deviceName = optionalString(json, "deviceName"),
        .nodeId = optionalString(json, "nodeId"),
        .preferences = optionalRecord<Preferences>(json, "preferences"),
    };
}

Json Command::toJson() const {
    Json out{{"operation", operation}};
    putOptional(out, "activationCode", activationCode);
    putOptional(out, "deviceName", deviceName);
    putOptional(out, "nodeId", nodeId);
    putOptional(out, "preferences", preferences);
    return out;
}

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
