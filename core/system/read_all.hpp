#pragma once

// Reading a whole file the helper trusts without trusting its size: a file
// may grow between its fstat and its read, or be a pipe with no size at all.

#include <cstddef>
#include <optional>
#include <string>

namespace quorvane {

// Everything `fd` holds from its current position to its end, read in as
// many calls as it takes (a call interrupted by a signal is made again), or
// nullopt with errno set: EFBIG when there is more than `limit` bytes (at
// most `limit` + 1 are ever read, so a file that grows without end costs no
// more), else the error of the read that failed.
std::optional<std::string> readAll(int fd, std::size_t limit);

}  // namespace quorvane
