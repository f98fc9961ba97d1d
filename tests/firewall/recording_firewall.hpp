#pragma once

// The test backend of the firewall seam: keeps the policy in memory, logs
// every call and fails on request, as a missing nft or a kernel without
// nf_tables would.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper::testing {

class RecordingFirewall final : public Firewall {
public:
    std::vector<std::string> calls;  // "apply" or "lift"
    std::vector<FirewallPolicy> applied;
    bool failNext = false;
    // Runs first in every call: what the journal says at that moment.
    std::function<void()> beforeChange;

    void apply(const FirewallPolicy& policy) override {
        calls.push_back("apply");
        if (beforeChange) {
            beforeChange();
        }
        failIfAsked();
        current_ = policy;
        applied.push_back(policy);
    }
    void lift() override {
        calls.push_back("lift");
        if (beforeChange) {
            beforeChange();
        }
        failIfAsked();
        current_.reset();
    }
    std::optional<FirewallPolicy> inForce() const override { return current_; }
    bool loaded() const override { return current_.has_value(); }

private:
    void failIfAsked() {
        if (std::exchange(failNext, false)) {
            throw FirewallError{std::string{firewallFailed}, "nft: Operation not supported"};
        }
    }
    std::optional<FirewallPolicy> current_;
};

}  // namespace quorvane::helper::testing
