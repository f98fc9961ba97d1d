/*
 * Calls makeUndumpable before touching the arguments, then passes them, without the program name,
 * and a getenv lookup to run, whose result becomes the exit status.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/system/undumpable.hpp"

int main(int argc, char** argv) {
    quorvane::makeUndumpable();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return quorvane::cli::run(args, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}
