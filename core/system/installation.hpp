#pragma once

// What the programs of the owner can tell about the installation without
// the helper: whether anybody owns it yet.

#include <filesystem>
#include <string_view>

namespace quorvane {

// Written at install for the user who installed; absent after an unattended
// install until an administrator runs the set-owner command below.
inline constexpr std::string_view ownerFilePath = "/var/lib/quorvane/owner.json";
inline constexpr std::string_view setOwnerCommand =
    "/opt/quorvane/libexec/quorvane-helper --set-owner";

// True when Quorvane is installed under `installRoot` (its Info.plist is
// there) and nobody owns it yet: the helper stays stopped until one is set.
bool awaitsOwner(const std::filesystem::path& installRoot,
                 const std::filesystem::path& ownerFile = std::filesystem::path(ownerFilePath));

}  // namespace quorvane
