#include "core/system/undumpable.hpp"

namespace quorvane {

// A system without a backend offers no way to refuse a debugger.
void makeUndumpable() {}

}  // namespace quorvane
