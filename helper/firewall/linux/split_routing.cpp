/*
 * Sends split traffic around the tunnel with IPv4 policy routing, by running the `ip` tool.
 * physicalDefaultRoute finds the way out in the main table; routeSplit puts such a route into a
 * table of its own and adds two rules that steer packets there by firewall mark; unrouteSplit
 * takes both away. Steps that have to succeed go through must, which throws, while clean-up calls
 * ip directly and tolerates failure. The state lives in the kernel, so leftovers of an earlier run
 * are cleared the same way.
 */
#include "helper/firewall/split_routing.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/system/spawn.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {
namespace {

const char* ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "/usr/sbin/ip";
}

struct IpOutcome {
    bool ok = false;
    std::string output;
};

// `ip` with `arguments`, its output read back; the environment is empty,
// so nothing of the helper's reaches it.
IpOutcome ip(const std::vector<std::string>& arguments) {
    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        return {};
    }
    UniqueFd reader{pipe[0]};
    UniqueFd writer{pipe[1]};
    std::vector<std::string> argv{ipProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The child's output descriptor must be 3 or above.
    UniqueFd output{::fcntl(writer.get(), F_DUPFD_CLOEXEC, 3)};
    const pid_t pid =
        spawnChild(argv, ChildOptions{.environment = {"LANG=C"}, .output = output.get()});
    // Both write ends must be closed here before reading: while the helper holds one, read never
    // reports the end of the child's output.
    output = UniqueFd{};
    writer = UniqueFd{};
    if (pid < 0) {
        return {};
    }
    IpOutcome outcome;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto got = ::read(reader.get(), buffer.data(), buffer.size());
        // Past the 256 KiB cap the loop goes on reading and drops the data, so the child never
        // blocks on a full pipe and can still exit.
        if (got > 0 && outcome.output.size() < 256 * 1024) {
            outcome.output.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

void must(const std::vector<std::string>& arguments) {
    const auto outcome = ip(arguments);
    if (!outcome.ok) {
        std::string command = "ip";
        for (const auto& word : arguments) {
            command += " " + word;
        }
        throw FirewallError{std::string{firewallFailed},
                            command + " failed: " + outcome.output.substr(0, 512)};
    }
}

std::string hex(std::uint32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%x", value);
    return text.data();
}

void deleteRules() {
    for (const int priority : {splitRulePriority, splitRulePriority + 1}) {
        // One rule per priority is put there; more can only be leftovers.
        for (int i = 0; i < 8 && ip({"-4", "rule", "del", "priority", std::to_string(priority)}).ok;
             ++i) {
        }
    }
}

}  // namespace

std::optional<OutsideRoute> physicalDefaultRoute() {
    const auto outcome = ip({"-j", "-4", "route", "show", "default", "table", "main"});
    if (!outcome.ok) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed output parses to a discarded value, which is not an
    // array and ends in nullopt.
    const auto routes = nlohmann::json::parse(outcome.output, nullptr, false);
    if (!routes.is_array()) {
        return std::nullopt;
    }
    for (const auto& route : routes) {
        if (!route.is_object() || !route.contains("dev") || !route["dev"].is_string()) {
            continue;
        }
        OutsideRoute out;
        out.device = route["dev"].get<std::string>();
        if (route.contains("gateway") && route["gateway"].is_string()) {
            out.gateway = route["gateway"].get<std::string>();
        }
        // The first usable entry wins. A route without a gateway, as on a point-to-point link, is
        // accepted with only its device.
        if (isInterfaceName(out.device) && (!out.gateway || isIPAddress(*out.gateway))) {
            return out;
        }
    }
    return std::nullopt;
}

void routeSplit(const SplitPolicy& split) {
    const std::string table = std::to_string(splitRouteTable);
    if (split.outside) {
        if (!isInterfaceName(split.outside->device) ||
            (split.outside->gateway && !isIPAddress(*split.outside->gateway))) {
            throw FirewallError{std::string{firewallFailed}, "bad outside route"};
        }
        std::vector<std::string> route{"-4", "route", "replace", "default"};
        if (split.outside->gateway) {
            route.insert(route.end(), {"via", *split.outside->gateway});
        }
        route.insert(route.end(), {"dev", split.outside->device, "table", table});
        must(route);
    } else {
        (void)ip({"-4", "route", "flush", "table", table});
    }
    // Old rules go first, so a repeated call leaves one rule per priority, with the mark of the
    // current mode.
    deleteRules();
    // "include" selects packets whose mark is exactly zero, so marked ones pass these rules by;
    // any other mode selects just those carrying splitTrafficMark.
    const std::string mark =
        split.mode == "include" ? "0x0/0xffffffff" : hex(splitTrafficMark) + "/0xffffffff";
    must({"-4", "rule", "add", "priority", std::to_string(splitRulePriority), "fwmark", mark,
          "lookup", "main", "suppress_prefixlength", "1"});
    must({"-4", "rule", "add", "priority", std::to_string(splitRulePriority + 1), "fwmark", mark,
          "lookup", table});
}

bool unrouteSplit() {
    deleteRules();
    (void)ip({"-4", "route", "flush", "table", std::to_string(splitRouteTable)});
    // The answer comes from a fresh listing of the first rule's priority, not from the results of
    // the deletions.
    return ip({"-4", "rule", "show", "priority", std::to_string(splitRulePriority)}).output.empty();
}

}  // namespace quorvane::helper
