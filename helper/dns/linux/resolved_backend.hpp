#pragma once

// The preferred backend when systemd-resolved runs: the tunnel link gets the
// tunnel resolvers, the routing domain "~." (every name) and the default
// route, over resolved's D-Bus API. Reverting the link hands it back to
// resolved's own defaults.

#include <string>

#include "helper/dns/dns_backend.hpp"

namespace quorvane::helper {

class ResolvedBackend final : public DNSBackend {
public:
    // `busAddress` is a D-Bus address ("unix:path=..."); empty means the
    // system bus.
    explicit ResolvedBackend(std::string busAddress = {});

    std::string kind() const override { return "resolved"; }
    bool available() override;
    nlohmann::json plan(const std::string& interfaceName, const nlohmann::json& earlier) override;
    void apply(const nlohmann::json& state) override;
    void revert(const nlohmann::json& state) override;

private:
    std::string busAddress_;
};

}  // namespace quorvane::helper
