/*
 * Gives file-system tests a scratch directory, and helpers to plant files in it and to look at
 * what a call left behind. A TempRoot makes the directory when constructed, hands out paths below
 * it and deletes the tree in its destructor. writeFile and modeOf throw when they fail, so a
 * broken setup is not taken for a result.
 */
#pragma once

// A root-owned private directory for one test, removed with everything in it
// when the test ends, also when it fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::testing {

// Somebody who is not root: the owner of planted files.
inline constexpr uid_t otherUid = 65534;

class TempRoot {
public:
    TempRoot() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-store-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the string holds the real path only after
        // this call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // A copy would delete the same directory a second time, and too early for the other owner.
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes,
                      mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    // Runs after the stream is closed, and the umask has no say here: 0620 stays 0620 even under
    // umask 022.
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + path.string());
    }
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // lstat, so a symlink reports its own mode and not that of its target.
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return st.st_mode & 07777;
}

}  // namespace quorvane::testing
