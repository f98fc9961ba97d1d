#pragma once

// The messages between the app (or quorvanectl) and the helper: one Command
// in, one Reply out, each Reply carrying the helper's whole Snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/records/account.hpp"
#include "core/records/diagnostics.hpp"
#include "core/records/json.hpp"
#include "core/records/product.hpp"
#include "core/records/split_tunnel.hpp"

namespace quorvane {

// Values of Snapshot::state. No other value is ever produced.
namespace states {
inline constexpr std::string_view unactivated = "unactivated";
inline constexpr std::string_view disconnected = "disconnected";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view switching = "switching";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view reconnecting = "reconnecting";
inline constexpr std::string_view cancelling = "cancelling";
inline constexpr std::string_view disconnecting = "disconnecting";
inline constexpr std::string_view attention = "attention";
inline constexpr std::array<std::string_view, 9> all = {
    unactivated,  disconnected, connecting,    switching, connected,
    reconnecting, cancelling,   disconnecting, attention,
};
}  // namespace states

// Values of Command::operation.
namespace operations {
inline constexpr std::string_view status = "status";
inline constexpr std::string_view cancel = "cancel";
inline constexpr std::string_view disconnect = "disconnect";
inline constexpr std::string_view refresh = "refresh";
inline constexpr std::string_view activate = "activate";
inline constexpr std::string_view connect = "connect";
inline constexpr std::string_view rename = "rename";
inline constexpr std::string_view preferences = "preferences";
inline constexpr std::string_view deactivate = "deactivate";
// Answered by the helper itself, not the controller: the report of its
// checks and recent events in Reply::diagnostics.
inline constexpr std::string_view diagnostics = "diagnostics";
// Disconnects and lifts every rule of the kill switch, lockdown included:
// the way out when the network seems stuck.
inline constexpr std::string_view restoreNetwork = "restoreNetwork";
// Answered by the helper itself: moves the asking process (quorvanectl
// run) into a cgroup of its own that split tunnelling treats as
// Command::route says ("bypass" or "tunnel").
inline constexpr std::string_view run = "run";
inline constexpr std::array<std::string_view, 12> all = {
    status, cancel,      disconnect, refresh,     activate,       connect,
    rename, preferences, deactivate, diagnostics, restoreNetwork, run,
};
}  // namespace operations

// Values of Reply::code besides the decimal status of an APIError.
namespace codes {
inline constexpr std::string_view cancelled = "CANCELLED";
inline constexpr std::string_view reactivate = "REACTIVATE";
}  // namespace codes

struct Preferences {
    bool autoReconnect = true;
    bool ipv4Only = false;
    bool startWithMac = false;
    std::optional<std::string> lastNodeId{};
    // The kill switch: whether the local network stays reachable while
    // traffic outside the tunnel is blocked, and whether the block also
    // holds while disconnected (lockdown). Optional in the record: files
    // written before these existed decode with the defaults.
    bool allowLAN = true;
    bool blockWhenDisconnected = false;
    // When the helper starts and the device is active, it connects to
    // `lastNodeId` by itself. Optional in the record, as above.
    bool connectAtStart = false;
    // Split tunnelling: the mode and the apps it names, by desktop-file ID.
    // Optional in the record (older files decode as off with no apps); an
    // unknown mode, a malformed ID or an ID named twice fails decoding.
    SplitMode splitMode = SplitMode::off;
    std::vector<std::string> splitApps{};

    static Preferences fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Preferences&) const = default;
};

// What the app and quorvanectl tell of the account's standing: the paid
// plan's end or renewal and a complimentary period, as the account service
// last reported them. The service sends Unix seconds; here they are points
// in time like every other of the protocol. Every key is optional, so that
// a peer which knows only some of them still decodes.
struct PlanSummary {
    // The service's own word for the plan ("active", "past_due", ...);
    // empty when the account has no paid plan.
    std::string status{};
    std::optional<SystemTime> periodEnd{};
    // The plan ends at `periodEnd` instead of renewing.
    bool cancelAtEnd = false;
    std::optional<SystemTime> complimentaryUntil{};

    static PlanSummary of(const Account& account);
    static PlanSummary fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const PlanSummary&) const = default;
};

// The helper's whole visible state. A default-constructed Snapshot is the
// initial (reset) state.
struct Snapshot {
    std::string state{states::unactivated};
    std::string message{};
    std::optional<Device> device{};
    bool active = false;
    std::vector<Node> nodes{};
    std::optional<std::string> selectedNodeId{};
    std::optional<SystemTime> connectedAt{};
    std::int64_t download = 0;
    std::int64_t upload = 0;
    Preferences preferences{};
    bool reauthRequired = false;
    std::optional<std::string> suggestedDeviceName{};
    std::string version{Product::version};
    // Absent until the account has answered once, and from older helpers.
    std::optional<PlanSummary> plan{};
    // Why split tunnelling cannot work on this machine, one sentence (see
    // splitTexts); absent when it can.
    std::optional<std::string> splitUnavailable{};

    static Snapshot fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Snapshot&) const = default;
};

// One request: Command{.operation = "connect", .nodeId = "de-1"}.
struct Command {
    std::string operation{};
    std::optional<std::string> activationCode{};
    std::optional<std::string> deviceName{};
    std::optional<std::string> nodeId{};
    std::optional<Preferences> preferences{};
    std::optional<std::string> route{};  // "run": "bypass" or "tunnel"

    static Command fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Command&) const = default;
};

// One answer: Reply{.ok = false, .snapshot = s, .error = "..."}.
struct Reply {
    bool ok = false;
    Snapshot snapshot{};
    std::optional<std::string> error{};
    std::optional<std::string> code{};
    // Only in the answer to "diagnostics".
    std::optional<Diagnostics> diagnostics{};

    static Reply fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const Reply&) const = default;
};

// Where the helper listens, and what a client tells the user when it gets
// no answer there (the app and quorvanectl say the same).
inline constexpr std::string_view defaultHelperSocket = "/run/quorvane/helper.sock";
inline constexpr const char* serviceUnavailableMessage = "Enable the VPN service, then try again.";
inline constexpr const char* serviceRefusedMessage =
    "The VPN service refused this program or user.";
inline constexpr const char* serviceSilentMessage =
    "The VPN service did not reply. Reopen the app or contact support.";

// The one call between app and helper. Every new capability is a new
// Command::operation value, never a new method.
class HelperProtocol {
public:
    virtual ~HelperProtocol() = default;
    virtual Task<Reply> send(Command command) = 0;
};

}  // namespace quorvane
