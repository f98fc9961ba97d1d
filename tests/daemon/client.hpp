#pragma once

// A blocking client of the helper socket for tests: what the app does, in
// plain system calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// Connected descriptor, or -1. Reads time out after `timeoutMs`.
int connectTo(const std::filesystem::path& socket, int timeoutMs = 5000);

bool sendAll(int fd, std::string_view bytes);

// One whole frame's payload, or nullopt when the connection ended (or timed
// out) before a whole frame arrived.
std::optional<std::string> readFrame(int fd);

// True when the peer closed the connection with nothing more to read.
bool atEnd(int fd);

// Connects, sends `bytes` as they are, reads one frame, closes.
std::optional<std::string> exchange(const std::filesystem::path& socket, std::string_view bytes);

// The same with `payload` framed.
std::optional<std::string> request(const std::filesystem::path& socket, std::string_view payload);

}  // namespace quorvane::testing
