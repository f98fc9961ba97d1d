// The identity file as the helper reads it from its storage root: bytes to
// an Identity. It may refuse (DecodingError) but never crash, and what it
// accepts must be written back the same after a second read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/errors.hpp"
#include "core/records/identity.hpp"
#include "core/records/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    const SystemTime now{std::chrono::seconds{1'800'000'000}};
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto identity = decode<Identity>(bytes, now);
        const std::string written = encode(identity);
        if (encode(decode<Identity>(written, now)) != written) {
            std::abort();
        }
    } catch (const DecodingError&) {
    }
    return 0;
}
