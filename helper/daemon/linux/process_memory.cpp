#include "helper/daemon/process_memory.hpp"

#include <malloc.h>

namespace quorvane::helper {

// With an arena per thread, what the pool's threads allocate in turn
// (curl's handles, the firewall's parser and cache) is spread over arenas
// that each keep their own free pages: the written memory then grew by
// about 1.8 MB over 200 connects instead of staying flat. The threads
// allocate far too rarely to contend for one.
void useOneHeap() {
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace quorvane::helper
