#include "helper/firewall/system_firewall.hpp"

#include "helper/firewall/kill_switch.hpp"
#include "helper/firewall/linux/nftables_firewall.hpp"

namespace quorvane::helper {

// systemd-resolved's list of the servers behind its stub.
const char* const resolvedUpstream = "/run/systemd/resolve/resolv.conf";

std::unique_ptr<Firewall> systemFirewall(const std::filesystem::path& rulesFile) {
    return std::make_unique<NftablesFirewall>(NftablesOptions{.rulesFile = rulesFile});
}

}  // namespace quorvane::helper
