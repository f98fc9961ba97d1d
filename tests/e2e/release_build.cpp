// Builds the release tree the end-to-end suites install, as a test of its
// own that every end-to-end test requires: the build's minutes are counted
// here, not in whichever suite happened to come first.

#include "tests/e2e/release_build.hpp"

#include <exception>
#include <iostream>

int main() {
    try {
        std::cout << "built " << quorvane::sandbox::releaseBuild().string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "release build failed: " << e.what() << "\n";
        return 1;
    }
}
