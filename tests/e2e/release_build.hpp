#pragma once

// The programs the end-to-end suites install, built once per build tree.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "sandbox/process.hpp"

namespace quorvane::sandbox {

// The short fleet bench runs from the same tree: simulated time is far too
// slow under the sanitizers.
inline bool configuredWithBench(const std::filesystem::path& dir) {
    std::ifstream cache{dir / "CMakeCache.txt"};
    std::string line;
    while (std::getline(cache, line)) {
        if (line == "QRV_BUILD_BENCH:BOOL=ON") {
            return true;
        }
    }
    return false;
}

// The installed programs come from an optimised build of this tree with the
// package's own build type, installed stripped as the package ships them.
// (A sanitizer build of the helper is larger than the 32 MiB the helper
// accepts for an executable it copies.) ctest builds it first, in the
// e2e.release_build fixture; a suite run on its own builds it here. Parallel
// tests share it through a lock; after the first build it is an up-to-date
// check.
inline std::filesystem::path releaseBuild() {
    using namespace std::chrono_literals;
    static std::optional<std::filesystem::path> built;
    if (built) {
        return *built;
    }
    std::filesystem::path dir = std::filesystem::path(QRV_BINARY_DIR) / "e2e-release";
    std::filesystem::create_directories(dir);
    int lock = ::open((std::filesystem::path(QRV_BINARY_DIR) / "e2e-release.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock the end-to-end build");
    }
    try {
        // A tree configured before it built the fleet bench is configured
        // again rather than rebuilt from nothing.
        if (!std::filesystem::exists(dir / "build.ninja") || !configuredWithBench(dir)) {
            run({"/usr/bin/cmake", "-S", QRV_SOURCE_DIR, "-B", dir.string(), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQRV_WERROR=OFF", "-DQRV_BUILD_APP=OFF",
                 "-DQRV_BUILD_TESTS=OFF", "-DQRV_BUILD_BENCH=ON"},
                std::nullopt, 600s);
        }
        run({"/usr/bin/cmake", "--build", dir.string(), "--parallel", "4", "--target",
             "quorvane_installable", "quorvane-sandbox", "bench_fleet"},
            std::nullopt, 1200s);
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
    built = dir;
    return dir;
}

}  // namespace quorvane::sandbox
