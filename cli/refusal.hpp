#pragma once

// What the user reads when the helper cannot be used: which of the
// helper's rules turned this program away, and what to do about it.

#include <filesystem>
#include <string>

#include "cli/helper_client.hpp"

namespace quorvane::cli {

struct ChannelAdvice {
    std::string sentence;  // what happened and what to do, in one or two sentences
    std::string code;      // for scripts: HELPER_UNAVAILABLE, HELPER_REFUSED, ...
};

struct Installation {
    std::filesystem::path root;       // the install root, whose bin/ the helper admits
    std::filesystem::path ownerFile;  // the helper's record of the computer's owner
    std::filesystem::path self;       // the program running now
};

// The systemd unit, named the way `systemctl` takes it.
inline constexpr std::string_view helperUnit = "quorvane-helper";

ChannelAdvice adviseOn(const ChannelError& error, const Installation& installation);

}  // namespace quorvane::cli
