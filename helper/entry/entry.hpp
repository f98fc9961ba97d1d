#pragma once

// The process entry of quorvane-helper: OpenVPN's up script ("--dns-up"),
// its down script ("--dns-down"), the restoration of the system from the
// journal ("--restore-network", with "--all" whatever lockdown says), the
// block loaded early in a boot ("--boot-block", alone) or, with none of
// them, the daemon. Every failure
// in every mode ends in the one failure line on standard error and status 1;
// the reason itself is never printed. The administrator's commands
// ("--set-owner", "--enable-service") are main()'s own and say what went
// wrong.

#include <span>
#include <string_view>
#include <vector>

namespace quorvane::helper {

class VPNDNS;

// `unknown`: arguments that name no mode. A flag this build does not know
// (from a newer unit file or package script, say) must never start a second
// daemon.
enum class EntryMode { dnsUp, dnsDown, restoreNetwork, bootBlock, daemon, unknown };

inline constexpr std::string_view failureLine =
    "Quorvane helper could not start. Reinstall or contact support. No credentials were "
    "logged.\n";

// Searches every argument for "--dns-up", then for "--dns-down" (OpenVPN
// appends its own arguments), then for "--restore-network"; only whole
// arguments count. "--boot-block" counts only on its own. No argument at
// all is the daemon; anything else is unknown, and so is every list that
// holds "--enable-service" (main() runs that one only as the sole argument).
EntryMode chooseMode(std::span<const std::string_view> arguments);

// A program's arguments after its name.
std::vector<std::string_view> argumentsOf(int argc, char** argv);

// Whether "--all" is among the arguments (with "--restore-network").
bool restoresEverything(std::span<const std::string_view> arguments);

// Runs one script mode and returns the exit status (0 or 1, after writing the
// failure line).
int runScript(EntryMode mode, VPNDNS& dns) noexcept;

// Writes the failure line to standard error, unbuffered.
void writeFailureLine() noexcept;

}  // namespace quorvane::helper
