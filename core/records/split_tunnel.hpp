#pragma once

// Split tunnelling: which apps use the tunnel. Apps are named by their
// desktop-file ID ("org.mozilla.firefox" for org.mozilla.firefox.desktop),
// the name desktop sessions also give the systemd scope each app runs in.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

enum class SplitMode {
    off,      // every app uses the tunnel
    exclude,  // the chosen apps bypass the tunnel, everything else uses it
    include,  // only the chosen apps use the tunnel, everything else goes direct
};

// "off", "exclude", "include": the JSON values of Preferences::splitMode.
std::string_view splitModeName(SplitMode mode);
std::optional<SplitMode> splitModeFromName(std::string_view name);

// A desktop-file ID without ".desktop": segments of [A-Za-z0-9_-] joined by
// dots, none empty and none starting with a digit, at most 255 characters.
bool validDesktopId(std::string_view id);

// Message keys (and their English texts, which the helper and quorvanectl
// use) of split tunnelling's refusals and limits.
namespace splitTexts {
// "{0}" is the refused ID, shown as given.
inline constexpr std::string_view invalidIdKey = "split.invalidId";
inline constexpr std::string_view invalidId =
    "\"{0}\" is not an app ID. Use the name of the app's desktop file without \".desktop\", "
    "such as org.mozilla.firefox.";
inline constexpr std::string_view noCgroupsKey = "split.noCgroups";
inline constexpr std::string_view noCgroups =
    "Split tunnelling is unavailable: this system does not run apps in cgroup v2 scopes.";
inline constexpr std::string_view noMatchingKey = "split.noMatching";
inline constexpr std::string_view noMatching =
    "Split tunnelling is unavailable: the kernel or nftables cannot match traffic by cgroup.";
}  // namespace splitTexts

// The refusal of `id` in English, the ID quoted as given.
std::string invalidDesktopIdSentence(std::string_view id);

// The message key of a Snapshot::splitUnavailable sentence; empty for a
// sentence this version does not know.
std::string_view splitUnavailableKey(std::string_view sentence);

}  // namespace quorvane
