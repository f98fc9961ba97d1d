#pragma once

// `quorvane-helper --set-owner USER`: the administrator's way to name the
// user the helper serves when the package could not tell who installed it
// (an unattended install). Writes owner.json, root's and 0644, atomically.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::helper {

struct SetOwnerResult {
    int status = 0;       // 0 written; 1 refused or failed
    std::string message;  // one line for the terminal
    std::optional<uid_t> uid;
};

// `who` is a user name or a numeric uid; a uid that is no person's login
// account (see LoginUids, read from `loginDefs`) is refused. `ownerFile` is
// /var/lib/quorvane/owner.json in production.
SetOwnerResult setOwner(std::string_view who, const std::filesystem::path& ownerFile,
                        const std::filesystem::path& loginDefs = "/etc/login.defs");

}  // namespace quorvane::helper
