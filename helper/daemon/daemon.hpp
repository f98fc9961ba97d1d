#pragma once

namespace quorvane::helper {

// Daemon mode: checks the installation, serves the socket until SIGTERM and
// returns the process's exit status.
int runDaemon();

}  // namespace quorvane::helper
