#pragma once

// Text measured as a user sees it: in user-perceived characters (extended
// grapheme clusters), not bytes or code points, so "é" written with a
// combining accent or a flag emoji counts as one.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// `text` (UTF-8) without white space and line breaks (Unicode White_Space)
// at either end.
std::string trimWhitespace(std::string_view text);

// The number of user-perceived characters in `text` (UTF-8).
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters of `text`, or all of it.
std::string characterPrefix(std::string_view text, std::size_t count);

}  // namespace quorvane
