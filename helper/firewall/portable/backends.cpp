// The firewall's seams on a system without a backend: no firewall can be
// loaded (so the kill switch reports every hold as failed, never as done),
// no route or subnet is known, and no address is watched.

#include "helper/firewall/app_scopes.hpp"
#include "helper/firewall/host_route.hpp"
#include "helper/firewall/kill_switch.hpp"
#include "helper/firewall/local_networks.hpp"
#include "helper/firewall/split_routing.hpp"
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

// Split tunnelling: no cgroups to match, so it stays unavailable.
const char* const nftCgroupBase = "";

std::optional<uid_t> processUid(pid_t /*pid*/) {
    return std::nullopt;
}

std::filesystem::path placeInRunScope(const std::filesystem::path& /*root*/,
                                      std::string_view /*route*/, pid_t /*pid*/, uid_t /*uid*/) {
    throw std::runtime_error{"this system has no cgroups Quorvane knows"};
}

std::optional<std::string> cgroupProblem(const std::filesystem::path& /*root*/) {
    return std::string{splitTexts::noCgroups};
}

ScopeWatch::ScopeWatch(boost::asio::any_io_executor executor, std::filesystem::path root,
                       std::vector<std::filesystem::path> trees, std::function<void()> changed)
    : executor_{std::move(executor)},
      root_{std::move(root)},
      trees_{std::move(trees)},
      changed_{std::move(changed)} {}

ScopeWatch::~ScopeWatch() = default;

bool ScopeWatch::open() {
    return false;
}

Task<void> ScopeWatch::run() {
    co_return;
}

std::optional<OutsideRoute> physicalDefaultRoute() {
    return std::nullopt;
}

void routeSplit(const SplitPolicy& /*split*/) {
    throw FirewallError{std::string{firewallFailed}, "this system has no policy routing"};
}

bool unrouteSplit() {
    return true;
}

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
