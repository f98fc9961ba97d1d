#include "helper/entry/enable_service.hpp"

namespace quorvane::helper {

EnableServiceResult enableService(uid_t /*euid*/, const std::string& /*busAddress*/) {
    return {.status = 1,
            .message =
                "Could not enable the Quorvane service: this system has no service "
                "manager Quorvane knows."};
}

// Without a service manager, the helper is started by hand and serves the
// new owner from its next start.
bool serviceManagerRunsHelper() {
    return false;
}

EnableServiceResult restartService(const std::string& /*busAddress*/) {
    return {.status = 1,
            .message =
                "Could not restart the Quorvane service: this system has "
                "no service manager Quorvane knows."};
}

}  // namespace quorvane::helper
