#pragma once

// What a snapshot says in the interface language: the state's name, the
// line under it, the session time and the traffic counters. The app's
// window and tray and `quorvanectl status` word them through these, so
// the two cannot drift apart. Stateless apart from `CityNames`' memory.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/presentation/phrasebook.hpp"
#include "core/records/account.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::presentation {

// "state." + state, looked up: "Connected", "Verbunden".
std::string stateText(const Phrasebook& phrases, std::string_view state);

// Whether the user's traffic is protected, held back or in the clear, as
// the helper's snapshot tells it. The one place that reads the kill
// switch's state from the snapshot's fields, for the window, the tray and
// `quorvanectl status` alike:
//   blocked   the tunnel the user wanted is down and the kill switch holds
//             every packet back (the helper's notice in `message`);
//   lockdown  disconnected, and the user's lockdown preference blocks
//             traffic outside the tunnel until they connect.
// Anything else is the helper's own state.
namespace shown {
inline constexpr std::string_view blocked = "blocked";
inline constexpr std::string_view lockdown = "lockdown";
}  // namespace shown

struct Protection {
    // The state on screen: one of `states::` or `shown::`.
    std::string state;
    // The key of the one line that says why traffic is blocked and whether
    // the helper will try again; empty unless blocked.
    std::string reasonKey;
    // Traffic outside the tunnel goes nowhere.
    bool blocked = false;
    bool operator==(const Protection&) const = default;
};
Protection protection(const Snapshot& snapshot);

// How the description names the city a tunnel goes to.
using CityName = std::function<std::string(const Node&)>;

// The service's own name, its control characters written out.
std::string serviceCity(const Node& node);

// The line under the state. In order: "account.attention" without an
// active plan; the state's own name while on the way somewhere
// (connecting, switching, reconnecting, cancelling, disconnecting);
// "connection.connectedTo" with the city (or "location.internal" for a test
// node) while connected to a node of the snapshot; the reason of a block
// (`protection`) while blocked; else "connection.ready".
// `shown` is the state on screen: the app puts its own "connecting",
// "switching" or "cancelling" over the helper's while its request is out.
std::string description(const Phrasebook& phrases, const Snapshot& snapshot, std::string_view shown,
                        const CityName& city = serviceCity);

// "—" before a tunnel is up, else hours (not wrapped at 24), minutes and
// seconds since it came up, "01:02:05"; a start in the future reads
// "00:00:00". ASCII digits: see `localDigits`.
std::string sessionTime(std::optional<SystemTime> connectedAt, SystemTime now);

// `text` with its ASCII digits in the digits of the default numbering
// system of `language` (ICU's locale data: Arabic-Indic for "ar"), so a
// page never mixes two digit systems. Unchanged where that system is not a
// decimal one of ten digits, or is ASCII.
std::string localDigits(std::string_view text, std::string_view language);

// The traffic counters as `LocalizedBytes` writes them in `language`; "—"
// like the session time when no tunnel is up.
struct Traffic {
    std::string download;
    std::string upload;
    bool operator==(const Traffic&) const = default;
};
Traffic traffic(const Snapshot& snapshot, std::string_view language);

// A node's city in a language: the exemplar city of a time zone of the
// node's country whose English name is the service's name, as the locale
// data names it in that language (Amsterdam, New York; Frankfurt has no
// zone of its own), else `serviceCity`. Each answer is kept: the names are
// asked for again whenever a snapshot changes, every second while
// connected.
class CityNames {
public:
    std::string operator()(const Node& node, std::string_view language) const;

private:
    mutable std::map<std::tuple<std::string, std::string, std::string>, std::string> known_;
};

}  // namespace quorvane::presentation
