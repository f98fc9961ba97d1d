#pragma once

// Each installed program calls this first thing in main(). A non-dumpable
// process cannot be attached to (ptrace) or have its memory read or written
// through /proc by other processes of the same user, so such a process
// cannot take over a running quorvane or quorvanectl and speak to the helper
// through it. It also keeps core dumps, which could hold tokens, from being
// written.

namespace quorvane {

void makeUndumpable();

}  // namespace quorvane
