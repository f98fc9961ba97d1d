#pragma once

// The kill switch on nftables: one table, "inet quorvane", owned by the
// helper. Every change is one ruleset handed to libnftables, which the kernel
// applies as a single transaction: the ruleset first declares and deletes the
// table and then defines it anew, so the rules are either all replaced or
// left as they were, never half applied.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/firewall/firewall.hpp"

struct nft_ctx;

namespace quorvane::helper {

struct NftablesOptions {
    // A copy of the ruleset last loaded (root-only), for whoever looks into
    // the kill switch: `nft -c -f` checks it, `nft -f` loads it again.
    std::filesystem::path rulesFile;
};

class NftablesFirewall final : public Firewall {
public:
    static constexpr const char* table = "quorvane";

    explicit NftablesFirewall(NftablesOptions options);
    ~NftablesFirewall() override;
    NftablesFirewall(const NftablesFirewall&) = delete;
    NftablesFirewall& operator=(const NftablesFirewall&) = delete;

    void apply(const FirewallPolicy& policy) override;
    void lift() override;
    std::optional<FirewallPolicy> inForce() const override { return current_; }
    bool loaded() const override;

    // Whether the kernel and nftables can match sockets by cgroup v2 (a
    // set of cgroups and "socket cgroupv2"), checked without loading
    // anything.
    bool matchesCgroups() const override;

    // The whole ruleset for `policy`.
    static std::string rulesetText(const FirewallPolicy& policy);
    // The ruleset that removes the table, whether it exists or not.
    static std::string liftText();

private:
    struct ContextFree {
        void operator()(nft_ctx* context) const;
    };
    struct Outcome {
        bool ok = false;
        std::string error;  // what nftables said, for the diagnostics
    };

    void load(const std::string& text);
    Outcome run(const std::string& commands) const;

    NftablesOptions options_;
    std::optional<FirewallPolicy> current_;
    // One context for the helper's life, made at the first use. Its netlink
    // socket stays open: closing one right after a commit that replaced the
    // table waits for the kernel to free the old rules (an RCU grace period,
    // tens of milliseconds), which a fresh `nft` process pays on every load.
    mutable std::mutex mutex_;
    mutable std::unique_ptr<nft_ctx, ContextFree> context_;
};

}  // namespace quorvane::helper
