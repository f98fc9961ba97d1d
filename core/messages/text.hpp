#pragma once

// Text helpers shared by every area that handles what a person typed or
// what a server sent: trimming, counting user-perceived characters, and the
// canonical form and order used for sorting display names.
//
// All functions take and return UTF-8. Ill-formed UTF-8 never throws:
// trimming leaves such bytes in place, the others treat them as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// True for Unicode white space and line breaks: space separators (Zs), tab,
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isWhiteSpaceOrLineBreak(char32_t c);

// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);

// `text` with every white space and line break removed, wherever it stands.
std::string withoutWhiteSpace(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters), so
// "é" written as e + combining accent and a flag emoji each count as one.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters of `text` (all of it when it
// is shorter); a character is never cut in the middle.
std::string characterPrefix(std::string_view text, std::size_t count);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Orders text by Unicode scalar values after NFC, with no locale rules, so
// the same list sorts the same way in every interface language.
bool scalarLess(std::string_view a, std::string_view b);

// `text` made safe to show, in a terminal or a window: every control
// character (C0, DEL, C1), every bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069) and the line and paragraph
// separators U+2028 and U+2029 are written out as "\u" and four hex digits,
// so a name or a message from the service or the helper can neither drive
// the terminal (clear it, retitle it, colour it), nor break a line, nor
// reorder what follows it. Ill-formed UTF-8 becomes U+FFFD. Everything else,
// joiners and combining marks included, is left as it is.
std::string displaySafe(std::string_view text);

}  // namespace quorvane
