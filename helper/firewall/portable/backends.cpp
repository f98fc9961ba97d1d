// The firewall's seams on a system without a backend: no firewall can be
// loaded (so the kill switch reports every hold as failed, never as done),
// no route or subnet is known, and no address is watched.

#include "helper/firewall/host_route.hpp"
#include "helper/firewall/kill_switch.hpp"
#include "helper/firewall/local_networks.hpp"
#include "helper/firewall/system_firewall.hpp"

namespace quorvane::helper {
namespace {

class NoFirewall final : public Firewall {
public:
    void apply(const FirewallPolicy& /*policy*/) override {
        throw FirewallError{"The kill switch could not be turned on.",
                            "this system has no firewall Quorvane knows"};
    }
    void lift() override {}
    std::optional<FirewallPolicy> inForce() const override { return std::nullopt; }
    bool loaded() const override { return false; }
};

}  // namespace

std::unique_ptr<Firewall> systemFirewall(const std::filesystem::path& /*rulesFile*/) {
    return std::make_unique<NoFirewall>();
}

const char* const resolvedUpstream = "";

std::optional<HostRoute> hostRouteTowards(const std::string& /*address*/) {
    return std::nullopt;
}

bool removeHostRoute(const HostRoute& /*route*/) {
    return false;
}

std::vector<LocalSubnet> connectedSubnets() {
    return {};
}

struct AddressWatch::Socket {};

AddressWatch::AddressWatch(const Executor& /*executor*/, std::function<void()> changed)
    : changed_{std::move(changed)} {}

AddressWatch::~AddressWatch() = default;

bool AddressWatch::open() {
    return false;
}

Task<void> AddressWatch::run() {
    co_return;
}

}  // namespace quorvane::helper
