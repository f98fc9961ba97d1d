#pragma once

// Starting a child process that inherits nothing by accident. The helper
// runs as root and holds descriptors (the listening socket, the journal,
// the peers' connections), a signal mask and dispositions of its own; a
// child of it gets none of them, and no environment but the one given.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane {

struct ChildOptions {
    // The child's whole environment, "NAME=value" each.
    std::vector<std::string> environment;
    // The descriptor (3 or above) the child's standard output and error
    // both become; -1 leaves them the caller's own.
    int output = -1;
};

// Starts `argv[0]` (a path, never looked up in PATH) with `argv`: standard
// input on /dev/null, standard output and error as `options` says, every
// descriptor from 3 up closed, no signal blocked and every signal's
// disposition the default. The child's pid, or -1 with errno set when it
// could not be started.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace quorvane
