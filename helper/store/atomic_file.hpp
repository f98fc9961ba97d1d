#pragma once

// Crash-safe replacement of a file: a temporary with a fresh UUID name is
// created with its final mode, written, fsync'd and renamed over the target,
// then the directory is fsync'd. A crash at any point leaves either the old
// or the new content under the final name, never a torn file.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::helper {

// Which step of an atomic write failed; callers turn every one into their
// own user sentence and keep the system error as detail.
class AtomicWriteError : public std::system_error {
public:
    enum class Step { openDirectory, create, write, rename, syncDirectory };

    AtomicWriteError(Step step, int error, const std::string& what)
        : std::system_error(error, std::generic_category(), what), step_(step) {}

    Step step() const { return step_; }

private:
    Step step_;
};

// `transient` is for a file read only by a program run right after the
// write, never after a restart (a ruleset handed to a loader): readers still
// see the old or the new content whole, but nothing waits for the disk.
enum class Durability { durable, transient };

// Writes `bytes` to `finalName` inside the directory open as `directoryFd`,
// through the temporary `tempPrefix` + a new UUID. The temporary is removed
// when anything before the rename fails. Throws AtomicWriteError.
void writeAtomically(int directoryFd, std::string_view finalName, std::string_view tempPrefix,
                     std::string_view bytes, mode_t mode,
                     Durability durability = Durability::durable);

// The same for a directory given by path; the directory itself is opened
// without following a symbolic link.
void writeAtomically(const std::filesystem::path& directory, std::string_view finalName,
                     std::string_view tempPrefix, std::string_view bytes, mode_t mode,
                     Durability durability = Durability::durable);

}  // namespace quorvane::helper
