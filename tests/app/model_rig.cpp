/*
 * Wires an AppModel to a FakeHelper in a temporary installation, so that a test can poll step by
 * step and count the commands that reached the helper.
 */
#include "model_rig.hpp"

#include <QTest>
#include <algorithm>

namespace quorvane::app::testing {

ModelRig::ModelRig(bool poll, const std::function<void(AppEnvironment&)>& adjust) {
    helper.snapshot = activatedSnapshot();
    auto environment = install.environment(quickTimeouts);
    environment.terminate = [this] { ++terminated; };
    if (adjust)
        adjust(environment);
    // Built last: the environment is moved in, so `adjust` must have run by now.
    model = std::make_unique<AppModel>(std::move(environment), poll);
}

void ModelRig::poll() {
    bool done = false;
    model->poll([&] { done = true; });
    QTRY_VERIFY(done);
}

std::size_t ModelRig::sent(const std::string& operation) const {
    const auto all = helper.operations();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), operation));
}

}  // namespace quorvane::app::testing
