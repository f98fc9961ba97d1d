#include "core/messages/localized_bytes.hpp"

#include <unicode/locid.h>
#include <unicode/measunit.h>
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
    icu::Locale tagged = icu::Locale::forLanguageTag(name, status);
    if (U_SUCCESS(status))
        return tagged;
    const icu::Locale identified(name.c_str());
    return identified.isBogus() ? icu::Locale::getRoot() : identified;
}

icu::MeasureUnit unitAt(std::size_t unit) {
    switch (unit) {
        case 0:
            return icu::MeasureUnit::getByte();
        case 1:
            return icu::MeasureUnit::getKilobyte();
        case 2:
            return icu::MeasureUnit::getMegabyte();
        case 3:
            return icu::MeasureUnit::getGigabyte();
        default:
            return icu::MeasureUnit::getTerabyte();
    }
}

// The number and its unit as the locale writes them, both from ICU's data.
// Plain bytes take the unit's full name, which has the plural forms ("1
// byte", "1023 bytes"); the scaled units their short forms ("1.5 MB").
std::string formatMeasure(double value, std::size_t unit, std::string_view language) {
    namespace number = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    const number::LocalizedNumberFormatter formatter =
        number::NumberFormatter::withLocale(localeFor(language))
            .unit(unitAt(unit))
            .unitWidth(unit == 0 ? UNUM_UNIT_WIDTH_FULL_NAME : UNUM_UNIT_WIDTH_SHORT)
            .grouping(UNUM_GROUPING_OFF)
            .precision(unit == 0 ? number::Precision::integer()
                                 : number::Precision::minMaxFraction(0, 1))
            .roundingMode(UNUM_ROUND_HALFEVEN);
    const number::FormattedNumber formatted = formatter.formatDouble(value, status);
    std::string out;
    if (U_SUCCESS(status))
        formatted.toString(status).toUTF8String(out);
    if (U_FAILURE(status) || out.empty())
        return "0 " + std::string(units[unit]);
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
    return formatMeasure(value, unit, language);
}

}  // namespace quorvane::LocalizedBytes
