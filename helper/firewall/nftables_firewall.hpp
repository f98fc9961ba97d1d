#pragma once

// The kill switch on nftables: one table, "inet quorvane", owned by the
// helper. Every change is one file run by `nft -f`, which the kernel applies
// as a single transaction: the file first declares and deletes the table and
// then defines it anew, so the rules are either all replaced or left as they
// were, never half applied.

#include <filesystem>
#include <string>
#include <vector>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

struct NftablesOptions {
    std::filesystem::path nft = "/usr/sbin/nft";
    // Where the helper writes each ruleset before loading it (root-only).
    std::filesystem::path rulesFile;
};

class NftablesFirewall final : public Firewall {
public:
    static constexpr const char* table = "quorvane";

    explicit NftablesFirewall(NftablesOptions options);

    void apply(const FirewallPolicy& policy) override;
    void lift() override;
    std::optional<FirewallPolicy> inForce() const override { return current_; }
    bool loaded() const override;

    // The whole ruleset file for `policy`.
    static std::string rulesetText(const FirewallPolicy& policy);
    // The file that removes the table, whether it exists or not.
    static std::string liftText();

private:
    void load(const std::string& text);

    NftablesOptions options_;
    std::optional<FirewallPolicy> current_;
};

}  // namespace quorvane::helper
