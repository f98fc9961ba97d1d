// Stands in for the OpenVPN runtime at the process boundary, for what the
// real one cannot be made to do on demand. It reads the same command line;
// the behaviour is chosen by the user name in the auth file ("dev_<mode>").
// Besides its log and status files it writes "argv.txt", "env.txt" and
// "fds.txt" (the descriptors it was started with, one "<fd> <target>" a
// line) into the tunnel directory so tests can check what it was given.

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t terminated = 0;

void onTerm(int) {
    terminated = terminated + 1;
}

std::string option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return {};
}

void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text << std::flush;
}

void replace(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text << std::flush;
}

// Listed before this program opens anything of its own, so the list holds
// exactly what it inherited.
std::string inheritedDescriptors() {
    std::string list;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return "cannot list descriptors\n";
    }
    while (const dirent* entry = readdir(fds)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == dirfd(fds)) {
            continue;
        }
        char target[PATH_MAX] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        list += name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    closedir(fds);
    return list;
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    // A test that dies without its clean-up must not leave this behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        return 1;
    }
    const std::string descriptors = inheritedDescriptors();
    const std::string log = option(argc, argv, "--log");
    const std::string status = option(argc, argv, "--status");
    const std::string dir = log.substr(0, log.rfind('/'));
    std::string user;
    std::getline(std::ifstream(option(argc, argv, "--auth-user-pass")), user);
    const std::string mode = user.substr(user.find('_') + 1);

    std::string args;
    for (int i = 0; i < argc; ++i) {
        args += std::string(argv[i]) + "\n";
    }
    replace(dir + "/argv.txt", args);
    std::string env;
    for (char** e = envp; *e != nullptr; ++e) {
        env += std::string(*e) + "\n";
    }
    replace(dir + "/env.txt", env);
    replace(dir + "/fds.txt", descriptors);

    signal(SIGTERM, mode == "stubborn" ? SIG_IGN : onTerm);

    const std::string up = "2026-01-01 00:00:00 Initialization Sequence Completed\n";

    if (mode == "exit") {
        pause(100);
        return 1;
    }
    if (mode == "badoption") {
        // As the runtime does for an error in its configuration: on standard
        // output, before its log is open, and gone at once.
        std::fputs("Options error: Unrecognized option or missing or extra parameter(s)\n", stdout);
        return 1;
    }
    if (mode == "authfail") {
        append(log, "AUTH: Received control message: AUTH_FAILED\n" + up);
    } else if (mode == "verify") {
        append(log, "VERIFY ERROR: depth=0, error=certificate has expired\n");
    } else if (mode == "refused") {
        // What the runtime prints when nothing listens on a UDP gateway's
        // port; it keeps trying.
        append(log,
               "UDPv4 link remote: [AF_INET]10.9.0.1:1194\n"
               "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)\n");
    } else if (mode == "tcprefused") {
        append(log,
               "TCP: connect to [AF_INET]10.9.0.1:443 failed: Connection refused\n"
               "SIGUSR1[connection failed(soft),connection-failed] received, process "
               "restarting\n");
    } else if (mode == "unreachable") {
        append(log,
               "write UDPv4 []: Network is unreachable (fd=3,code=101)\n"
               "Network unreachable, restarting\n");
    } else if (mode == "peeronly") {
        // The gateway answered the hand-shake; the tunnel never comes up.
        append(log, "[gw1] Peer Connection Initiated with [AF_INET]10.9.0.1:1194\n");
    } else if (mode != "silent") {
        append(log, std::string(200, '.') + "\n" + up);
    }

    long long sent = 0;
    for (int tick = 0; !terminated; ++tick) {
        if (mode != "silent" && mode != "nostatus" && mode != "quiet" && mode != "peeronly") {
            sent += 100;
            // Whole files only, so a reader never sees a half-written one.
            replace(status + ".new", "OpenVPN STATISTICS\nTUN/TAP read bytes," +
                                         std::to_string(sent) + "\nTUN/TAP write bytes," +
                                         std::to_string(2 * sent) + "\nEND\n");
            std::rename((status + ".new").c_str(), status.c_str());
        }
        if (tick == 3 && mode == "restart") {
            append(log, "SIGUSR1[soft,ping-restart] received, process restarting\n" + up);
        }
        if (tick == 3 && mode == "truncate") {
            replace(log, "Restart pause, 5 second(s)\n");
        }
        if (tick == 3 && mode == "vanish") {
            return 0;
        }
        pause(100);
    }
    if (mode == "notice" || mode == "departs") {
        // As the runtime with an exit notice: the notice on the first
        // SIGTERM, then its own timer, in its event loop's wait, which a
        // second SIGTERM cuts short.
        append(log, "SIGTERM received, sending exit notification to peer\n");
        for (int waited = 0; terminated < 2 && waited < 30'000; waited += 100) {
            poll(nullptr, 0, 100);
        }
        // Beside the tunnel directory, which the stop removes.
        replace(dir + "/../notice-ended.txt",
                terminated < 2 ? "by its exit timer\n" : "by a second SIGTERM\n");
        if (mode == "departs") {
            // Routes and DNS undone; its device takes a while to go.
            append(log, "net_addr_v4_del: 10.8.0.2 dev tun0\n");
            pause(2000);
        }
    }
    append(log, "SIGTERM received, process exiting\n");
    return 0;
}
