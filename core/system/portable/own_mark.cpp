#include "core/system/own_mark.hpp"

#include <cerrno>

namespace quorvane {

// No mark can be set, so no block can admit the helper's own traffic by it.
bool markAsOwn(int /*fd*/) {
    errno = ENOSYS;
    return false;
}

}  // namespace quorvane
