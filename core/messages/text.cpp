/*
 * Cleans, measures, composes and orders UTF-8 text. Trimming, white space removal and the display
 * form walk the bytes directly, one scalar at a time; counting, cutting and composing convert to
 * ICU's UTF-16 string first. Counting and cutting share one boundary walk, and ordering compares
 * composed forms. Lengths and offsets are 32-bit because ICU's are, so input must stay below 2
 * GiB. No state is kept between calls.
 */
#include "core/messages/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace quorvane {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Visits the grapheme cluster boundaries of `text` until `visit` returns
// false; without a break iterator every UTF-16 unit is its own cluster.
template <class Visit>
void forEachBoundary(const icu::UnicodeString& text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        for (std::int32_t i = 1; i <= text.length(); ++i) {
            if (!visit(i))
                return;
        }
        return;
    }
    it->setText(text);
    // The start of the text is passed over without a visit, so empty text gets no visit at all;
    // otherwise a walk that is not stopped ends with a visit at the text's length.
    it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!visit(end))
            return;
    }
}

// ICU's UTF-8 macros cast the C way; keep that out of our warnings. Both
// give a negative scalar for an ill-formed sequence.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
UChar32 scalarAt(const std::uint8_t* bytes, std::int32_t& offset, std::int32_t length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    return c;
}

UChar32 scalarBefore(const std::uint8_t* bytes, std::int32_t start, std::int32_t& offset) {
    UChar32 c = 0;
    U8_PREV(bytes, start, offset, c);
    return c;
}
#pragma GCC diagnostic pop

}  // namespace

bool isWhiteSpaceOrLineBreak(char32_t c) {
    // Tab, U+000A to U+000D and U+0085 are control characters, and U+2028 and U+2029 have
    // separator categories of their own, so the space separator test below would miss them.
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    // The range check comes first because the cast to ICU's signed type is meaningful only for
    // real code points.
    return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());

    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        // Reads through a copy of the offset, so `begin` moves only past a scalar that proved to
        // be white space.
        const UChar32 c = scalarAt(bytes, next, length);
        if (c < 0 || !isWhiteSpaceOrLineBreak(static_cast<char32_t>(c)))
            break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        const UChar32 c = scalarBefore(bytes, begin, previous);
        if (c < 0 || !isWhiteSpaceOrLineBreak(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string withoutWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        const UChar32 c = scalarAt(bytes, offset, length);
        if (c >= 0 && isWhiteSpaceOrLineBreak(static_cast<char32_t>(c)))
            continue;
        out.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return out;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachBoundary(fromUTF8(text), [&](std::int32_t) {
        ++count;
        return true;
    });
    return count;
}

// Keeps the last boundary visited as the cut, in UTF-16 units. With e, a combining accent, x and y
// and a count of 2, the boundaries visited are 2 and 3; the second visit stops the walk, the cut
// is 3 and y is dropped. A count of 0 skips the walk and gives empty text.
std::string characterPrefix(std::string_view text, std::size_t count) {
    const icu::UnicodeString unicode = fromUTF8(text);
    std::int32_t cut = 0;
    std::size_t seen = 0;
    if (count > 0) {
        forEachBoundary(unicode, [&](std::int32_t end) {
            cut = end;
            return ++seen < count;
        });
    }
    if (cut >= unicode.length())
        return toUTF8(unicode);
    return toUTF8(unicode.tempSubString(0, cut));
}

std::string nfc(std::string_view text) {
    const icu::UnicodeString unicode = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted. If it cannot be had, the text goes
    // back uncomposed.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr)
        return toUTF8(unicode);
    icu::UnicodeString composed = normalizer->normalize(unicode, status);
    if (U_FAILURE(status))
        return toUTF8(unicode);
    return toUTF8(composed);
}

bool scalarLess(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar-value order (UTF-16 unit order is not).
    const std::string left = nfc(a);
    const std::string right = nfc(b);
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(), [](char x, char y) {
            // Where plain char is signed, bytes from 0x80 up would compare as negative and put é
            // before z.
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
}

namespace {

// The scalars listed here all lie below 0x10000, so the four hex digits `displaySafe` writes are
// enough.
bool unsafeToShow(UChar32 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string displaySafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // Tested first, since a negative scalar would also pass the below-0x20 test and be written
        // as an escape.
        if (c < 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
        } else if (unsafeToShow(c)) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\u";
            // Takes four bits at a time from the top: U+202E gives 2, 0, 2 and E.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(hex[(c >> shift) & 0xf]);
            }
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
    }
    return out;
}

}  // namespace quorvane
