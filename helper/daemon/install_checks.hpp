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

// The uids of people's login accounts, which alone may own the
// installation: UID_MIN..UID_MAX of /etc/login.defs (1000..60000 where it
// names neither), never nobody. Below are system accounts (polkitd,
// dnsmasq), above are the ranges of containers and of nobody.
struct LoginUids {
    uid_t min = 1000;
    uid_t max = 60000;

    static constexpr uid_t nobody = 65534;

    bool contains(uid_t uid) const { return uid != 0 && uid >= min && uid <= max && uid != nobody; }
};

// Reads UID_MIN and UID_MAX from `loginDefs`; a file or a value that is
// missing or unreadable leaves the default.
LoginUids readLoginUids(const std::filesystem::path& loginDefs);

// What the app's Info.plist vouches for.
struct SigningMetadata {
    std::string team;
    std::string runtimeSHA256;
    std::string helperSHA256;
};

// Parses a property list (XML or binary) and checks the three keys.
SigningMetadata parseSigningMetadata(std::string_view bytes);

// Decodes owner.json: a JSON object whose values are all unsigned 32-bit
// integers, with "uid" a login account's. A file an older helper wrote for
// a system account (it took any uid from 500) is refused like any other bad
// owner: the administrator sets a person's account with --set-owner.
uid_t parseOwner(std::string_view bytes, const LoginUids& accounts);

// The deployment settings: the defaults, overridden by `file` when it exists
// (and is root's).
Settings loadSettings(const std::filesystem::path& file);

}  // namespace quorvane::helper
