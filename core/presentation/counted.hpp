#pragma once

// Texts that say how many of something there are. Languages count in
// their own ways (Russian and Polish have three forms, Arabic six, Japanese
// one), so such a text is an ICU message with one plural argument:
//   "{0, plural, one {# app bypasses the VPN} other {# apps bypass the VPN}}"
// and '#' is the number in the language's own digits.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/presentation/phrasebook.hpp"

namespace quorvane::presentation {

// `pattern` for `count` by the plural rules of `language` (an interface
// code); empty when the pattern is not such a message.
std::string counted(std::string_view pattern, std::int64_t count, std::string_view language);

// The text of `key` for `count`; a translation that does not read as a
// message gives the English text's, and failing that the number alone. A
// key with no text at all reads as itself, as every text does.
std::string counted(const Phrasebook& phrases, std::string_view key, std::int64_t count);

}  // namespace quorvane::presentation
