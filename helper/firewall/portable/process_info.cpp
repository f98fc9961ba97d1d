#include "helper/firewall/process_info.hpp"

#include <chrono>

// Without a backend no other process can be identified, so none is taken
// for an orphan tunnel and ended.

namespace quorvane::helper {

std::optional<std::uint64_t> processStartTime(pid_t /*pid*/) {
    return std::nullopt;
}

std::uint64_t ticksSinceBoot() {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::optional<ProcessExecutable> executableOf(pid_t /*pid*/) {
    return std::nullopt;
}

std::vector<pid_t> runningProcesses() {
    return {};
}

}  // namespace quorvane::helper
