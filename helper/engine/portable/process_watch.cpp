#include "helper/engine/process_watch.hpp"

// Without watches the engine polls the runtime's files and exit on its
// timers.

namespace quorvane::helper {

int openExitWatch(pid_t /*pid*/) {
    return -1;
}

int openDirectoryWatch(const std::filesystem::path& /*dir*/) {
    return -1;
}

std::vector<std::string> takeDirectoryChanges(int /*fd*/) {
    return {};
}

bool sleepsInItsWait(pid_t /*pid*/) {
    return false;
}

}  // namespace quorvane::helper
