#include "helper/daemon/start_up.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::helper {

StartConnection connectAtStart(const Snapshot& snapshot, bool resuming) {
    const Preferences& preferences = snapshot.preferences;
    if (resuming || !preferences.connectAtStart) {
        return {};
    }
    const auto skipped = [](std::string why) {
        return StartConnection{.node = std::nullopt, .why = "connect at start: " + std::move(why)};
    };
    if (!snapshot.device) {
        return skipped("this computer is not activated");
    }
    // The plan comes with every answer of the account: without one the
    // service was not reached yet, and whether the account is active is
    // not known.
    if (!snapshot.plan) {
        return StartConnection{.later = true,
                               .why = "connect at start: waiting for the account service"};
    }
    if (snapshot.state == states::unactivated) {
        return skipped("this computer is not activated");
    }
    if (!snapshot.active) {
        return skipped("the account was not found active");
    }
    if (snapshot.state != states::disconnected) {
        // The user (or lockdown's way out) acted meanwhile.
        return skipped("the tunnel is already " + snapshot.state);
    }
    if (!preferences.lastNodeId || preferences.lastNodeId->empty()) {
        return skipped("no location was used yet");
    }
    const std::string& last = *preferences.lastNodeId;
    const auto node = std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                                   [&last](const Node& n) { return n.id == last; });
    if (node == snapshot.nodes.end()) {
        return skipped("the last location " + last + " is no longer offered");
    }
    if (!node->available) {
        return skipped("the last location " + last + " is unavailable");
    }
    return StartConnection{.node = last, .why = "connect at start: connecting to " + last};
}

Task<void> StartUp::start() {
    // A fleet restarted in one instant (an upgrade, a power cut) must not ask
    // the service all together: with a kept state the refresh comes at the
    // moment the restore chose.
    bool restored = false;
    if (actions_.restore) {
        restored = co_await actions_.restore();
    }
    if (!restored || actions_.status().preferences.connectAtStart) {
        // Named first: GCC 12 mishandles temporaries in a co_await expression.
        Command refresh{.operation = std::string{operations::refresh}};
        (void)co_await actions_.execute.send(std::move(refresh));
    }
    co_await decide();
}

Task<void> StartUp::afterTick() {
    if (pending_) {
        co_await decide();
    }
}

Task<void> StartUp::decide() {
    const StartConnection decided = connectAtStart(actions_.status(), false);
    // Told once, not after every tick it waits.
    if (!decided.why.empty() && !(decided.later && pending_)) {
        actions_.events.record(eventKinds::helper, decided.why);
    }
    pending_ = decided.later;
    if (decided.node) {
        std::string node = *decided.node;
        co_await actions_.resume(std::move(node));
    }
}

}  // namespace quorvane::helper
