#pragma once

// What the helper does about the tunnel when it starts, besides bringing
// back one the last helper was keeping: with "connectAtStart" on, the
// computer connects to the last location by itself, as soon as the account
// service has shown that the device may. The controller is only driven
// from outside, through its commands and `resume`, so its state machine
// knows nothing of start-up.

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/records/events.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::helper {

struct StartConnection {
    // The location to connect to; none: the helper stays as it is.
    std::optional<std::string> node{};
    // The account service has not answered since the helper started (a
    // network still coming up after boot): asked again after the next
    // refresh.
    bool later = false;
    // Why it does or does not, for the helper's events; empty: nothing
    // worth telling (the preference is off, or the wanted tunnel is back).
    std::string why{};
};

// The decision on the helper's snapshot. `resuming`: the tunnel the last
// helper kept is coming back already, which wins.
StartConnection connectAtStart(const Snapshot& snapshot, bool resuming);

// What start-up needs of the controller.
struct StartUpActions {
    HelperProtocol& execute;
    std::function<Snapshot()> status;
    // Brings the tunnel to `node` up as an automatic reconnection would,
    // with its tries: a network still settling after boot gets them.
    std::function<Task<void>(std::string node)> resume;
    EventRecorder& events;
    // Shows what the last helper kept of the account and its locations, and
    // sets the refresh at its own later moment; false: nothing was kept.
    // None: nothing is ever kept.
    std::function<Task<bool>()> restore{};
};

// The connection at start, decided once: after the daemon's first refresh,
// or, while the account service has not answered, after each maintenance
// tick until it has.
class StartUp {
public:
    explicit StartUp(StartUpActions actions) : actions_(std::move(actions)) {}

    // The daemon's first job when no tunnel is to be brought back: the kept
    // state, or else one "refresh" (its reply discarded), then the decision.
    // Connecting at start refreshes at once even with a kept state: the
    // decision needs the service's word that the account is active.
    Task<void> start();
    // After each maintenance tick: the decision, if it is still to come.
    Task<void> afterTick();
    bool pending() const { return pending_; }

private:
    Task<void> decide();

    StartUpActions actions_;
    bool pending_ = false;
};

}  // namespace quorvane::helper
