#pragma once

// Whole reads and writes through a descriptor. A read or write may move
// fewer bytes than asked (a pipe, a signal), and a file the helper trusts
// may still grow between its fstat and its read, or be a pipe with no size
// at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Everything `fd` holds from its current position to its end, read in as
// many calls as it takes (a call interrupted by a signal is made again), or
// nullopt with errno set: EFBIG when there is more than `limit` bytes (at
// most `limit` + 1 are ever read, so a file that grows without end costs no
// more), else the error of the read that failed.
std::optional<std::string> readAll(int fd, std::size_t limit);

// Writes all of `bytes` to `fd` (a blocking descriptor), in as many calls
// as it takes; false with errno set when a write failed (EIO for one that
// wrote nothing).
bool writeAll(int fd, std::string_view bytes);

}  // namespace quorvane
