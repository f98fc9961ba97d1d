#include "core/system/installation.hpp"

namespace quorvane {

bool awaitsOwner(const std::filesystem::path& installRoot, const std::filesystem::path& ownerFile) {
    std::error_code error;
    const bool installed = std::filesystem::is_regular_file(installRoot / "Info.plist", error);
    // The state folder is 0755, so an owner file that exists is always seen.
    return installed && !std::filesystem::exists(ownerFile, error) && !error;
}

}  // namespace quorvane
