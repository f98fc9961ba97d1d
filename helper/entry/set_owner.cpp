/*
 * Turns a user name or number into a uid, refuses one outside the login range, and stores it as
 * one line of JSON that replaces the old file in a single step. The account checks come before the
 * root check, so a mistyped user is reported even without sudo. A refusal or failure returns
 * status 1, a message and no uid.
 */
#include "helper/entry/set_owner.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "helper/daemon/install_checks.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;

// The whole text must be a decimal number that fits 32 bits: "1000" gives 1000, while "1000x",
// "-1" and "4294967296" give none.
std::optional<uid_t> numericUid(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || next != end) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

// Numbers are tried first and are not looked up, so a uid without an account entry passes here and
// only the login range in setOwner limits it.
std::optional<uid_t> lookUp(std::string_view who) {
    if (auto uid = numericUid(who)) {
        return uid;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name{who};
    // getpwnam_r returns 0 for an unknown name and leaves `found` null, so both tests are needed.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// Written beside the target and renamed over it, so a reader sees the old
// file or the new one, never half of one.
bool writeAtomically(const fs::path& target, const std::string& text, std::string& error) {
    const fs::path temporary = target.string() + ".new";
    // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW refuses a
    // symlink there.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The umask can narrow the mode given to open, so fchmod sets it again. The fsync comes before
    // the rename, so the new name is not given to data still unwritten.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    error = ok ? "" : std::strerror(errno);
    // close stands on the left so that it runs even after a failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace

SetOwnerResult setOwner(std::string_view who, const fs::path& ownerFile,
                        const fs::path& loginDefs) {
    const std::string shown{who};
    const auto uid = lookUp(who);
    if (!uid) {
        return {1, "quorvane-helper: there is no user `" + shown + "'.", std::nullopt};
    }
    if (const auto accounts = readLoginUids(loginDefs); !accounts.contains(*uid)) {
        return {1,
                "quorvane-helper: uid " + std::to_string(*uid) +
                    " is a system account; the owner must be a person's login account (uid " +
                    std::to_string(accounts.min) + " to " + std::to_string(accounts.max) +
                    ", from " + loginDefs.string() + ").",
                std::nullopt};
    }
    if (::geteuid() != 0) {
        return {1, "quorvane-helper: run as root to set the owner (sudo).", std::nullopt};
    }
    std::error_code ec;
    // The error is dropped here because a missing directory makes the open in writeAtomically
    // fail, which is reported.
    fs::create_directories(ownerFile.parent_path(), ec);
    std::string error;
    if (!writeAtomically(ownerFile, "{\"uid\":" + std::to_string(*uid) + "}\n", error)) {
        return {1, "quorvane-helper: cannot write " + ownerFile.string() + ": " + error,
                std::nullopt};
    }
    return {0, "Quorvane now serves uid " + std::to_string(*uid) + ".", uid};
}

}  // namespace quorvane::helper
