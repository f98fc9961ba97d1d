#include "helper/store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/records/uuid.hpp"
#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {
namespace {

[[noreturn]] void fail(AtomicWriteError::Step step, const std::string& what, int error = errno) {
    throw AtomicWriteError(step, error, what);
}

// Removes the temporary unless it has been renamed; errors are ignored
// because the write has already failed with a better one.
class TempGuard {
public:
    TempGuard(int directoryFd, std::string name)
        : directoryFd_(directoryFd), name_(std::move(name)) {}
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        if (armed_) {
            ::unlinkat(directoryFd_, name_.c_str(), 0);
        }
    }
    void release() { armed_ = false; }

private:
    int directoryFd_;
    std::string name_;
    bool armed_ = true;
};

}  // namespace

void writeAtomically(int directoryFd, std::string_view finalName, std::string_view tempPrefix,
                     std::string_view bytes, mode_t mode, Durability durability) {
    const bool durable = durability == Durability::durable;
    const std::string tempName = std::string(tempPrefix) + makeUUID();
    const std::string target(finalName);

    // The mode is given at creation so the file never exists with wider
    // rights; fchmod then undoes whatever the umask took away.
    UniqueFd file(::openat(directoryFd, tempName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
        fail(AtomicWriteError::Step::create, "create " + tempName);
    }
    TempGuard guard(directoryFd, tempName);
    if (::fchmod(file.get(), mode) != 0) {
        fail(AtomicWriteError::Step::create, "chmod " + tempName);
    }
    if (!writeAll(file.get(), bytes)) {
        fail(AtomicWriteError::Step::write, "write");
    }
    if (durable && ::fsync(file.get()) != 0) {
        fail(AtomicWriteError::Step::write, "fsync " + tempName);
    }
    // After fsync a close error can only be a late write-back failure.
    if (::close(file.release()) != 0 && errno != EINTR) {
        fail(AtomicWriteError::Step::write, "close " + tempName);
    }
    if (::renameat(directoryFd, tempName.c_str(), directoryFd, target.c_str()) != 0) {
        fail(AtomicWriteError::Step::rename, "rename " + tempName + " to " + target);
    }
    guard.release();
    // Without this the rename itself may not survive a power loss.
    if (durable && ::fsync(directoryFd) != 0) {
        fail(AtomicWriteError::Step::syncDirectory, "fsync directory of " + target);
    }
}

void writeAtomically(const std::filesystem::path& directory, std::string_view finalName,
                     std::string_view tempPrefix, std::string_view bytes, mode_t mode,
                     Durability durability) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        fail(AtomicWriteError::Step::openDirectory, "open " + directory.string());
    }
    writeAtomically(dir.get(), finalName, tempPrefix, bytes, mode, durability);
}

}  // namespace quorvane::helper
