#pragma once

// One app model with its own installation and stand-in helper, polling by
// hand: what the model's and the tray menu's tests drive.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/app_model.hpp"
#include "fake_helper.hpp"

namespace quorvane::app::testing {

struct ModelRig {
    Installation install;
    FakeHelper helper{install.socketPath()};
    // How often the model ended the app (it never does here).
    int terminated = 0;
    std::unique_ptr<AppModel> model;

    // The helper reports an activated device, disconnected; `poll` lets the
    // model poll on its own timer, `adjust` changes its environment first.
    explicit ModelRig(bool poll = false, const std::function<void(AppEnvironment&)>& adjust = {});

    // One poll, waited for.
    void poll();
    // How many `operation` commands the helper has received.
    std::size_t sent(const std::string& operation) const;
};

}  // namespace quorvane::app::testing
