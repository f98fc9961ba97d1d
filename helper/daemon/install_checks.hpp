#pragma once

// The daemon's installation checks, in the order start-up runs them. Each
// failure is a ClientError with the sentence start-up fails with (never
// printed: the entry prints only its fixed failure line).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/records/settings.hpp"

namespace quorvane::helper {

inline constexpr std::string_view notRootMessage =
    "Install and enable the VPN helper through the app.";
inline constexpr std::string_view unsafePathMessage =
    "A VPN storage or executable path has unsafe ownership or permissions.";
inline constexpr std::string_view fileUnopenableMessage =
    "A protected VPN file could not be opened.";
inline constexpr std::string_view fileUnsafeMessage =
    "A protected VPN file has unsafe ownership or permissions.";
inline constexpr std::string_view fileTooLargeMessage = "A protected VPN file is too large.";
inline constexpr std::string_view badMetadataMessage =
    "The installed app has invalid signing metadata.";
inline constexpr std::string_view badOwnerMessage = "Install from a signed-in Mac account.";

inline constexpr std::size_t infoPlistLimit = 65536;
inline constexpr uid_t lowestOwner = 500;

// What the app's Info.plist vouches for.
struct SigningMetadata {
    std::string team;
    std::string runtimeSHA256;
    std::string helperSHA256;
};

// Parses a property list (XML or binary) and checks the three keys.
SigningMetadata parseSigningMetadata(std::string_view bytes);

// Decodes owner.json: a JSON object whose values are all unsigned 32-bit
// integers, with "uid" at least 500.
uid_t parseOwner(std::string_view bytes);

// The deployment settings: the defaults, overridden by `file` when it exists
// (and is root's).
Settings loadSettings(const std::filesystem::path& file);

}  // namespace quorvane::helper
