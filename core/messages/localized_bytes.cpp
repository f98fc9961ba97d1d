#include "core/messages/localized_bytes.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace quorvane::LocalizedBytes {
namespace {

std::string formatNumber(double value, std::size_t unit, std::string_view language) {
    namespace number = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(
        icu::StringPiece(language.data(), static_cast<std::int32_t>(language.size())), status);
    if (U_FAILURE(status))
        return "0";
    const number::LocalizedNumberFormatter formatter =
        number::NumberFormatter::withLocale(locale)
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
