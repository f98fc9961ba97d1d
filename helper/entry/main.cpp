// quorvane-helper: the only place that knows the production paths of the
// script modes.

#include <string_view>
#include <vector>

#include "core/records/undumpable.hpp"
#include "helper/daemon/daemon.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/entry/entry.hpp"

int main(int argc, char** argv) {
    quorvane::makeUndumpable();
    using namespace quorvane::helper;
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    const auto mode = chooseMode(arguments);
    if (mode != EntryMode::daemon) {
        VPNDNS dns{DNSLocations{.record = "/var/lib/quorvane/dns.json",
                                .resolvConf = "/etc/resolv.conf",
                                .busAddress = {}}};
        return runScript(mode, dns);
    }
    try {
        if (runDaemon() == 0) {
            return 0;
        }
    } catch (...) {
        // Falls through to the failure line.
    }
    writeFailureLine();
    return 1;
}
