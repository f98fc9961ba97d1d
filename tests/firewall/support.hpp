/*
 * Gives a test its own directory on disk and lets plain, synchronous test code wait for a
 * coroutine. The directory lives exactly as long as its TempDir object, so whatever keeps files
 * there should be destroyed first. runToEnd blocks the calling thread until the context has no
 * work left, then returns the result or throws.
 */
#pragma once

// A temporary directory for a journal, and running a coroutine to its end.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <random>
#include <string>

#include "core/async/task.hpp"

namespace quorvane::helper::testing {

class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ =
            std::filesystem::temp_directory_path() /
            ("quorvane-firewall-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms(0700));
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs `task` on `io` until it ends; rethrows what it threw.
template <class T>
T runToEnd(asio::io_context& io, Task<T> task) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            value = 0;
        });
    } else {
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            value = std::move(v);
        });
    }
    // A context that ran out of work stays stopped, and run() would return at once; restarting
    // lets one io serve several calls.
    io.restart();
    io.run();
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
    }
}

}  // namespace quorvane::helper::testing
