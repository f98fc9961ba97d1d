// Feeds arbitrary bytes to every decoder of outside input and re-encodes
// what decodes. A decoder may refuse (DecodingError); it must never crash,
// and whatever it accepts must survive a round trip unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/account.hpp"
#include "core/records/errors.hpp"
#include "core/records/identity.hpp"
#include "core/records/json.hpp"
#include "core/records/protocol.hpp"
#include "core/records/settings.hpp"

namespace {

using namespace quorvane;

const SystemTime fixedNow = SystemTime{std::chrono::seconds{1'800'000'000}};

template <class T, class... Args>
void roundTrip(const Json& json, Args... args) {
    try {
        const T first = T::fromJson(json, args...);
        const std::string text = encode(first);
        const T second = decode<T>(text, args...);
        // Times pass through a double; compare the encodings, which are
        // what a peer sees.
        if (encode(second) != text) {
            std::abort();
        }
    } catch (const DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)Settings::parse(bytes);
    } catch (const ClientError&) {
    }
    Json json;
    try {
        json = parseJson(bytes);
    } catch (const DecodingError&) {
        return 0;
    }
    roundTrip<Command>(json);
    roundTrip<Reply>(json);
    roundTrip<Snapshot>(json);
    roundTrip<Identity>(json, fixedNow);
    roundTrip<Tokens>(json, fixedNow);
    roundTrip<Locations>(json);
    roundTrip<Account>(json);
    roundTrip<VPNConnection>(json);
    return 0;
}
