/*
 * Walks and trims UTF-8 text with ICU. The boundary walk reports grapheme ends as byte offsets, so
 * a caller can slice the original string with them. Trimming works on single code points instead,
 * moving one index in from each end and copying what lies between.
 */
#include "core/api/characters.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace quorvane {

namespace {

bool isSpace(UChar32 c) {
    // The U8 macros yield a negative value for ill-formed bytes, which therefore count as text:
    // trimming stops there and keeps them.
    return c >= 0 && u_isUWhiteSpace(c) != 0;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Calls `boundary(byteOffset)` for every character boundary after the
// start, in order, until it returns false.
template <class Visit>
void forEachBoundary(std::string_view text, Visit boundary) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext{
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)};
    std::unique_ptr<icu::BreakIterator> breaks{
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)};
    // ICU calls do nothing when handed a failed status, so this one check covers both opening the
    // text and creating the iterator.
    if (U_FAILURE(status) || !breaks) {
        // Without ICU data every byte is its own character: a safe over-count.
        for (std::size_t i = 1; i <= text.size() && boundary(i); ++i) {
        }
        return;
    }
    breaks->setText(utext.get(), status);
    breaks->first();
    // The start, 0, is skipped: "e" plus a two-byte combining accent reports only 3, and empty
    // text reports nothing.
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        if (!boundary(static_cast<std::size_t>(at))) {
            return;
        }
    }
}

}  // namespace

// ICU's UTF-8 stepping macros are C macros with C casts inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
std::string trimWhitespace(std::string_view text) {
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isSpace(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        // Using begin as the lower limit keeps this scan out of the trimmed prefix. For " a "
        // begin is 1 and end becomes 2, leaving "a".
        U8_PREV(bytes, begin, previous, c);
        if (!isSpace(c)) {
            break;
        }
        end = previous;
    }
    return std::string{
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))};
}
#pragma GCC diagnostic pop

}  // namespace quorvane
