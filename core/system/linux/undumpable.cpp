/*
 * Clears the dumpable flag of the calling process through prctl.
 */
#include "core/system/undumpable.hpp"

#include <sys/prctl.h>

namespace quorvane {

void makeUndumpable() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace quorvane
