#pragma once

// Quitting the app leaves the tunnel with the helper, which keeps it up
// without any app: the first quit while a tunnel is up or on its way says
// so, until the user asks not to be told again ("quitNoticeDismissed",
// kept with the app's other settings).

#include "app/desktop.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

class QuitNotice {
public:
    explicit QuitNotice(SettingsStorage& settings) : settings_(settings) {}

    // Whether a quit now is to say first that the VPN stays connected: a
    // tunnel is up or on its way (`connectPending`: the app's own connect is
    // out), and the notice was not dismissed for good.
    bool due(const Snapshot& snapshot, bool connectPending) const;
    // "Don't show again".
    void dismissForGood();
    bool dismissed() const;

private:
    SettingsStorage& settings_;
};

}  // namespace quorvane::app
