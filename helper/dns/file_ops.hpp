#pragma once

// Small file operations the DNS backends and the record share. All of them
// report failure as DNSBackendError (with errno text as detail).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::helper::fileops {

// Reads a regular file (not following a final symlink) of at most `limit`
// bytes. Returns nullopt when it does not exist.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit);

// Replaces `path` with a file holding `bytes`, created with `mode` under a
// temporary name in the same directory, flushed, renamed over `path` and the
// directory flushed. A symlink at `path` is replaced, not followed. Returns
// false, leaving `path` as it was, when the rename is refused with EBUSY
// (a file bind-mounted over `path`).
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Overwrites the existing file at `path` in place (for a bind mount, which
// cannot be renamed over).
void overwriteFile(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with a symlink to `target`, by the same rename.
void replaceWithSymlink(const std::filesystem::path& path, const std::string& target);

// Removes `path`; a missing file is fine.
void removeFile(const std::filesystem::path& path);

}  // namespace quorvane::helper::fileops
