#pragma once

// How the daemon asks the system's allocator to keep its memory.

namespace quorvane::helper {

// One heap for every thread of the process, where the allocator can be
// told so; nothing elsewhere.
void useOneHeap();

}  // namespace quorvane::helper
