#pragma once

// The firewall this system offers, picked by the build (linux/: nftables).

#include <filesystem>
#include <memory>

#include "helper/firewall/firewall.hpp"

namespace quorvane::helper {

// `rulesFile`: where the rules in force are kept, so that a restarted
// helper (or the restore mode) knows what it left behind.
std::unique_ptr<Firewall> systemFirewall(const std::filesystem::path& rulesFile);

}  // namespace quorvane::helper
