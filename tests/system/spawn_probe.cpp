// Started by spawn_test: writes to the file named by its one argument what
// it inherited, one fact a line, and exits 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

std::string identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "closed";
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    std::string report;
    // Listed before the report file is opened, so only what came from the
    // parent is there (and the listing's own descriptor, left out).
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 3;
    }
    while (const dirent* entry = ::readdir(fds)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::atoi(name.c_str()) != ::dirfd(fds)) {
            report += "fd " + name + "\n";
        }
    }
    ::closedir(fds);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        report += std::string{"env "} + *variable + "\n";
    }
    struct stat in {};
    struct stat null {};
    const bool stdinIsNull = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                             S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
    report += std::string{"stdin "} + (stdinIsNull ? "null" : "other") + "\n";
    report += "stdout " + identity(1) + "\n";
    report += "stderr " + identity(2) + "\n";
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigismember(&blocked, signal) == 1) {
            report += "blocked " + std::to_string(signal) + "\n";
        }
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            report += "ignored " + std::to_string(signal) + "\n";
        }
    }
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 ||
        ::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        return 4;
    }
    ::close(out);
    return 0;
}
