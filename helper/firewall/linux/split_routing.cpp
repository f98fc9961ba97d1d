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
    output = UniqueFd{};
    writer = UniqueFd{};
    if (pid < 0) {
        return {};
    }
    IpOutcome outcome;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto got = ::read(reader.get(), buffer.data(), buffer.size());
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

// Without IPv6 in the kernel (ipv6.disable=1) there is no IPv6 to route.
bool hasIPv6() {
    return ::access("/proc/sys/net/ipv6", F_OK) == 0;
}

std::vector<const char*> families() {
    if (hasIPv6()) {
        return {"-4", "-6"};
    }
    return {"-4"};
}

void deleteRules() {
    for (const char* family : families()) {
        for (const int priority : {splitRulePriority, splitRulePriority + 1}) {
            // One rule per priority is put there; more can only be leftovers.
            for (int i = 0;
                 i < 8 && ip({family, "rule", "del", "priority", std::to_string(priority)}).ok;
                 ++i) {
            }
        }
    }
}

std::optional<OutsideRoute> defaultRoute(const char* family) {
    const auto outcome = ip({"-j", family, "route", "show", "default", "table", "main"});
    if (!outcome.ok) {
        return std::nullopt;
    }
    const auto routes = nlohmann::json::parse(outcome.output, nullptr, false);
    if (!routes.is_array()) {
        return std::nullopt;
    }
    for (const auto& route : routes) {
        if (!route.is_object() || !route.contains("dev") || !route["dev"].is_string()) {
            continue;
        }
        // An unreachable or prohibit default has a type and no way out.
        if (route.contains("type") && route["type"] != "unicast") {
            continue;
        }
        OutsideRoute out;
        out.device = route["dev"].get<std::string>();
        if (route.contains("gateway") && route["gateway"].is_string()) {
            out.gateway = route["gateway"].get<std::string>();
        }
        if (isInterfaceName(out.device) && (!out.gateway || isIPAddress(*out.gateway))) {
            return out;
        }
    }
    return std::nullopt;
}

// Table 20823 of `family` holding `outside`, or an unreachable default.
void routeOutside(const char* family, const std::optional<OutsideRoute>& outside) {
    const std::string table = std::to_string(splitRouteTable);
    (void)ip({family, "route", "flush", "table", table});
    std::vector<std::string> route{family, "route", "replace"};
    if (outside) {
        if (!isInterfaceName(outside->device) ||
            (outside->gateway && !isIPAddress(*outside->gateway))) {
            throw FirewallError{std::string{firewallFailed}, "bad outside route"};
        }
        route.emplace_back("default");
        if (outside->gateway) {
            route.insert(route.end(), {"via", *outside->gateway});
        }
        route.insert(route.end(), {"dev", outside->device});
    } else {
        route.insert(route.end(), {"unreachable", "default"});
    }
    route.insert(route.end(), {"table", table});
    must(route);
}

constexpr const char* srcValidMarkFile = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

}  // namespace

std::optional<int> srcValidMark() {
    UniqueFd fd{::open(srcValidMarkFile, O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        return std::nullopt;
    }
    std::array<char, 8> text{};
    const auto got = ::read(fd.get(), text.data(), text.size() - 1);
    if (got < 1 || (text[0] != '0' && text[0] != '1')) {
        return std::nullopt;
    }
    return text[0] - '0';
}

bool setSrcValidMark(int value) {
    if (value != 0 && value != 1) {
        return false;
    }
    UniqueFd fd{::open(srcValidMarkFile, O_WRONLY | O_CLOEXEC)};
    const char digit = value == 1 ? '1' : '0';
    return fd && ::write(fd.get(), &digit, 1) == 1;
}

std::optional<OutsideRoute> physicalDefaultRoute() {
    return defaultRoute("-4");
}

std::optional<OutsideRoute> physicalDefaultRoute6() {
    return hasIPv6() ? defaultRoute("-6") : std::nullopt;
}

void routeSplit(const SplitPolicy& split) {
    routeOutside("-4", split.outside);
    if (hasIPv6()) {
        routeOutside("-6", split.outside6);
    }
    deleteRules();
    const std::string mark =
        split.mode == "include" ? "0x0/0xffffffff" : hex(splitTrafficMark) + "/0xffffffff";
    const std::string table = std::to_string(splitRouteTable);
    for (const char* family : families()) {
        must({family, "rule", "add", "priority", std::to_string(splitRulePriority), "fwmark", mark,
              "lookup", "main", "suppress_prefixlength", "1"});
        must({family, "rule", "add", "priority", std::to_string(splitRulePriority + 1), "fwmark",
              mark, "lookup", table});
    }
}

bool unrouteSplit() {
    deleteRules();
    bool gone = true;
    for (const char* family : families()) {
        (void)ip({family, "route", "flush", "table", std::to_string(splitRouteTable)});
        gone = gone && ip({family, "rule", "show", "priority", std::to_string(splitRulePriority)})
                           .output.empty();
    }
    return gone;
}

}  // namespace quorvane::helper
