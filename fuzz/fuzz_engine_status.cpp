// Feeds arbitrary status-file text, as the runtime writes it, to the
// engine's parser. It must never crash, and a count it reports must come
// from a line of the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/engine/openvpn_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto event = quorvane::helper::parseStatus(text);
    if (event.kind != quorvane::EngineEvent::Kind::traffic) {
        std::abort();
    }
    if (event.received != 0 && text.find("TUN/TAP write bytes") == std::string_view::npos) {
        std::abort();
    }
    if (event.sent != 0 && text.find("TUN/TAP read bytes") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
