// The installation's Info.plist, XML or binary, through both readers: the
// helper's check of the signing metadata and the app's reading of one
// string. Either may refuse; neither may crash, hang or read past the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/info_plist.hpp"
#include "core/records/errors.hpp"
#include "helper/daemon/install_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)quorvane::helper::parseSigningMetadata(bytes);
    } catch (const quorvane::ClientError&) {
    }
    (void)quorvane::app::plistString(bytes, "QRVTeamIdentifier");
    (void)quorvane::app::plistString(bytes, "CFBundleShortVersionString");
    return 0;
}
