// quorvane-dns-script: the runtime's up and down script. It links the
// tunnel DNS code and nothing of the daemon, so it starts in about a
// millisecond: the daemon's executable loads some fifty shared libraries
// before its main runs, which made every connect and every stop wait
// about ten milliseconds for a script that writes one file.

#include "core/system/undumpable.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/entry/entry.hpp"

int main(int argc, char** argv) {
    quorvane::makeUndumpable();
    using namespace quorvane::helper;
    const auto mode = chooseMode(argumentsOf(argc, argv));
    if (mode != EntryMode::dnsUp && mode != EntryMode::dnsDown) {
        writeFailureLine();
        return 1;
    }
    VPNDNS dns{DNSLocations{.record = "/var/lib/quorvane/dns.json",
                            .resolvConf = "/etc/resolv.conf",
                            .busAddress = {}}};
    return runScript(mode, dns);
}
