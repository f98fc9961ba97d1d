#include "helper/daemon/start_up.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::helper {

StartConnection connectAtStart(const Snapshot& refreshed, bool resuming) {
    const Preferences& preferences = refreshed.preferences;
    if (resuming || !preferences.connectAtStart) {
        return {};
    }
    const auto skipped = [](std::string why) {
        return StartConnection{.node = std::nullopt, .why = "connect at start: " + std::move(why)};
    };
    if (refreshed.state == states::unactivated || !refreshed.device) {
        return skipped("this computer is not activated");
    }
    if (!refreshed.active) {
        return skipped("the account was not found active");
    }
    if (refreshed.state != states::disconnected) {
        // The user (or lockdown's way out) acted during the refresh.
        return skipped("the tunnel is already " + refreshed.state);
    }
    if (!preferences.lastNodeId || preferences.lastNodeId->empty()) {
        return skipped("no location was used yet");
    }
    const std::string& last = *preferences.lastNodeId;
    const auto node = std::find_if(refreshed.nodes.begin(), refreshed.nodes.end(),
                                   [&last](const Node& n) { return n.id == last; });
    if (node == refreshed.nodes.end()) {
        return skipped("the last location " + last + " is no longer offered");
    }
    if (!node->available) {
        return skipped("the last location " + last + " is unavailable");
    }
    return StartConnection{.node = last, .why = "connect at start: connecting to " + last};
}

Task<void> startUp(StartUpActions actions) {
    // Named first: GCC 12 mishandles temporaries in a co_await expression.
    Command refresh{.operation = std::string{operations::refresh}};
    (void)co_await actions.execute.send(std::move(refresh));
    const StartConnection decided = connectAtStart(actions.status(), false);
    if (!decided.why.empty()) {
        actions.events.record(eventKinds::helper, decided.why);
    }
    if (decided.node) {
        std::string node = *decided.node;
        co_await actions.resume(std::move(node));
    }
}

}  // namespace quorvane::helper
