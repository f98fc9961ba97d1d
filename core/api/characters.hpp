#pragma once

// Text measured as a user sees it: in user-perceived characters (extended
// grapheme clusters), not bytes or code points, so "é" written with a
// combining accent or a flag emoji counts as one.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/messages/text.hpp"

namespace quorvane {

// `text` (UTF-8) without white space and line breaks (Unicode White_Space)
// at either end.
std::string trimWhitespace(std::string_view text);

// characterCount and characterPrefix are the ones of core/messages/text.hpp:
// a second definition would clash wherever both libraries are linked.

}  // namespace quorvane
