// quorvane-helper: the only place that knows the production paths of the
// script modes.

#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "core/system/undumpable.hpp"
#include "helper/daemon/daemon.hpp"
#include "helper/dns/vpn_dns.hpp"
#include "helper/entry/enable_service.hpp"
#include "helper/entry/entry.hpp"
#include "helper/entry/set_owner.hpp"

// Does one job per process, chosen by the arguments, and returns its exit status: name the owner,
// enable the service, restore the network, set the boot block, run a DNS script or serve as the
// daemon. The two options are matched by exact argument count before chooseMode is asked, so
// `--set-owner` without a user falls through to it. Restore, boot block and daemon reduce their
// outcome to 0, or 1 with the failure line, while the other paths return the status they were
// given.
int main(int argc, char** argv) {
    quorvane::makeUndumpable();
    using namespace quorvane::helper;
    const auto arguments = argumentsOf(argc, argv);
    if (arguments.size() == 2 && arguments[0] == "--set-owner") {
        const auto result = setOwner(arguments[1], "/var/lib/quorvane/owner.json");
        (result.status == 0 ? std::cout : std::cerr) << result.message << '\n';
        // The owner is set either way: a failed restart is told, not
        // counted (the helper's next start serves the new owner).
        if (result.status == 0 && serviceManagerRunsHelper()) {
            if (const auto restart = restartService(); restart.status != 0) {
                std::cerr << restart.message << '\n';
            }
        }
        return result.status;
    }
    if (arguments.size() == 1 && arguments[0] == "--enable-service") {
        const auto result = enableService(::geteuid());
        if (result.status != 0) {
            std::cerr << result.message << '\n';
        }
        return result.status;
    }
    const auto mode = chooseMode(arguments);
    if (mode == EntryMode::restoreNetwork) {
        if (runRestore(DaemonPaths::production(), restoresEverything(arguments)) == 0) {
            return 0;
        }
        writeFailureLine();
        return 1;
    }
    if (mode == EntryMode::bootBlock) {
        if (runBootBlock(DaemonPaths::production()) == 0) {
            return 0;
        }
        writeFailureLine();
        return 1;
    }
    if (mode == EntryMode::unknown) {
        writeFailureLine();
        return 1;
    }
    // Restore, boot block and unknown have returned by now, so this takes every mode left but the
    // daemon; a new EntryMode value would land in runScript unless handled above.
    if (mode != EntryMode::daemon) {
        VPNDNS dns{DNSLocations{.record = "/var/lib/quorvane/dns.json",
                                .resolvConf = "/etc/resolv.conf",
                                .busAddress = {}}};
        return runScript(mode, dns);
    }
    // An exception leaving main would terminate the process with neither the failure line nor
    // status 1.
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
