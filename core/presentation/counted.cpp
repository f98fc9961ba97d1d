/*
 * Formats a count through ICU's message syntax. The overload that takes a pattern turns each ICU
 * failure into an empty string, and the overload that takes a key relies on that signal to move on
 * from the phrasebook's language to English and then to the bare number.
 */
#include "core/presentation/counted.hpp"

#include <unicode/locid.h>
#include <unicode/msgfmt.h>

namespace quorvane::presentation {

std::string counted(std::string_view pattern, std::int64_t count, std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status))
        return {};
    const icu::MessageFormat format(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                        pattern.data(), static_cast<std::int32_t>(pattern.size()))),
                                    locale, status);
    if (U_FAILURE(status))
        return {};
    // The integer fills argument 0 of the pattern: with English rules 1 picks the "one" branch and
    // 5 picks "other".
    const icu::Formattable arguments[] = {icu::Formattable(static_cast<int64_t>(count))};
    icu::UnicodeString text;
    icu::FieldPosition ignored;
    format.format(arguments, 1, text, ignored, status);
    if (U_FAILURE(status))
        return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string counted(const Phrasebook& phrases, std::string_view key, std::int64_t count) {
    if (auto text = counted(phrases(key), count, phrases.language()); !text.empty())
        return text;
    if (auto text = counted(phrases.english(key), count, "en"); !text.empty())
        return text;
    return std::to_string(count);
}

}  // namespace quorvane::presentation
