#include "helper/entry/entry.hpp"

#include <unistd.h>

#include <algorithm>

#include "helper/dns/vpn_dns.hpp"

namespace quorvane::helper {

EntryMode chooseMode(std::span<const std::string_view> arguments) {
    const auto has = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    // The administrator's "--enable-service" is authorised by the first
    // argument alone (the polkit action's argv1), and main() runs it only
    // as the whole argument list. With anything beside it, none of the
    // modes below may run under that authorisation.
    if (has("--enable-service")) {
        return EntryMode::unknown;
    }
    if (has("--dns-up")) {
        return EntryMode::dnsUp;
    }
    if (has("--dns-down")) {
        return EntryMode::dnsDown;
    }
    if (has("--restore-network")) {
        return EntryMode::restoreNetwork;
    }
    if (arguments.size() == 1 && arguments[0] == "--boot-block") {
        return EntryMode::bootBlock;
    }
    return arguments.empty() ? EntryMode::daemon : EntryMode::unknown;
}

std::vector<std::string_view> argumentsOf(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

bool restoresEverything(std::span<const std::string_view> arguments) {
    return std::find(arguments.begin(), arguments.end(), "--all") != arguments.end();
}

int runScript(EntryMode mode, VPNDNS& dns) noexcept {
    try {
        // Removal reports its own outcome only for the daemon's sake: the down
        // script succeeds once it could reach the settings at all.
        dns.update(mode == EntryMode::dnsUp);
        return 0;
    } catch (...) {
        writeFailureLine();
        return 1;
    }
}

void writeFailureLine() noexcept {
    std::string_view rest = failureLine;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quorvane::helper
