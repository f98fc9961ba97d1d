/*
 * Combines the snapshot's state, the app's own pending connect and one stored flag into a yes or
 * no.
 */
#include "app/quit_notice.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::app {

namespace {

const QString dismissedKey = QStringLiteral("quitNoticeDismissed");

// The states in which the helper holds a tunnel, or is bringing one up.
constexpr std::array<std::string_view, 4> tunnelStates{states::connecting, states::switching,
                                                       states::connected, states::reconnecting};

}  // namespace

bool QuitNotice::due(const Snapshot& snapshot, bool connectPending) const {
    // A connect still out counts even while the snapshot shows a state outside the list, so
    // quitting in that gap is covered too.
    const bool tunnel = connectPending || std::find(tunnelStates.begin(), tunnelStates.end(),
                                                    snapshot.state) != tunnelStates.end();
    return tunnel && !dismissed();
}

void QuitNotice::dismissForGood() {
    settings_.setValue(dismissedKey, true);
}

bool QuitNotice::dismissed() const {
    // With no stored value this reads false, so the notice stays due until dismissed.
    return settings_.value(dismissedKey, false).toBool();
}

}  // namespace quorvane::app
