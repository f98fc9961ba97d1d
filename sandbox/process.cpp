/*
 * Starts child processes, waits for them and ends them, and does work inside named network
 * namespaces. spawn forks and execs, waitFor collects the exit status, terminate builds on
 * waitFor, and run joins the three into a command whose output is returned. ip and onlyOwnLinks go
 * through run, while the socket and sysctl functions move a single thread with setns, which
 * changes the calling thread alone. The interruptible waits share one flag, set by interruptWaits
 * and not cleared here.
 */
#include "sandbox/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sandbox/pki.hpp"

extern char** environ;

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;

// Builds the null-terminated array that execve expects. The entries point into `strings`, so that
// vector must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// The caller owns the returned descriptor and must close it.
int openNetns(const std::string& name) {
    std::string path = "/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open network namespace " + path + ": " +
                                 std::strerror(errno));
    }
    return fd;
}

}  // namespace

namespace {
// Written from a signal handler, hence the volatile sig_atomic_t. Once set it stays set, so later
// interruptible waits give up at their first check unless the child has already ended.
volatile std::sig_atomic_t interrupted = 0;
}  // namespace

void interruptWaits() {
    interrupted = 1;
}
bool waitsInterrupted() {
    return interrupted != 0;
}

// Strings, pointer arrays and the namespace descriptor are prepared before the fork, because the
// child may not allocate memory or throw between fork and exec. Setup failures in the child show
// as exit status 126, a failed exec as 127.
pid_t spawn(const SpawnOptions& options) {
    std::vector<std::string> argv = options.argv;
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> envStrings;
    std::vector<char*> envs;
    if (options.env) {
        envStrings = *options.env;
        envs = pointers(envStrings);
    }
    // Opened in the parent, so a missing namespace is thrown to the caller instead of appearing as
    // a child's exit status.
    int netfd = options.netns ? openNetns(*options.netns) : -1;
    std::string output = options.output ? options.output->string() : "/dev/null";
    std::string input = options.input ? options.input->string() : "/dev/null";
    pid_t pid = ::fork();
    if (pid < 0) {
        if (netfd >= 0) {
            ::close(netfd);
        }
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (netfd >= 0 && ::setns(netfd, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        if (!options.inheritStdio) {
            int in = ::open(input.c_str(), O_RDONLY);
            // The files are opened before the change of user, with the parent's rights. Append
            // mode keeps what is already in the output file.
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0) {
                ::_exit(126);
            }
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::close_range(3, ~0U, 0);
        if (options.ownGroup) {
            ::setpgid(0, 0);
        }
        // Another user gets none of root's supplementary groups.
        if (options.uid && ::setgroups(0, nullptr) != 0) {
            ::_exit(126);
        }
        // The group must change before the user: after setuid to an ordinary user the process may
        // no longer change its groups.
        if (options.gid && ::setgid(*options.gid) != 0) {
            ::_exit(126);
        }
        if (options.uid && ::setuid(*options.uid) != 0) {
            ::_exit(126);
        }
        // After the change of user, which clears it.
        if (options.parentDeathSignal != 0) {
            ::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
        }
        // A signal mask survives both fork and exec, so signals blocked in the parent would stay
        // blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), options.env ? envs.data() : environ);
        ::_exit(127);
    }
    if (netfd >= 0) {
        ::close(netfd);
    }
    return pid;
}

// The child is checked before the deadline, so even a zero timeout collects one that has already
// ended. A waitpid failure, such as for a pid reaped earlier, gives -1, which callers must tell
// apart from nullopt.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout, bool interruptible) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + timeout;
    // Woken by the child's end, so a benchmark's figure is not rounded up to
    // the next poll; the 20 ms poll stays for a signal that interrupts waits.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) {
            if (ended >= 0) {
                ::close(ended);
            }
            if (r < 0) {
                return -1;
            }
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        const auto now = steady_clock::now();
        if (now >= deadline || (interruptible && waitsInterrupted())) {
            if (ended >= 0) {
                ::close(ended);
            }
            return std::nullopt;
        }
        // Rounded up so that a remainder below one millisecond does not become a zero pause and a
        // busy loop: 50 ms left pauses 20, 7.2 ms left pauses 8.
        const auto pause = std::min(milliseconds(20), ceil<milliseconds>(deadline - now));
        if (ended >= 0) {
            pollfd watch{ended, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(pause.count()));
        } else {
            // Without a pidfd the loop falls back to plain polling with waitpid.
            std::this_thread::sleep_for(pause);
        }
    }
}

void terminate(pid_t pid, std::chrono::milliseconds grace) {
    // kill treats 0 as the caller's own process group and negative values as groups or every
    // process, so these must not get through.
    if (pid <= 0) {
        return;
    }
    if (::kill(pid, SIGTERM) != 0 && errno == ESRCH) {
        ::waitpid(pid, nullptr, WNOHANG);
        return;
    }
    // Not interruptible, so the child keeps its full grace period even when the cleanup follows
    // interruptWaits. SIGKILL is sent only when the wait runs out; a result of -1 also counts as
    // finished.
    if (!waitFor(pid, grace, false)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Output goes to a temporary file, so a talkative command cannot block on a full pipe while the
// parent waits. argv[0] must be a path, as execve does not search PATH.
std::string run(const std::vector<std::string>& argv, const std::optional<std::string>& netns,
                std::chrono::seconds timeout) {
    fs::path log = fs::temp_directory_path() / ("quorvane-run-" + randomHex(6));
    pid_t pid = spawn({argv, netns, log, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto status = waitFor(pid, timeout);
    // No status means a timeout or an interrupted wait; the child is ended here before its log is
    // read and removed.
    if (!status) {
        terminate(pid, std::chrono::milliseconds(500));
    }
    std::string output;
    try {
        output = readFile(log);
    } catch (const std::exception&) {
    }
    fs::remove(log);
    if (!status || *status != 0) {
        std::string command;
        for (const auto& a : argv) {
            command += (command.empty() ? "" : " ") + a;
        }
        throw std::runtime_error("command failed (" + command + "): " + output);
    }
    return output;
}

// With `netns` "a" and args "link show" this runs "ip -n a link show". The command itself starts
// in the current namespace and ip does the switch.
void ip(const std::vector<std::string>& args, const std::optional<std::string>& netns) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    if (!fs::exists(argv[0])) {
        argv[0] = "/sbin/ip";
    }
    if (netns) {
        argv.push_back("-n");
        argv.push_back(*netns);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
}

// A socket belongs to the namespace its thread was in when it was created and keeps it afterwards.
// So the thread enters the target, creates and binds the socket, and returns. The caller owns the
// descriptor.
int socketIn(const std::optional<std::string>& netns, int type, const std::string& address,
             unsigned short port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("`" + address + "' is not an IP address");
    }
    int target = netns ? openNetns(*netns) : -1;
    // thread-self rather than self, because namespaces are per thread and the main thread may be
    // in another one.
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || (target >= 0 && ::setns(target, CLONE_NEWNET) != 0)) {
        if (target >= 0) {
            ::close(target);
        }
        if (home >= 0) {
            ::close(home);
        }
        throw std::runtime_error("cannot enter network namespace " + netns.value_or("?"));
    }
    int fd = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps an IPv6 wildcard socket from also claiming the port for IPv4, so both families can be
    // bound side by side.
    if (storage.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
              (type != SOCK_STREAM || ::listen(fd, 64) == 0);
    // Saved now because the setns and close calls below may overwrite it before the message is
    // built.
    int saved = errno;
    bool back = target < 0 || ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    if (target >= 0) {
        ::close(target);
    }
    if (!back) {
        // A thread left in the wrong namespace would send traffic there.
        std::abort();
    }
    if (!ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) + " in " +
                                 netns.value_or("this namespace") + ": " + std::strerror(saved));
    }
    return fd;
}

int listenIn(const std::string& netns, const std::string& address, unsigned short port) {
    return socketIn(netns, SOCK_STREAM, address, port);
}

// A namespace is recognised by the device and inode of its file, which match between /run/netns
// and each process's ns/net link. A namespace that does not exist leaves nothing to do.
void killProcessesIn(const std::string& netns) {
    struct stat target {};
    if (::stat(("/run/netns/" + netns).c_str(), &target) != 0) {
        return;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        struct stat ns {};
        // Processes may end while /proc is being listed; those are passed over.
        if (::stat((entry.path() / "ns/net").c_str(), &ns) != 0) {
            continue;
        }
        if (ns.st_ino == target.st_ino && ns.st_dev == target.st_dev) {
            auto pid = static_cast<pid_t>(std::stol(name));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

bool onlyOwnLinks(const std::string& prefix) {
    std::string links =
        run({fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip", "-o", "link", "show"});
    std::size_t pos = 0;
    while (pos < links.size()) {
        std::size_t end = links.find('\n', pos);
        std::string line = links.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? links.size() : end + 1;
        // "3: name@peer: <FLAGS> ..."
        auto colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(colon + 2);
        // From "3: lab0@if4: <UP>" the part after the first ": " is "lab0@if4: <UP>", cut at '@'
        // to "lab0". A link without a peer is cut at the colon.
        name = name.substr(0, name.find_first_of("@:"));
        if (name != "lo" && name.rfind(prefix, 0) != 0) {
            return false;
        }
    }
    return true;
}

void netSysctl(const std::string& key, const std::string& value,
               const std::optional<std::string>& netns) {
    std::string path = "/proc/sys/net/" + key;
    if (!netns) {
        std::ofstream out(path);
        out << value << "\n";
        // The flush forces the write to happen here, so a value the kernel refuses is noticed.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
        return;
    }
    // /proc/sys/net shows the namespace of the thread that opens it.
    std::string error;
    // Only this short-lived thread changes namespace, so the caller's never moves and no switch
    // back is needed.
    std::thread worker([&] {
        int fd = openNetns(*netns);
        if (::setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot enter " + *netns;
        } else {
            std::ofstream out(path);
            out << value << "\n";
            if (!out.flush()) {
                error = "cannot write " + path + " in " + *netns;
            }
        }
        ::close(fd);
    });
    // The join comes before `error` is read, since the worker writes it.
    worker.join();
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

// With prefix "lab", "lab123-a" is tested as pid 123, while "labx" has no digits and is skipped.
// If /run/netns cannot be listed the result is empty.
std::vector<std::string> staleNamespaces(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        std::size_t end = prefix.size();
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) {
            ++end;
        }
        if (end == prefix.size()) {
            continue;
        }
        long pid = std::stol(name.substr(prefix.size(), end - prefix.size()));
        // Signal 0 only tests for existence. Other errors, such as a lack of permission, mean the
        // process still exists, so only ESRCH marks a leftover.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace quorvane::sandbox
