/*
 * Builds the argument, environment, descriptor and signal setup for posix_spawn, starts the child,
 * and reports failure through errno.
 */
#include "core/system/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace quorvane {
namespace {

// The pointers borrow the strings' storage, so the strings must outlive the result and stay
// unchanged. The closing null marks the end of the array, which even an empty environment needs.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& text : strings) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<char*> args = pointersTo(argv);
    const std::vector<char*> environment = pointersTo(options.environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order added: the copies onto 1 and 2 must precede the closing from 3
    // up, which closes the original descriptor.
    if (options.output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.output, 1);
        posix_spawn_file_actions_adddup2(&actions, options.output, 2);
    }
    // Descriptors opened without O_CLOEXEC, by the helper or by a library
    // it links, would otherwise outlive the exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals stay so across an exec, hence both the empty mask and the full
    // set of defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number, so it is put into errno here, after the cleanup calls.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

}  // namespace quorvane
