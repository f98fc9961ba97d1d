// A translation file's bytes to its table, and every text of the table
// through the formatting the app and the command line apply to what they
// show. Nothing may crash; a table holds only strings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/messages/text.hpp"
#include "core/messages/translations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, text] : Translations::decode(bytes)) {
        (void)displaySafe(key);
        (void)characterCount(text);
        (void)displaySafe(text);
    }
    (void)displaySafe(bytes);
    return 0;
}
