#pragma once

// Child processes and network namespaces for the sandbox and the lab. A
// child can be started inside a named network namespace (setns before
// exec), as another user, with its output in a file; nothing else of the
// parent leaks into it (every descriptor but 0-2 is closed).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::sandbox {

struct SpawnOptions {
    std::vector<std::string> argv;
    std::optional<std::string> netns;             // name under /run/netns
    std::optional<std::filesystem::path> output;  // stdout and stderr, else /dev/null
    std::optional<std::filesystem::path> input;   // stdin, else /dev/null
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::vector<std::string>> env;  // absent: inherit
    int parentDeathSignal = 0;                    // sent to the child when we die
    bool ownGroup = true;                         // child leads a new process group
    bool inheritStdio = false;                    // keep 0-2 (an interactive shell)
};

// Set from a signal handler: waits give up early so the caller can clean up.
void interruptWaits();
bool waitsInterrupted();

// Starts the child; throws std::runtime_error when fork fails. An exec
// failure shows as exit status 127.
pid_t spawn(const SpawnOptions& options);

// Waits for `pid` up to `timeout`; its exit status (128 + signal for a
// signal), or nullopt while it still runs.
// An interruptible wait also ends early after interruptWaits().
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout, bool interruptible = true);

// SIGTERM, then SIGKILL after `grace`; always reaps. Safe for a pid that
// has already been reaped (does nothing).
void terminate(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Runs a command to its end and returns its output; throws with the output
// when it fails.
std::string run(const std::vector<std::string>& argv,
                const std::optional<std::string>& netns = std::nullopt,
                std::chrono::seconds timeout = std::chrono::seconds(30));

// Runs `ip` with `args` (in `netns` when given, through "ip -n").
void ip(const std::vector<std::string>& args,
        const std::optional<std::string>& netns = std::nullopt);

// A socket of `type` (SOCK_STREAM: listening, SOCK_DGRAM) bound to
// `address`:`port` (IPv4 or IPv6) inside `netns`, or here without one.
int socketIn(const std::optional<std::string>& netns, int type, const std::string& address,
             unsigned short port);

// A listening TCP socket bound to `address`:`port` inside `netns`.
int listenIn(const std::string& netns, const std::string& address, unsigned short port);

// Kills (SIGKILL) and reaps where possible every process whose network
// namespace is `netns`: what a test started there and left behind.
void killProcessesIn(const std::string& netns);

// True when every network link here is loopback or carries `prefix`: this
// is a namespace made for the lab, not a machine's own network.
bool onlyOwnLinks(const std::string& prefix);

// Writes `value` to the sysctl file under /proc/sys/net of `netns` (or of
// this process's namespace).
void netSysctl(const std::string& key, const std::string& value,
               const std::optional<std::string>& netns = std::nullopt);

// Named network namespaces whose name starts with `prefix` followed by a
// pid that is no longer running: the leftovers of a crashed earlier run.
std::vector<std::string> staleNamespaces(const std::string& prefix);

}  // namespace quorvane::sandbox
