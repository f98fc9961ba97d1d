#include "core/messages/localized_bytes.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <string>

namespace quorvane::LocalizedBytes {
namespace {

// Interface codes are language tags ("pt-BR"); a locale identifier in the
// underscore form ("de_DE") names a locale too. Whatever ICU cannot read as
// either formats like the root locale: an odd identifier must not turn the
// number into "0".
icu::Locale localeFor(std::string_view language) {
    const std::string name(language);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale tagged = icu::Locale::forLanguageTag(name, status);
    if (U_SUCCESS(status))
        return tagged;
    const icu::Locale identified(name.c_str());
    return identified.isBogus() ? icu::Locale::getRoot() : identified;
}

std::string formatNumber(double value, std::size_t unit, std::string_view language) {
    namespace number = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    const number::LocalizedNumberFormatter formatter =
        number::NumberFormatter::withLocale(localeFor(language))
            .grouping(UNUM_GROUPING_OFF)
            .precision(unit == 0 ? number::Precision::integer()
                                 : number::Precision::minMaxFraction(0, 1))
            .roundingMode(UNUM_ROUND_HALFEVEN);
    const number::FormattedNumber formatted = formatter.formatDouble(value, status);
    if (U_FAILURE(status))
        return "0";
    std::string out;
    formatted.toString(status).toUTF8String(out);
    if (U_FAILURE(status) || out.empty())
        return "0";
    return out;
}

}  // namespace

std::string format(std::int64_t count, std::string_view language) {
    double value = count < 1 ? 0.0 : static_cast<double>(count);
    std::size_t unit = 0;
    if (count >= 1024) {
        value /= 1024;
        unit = 1;
        while (value >= 1024 && unit < units.size() - 1) {
            value /= 1024;
            ++unit;
        }
    }
    return formatNumber(value, unit, language) + " " + std::string(units[unit]);
}

}  // namespace quorvane::LocalizedBytes
