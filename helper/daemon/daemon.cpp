#include "helper/daemon/daemon.hpp"

namespace quorvane::helper {

// Placeholder until the daemon lands: refuse to run.
int runDaemon() {
    return 1;
}

}  // namespace quorvane::helper
