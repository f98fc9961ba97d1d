/*
 * Words a plan in two stages: `planLines` picks keys and dates by comparing the plan with the
 * `now` it is given, and `planTexts` looks the keys up and inserts each date as the caller's
 * function names it. `longDate` is a date namer built on ICU.
 */
#include "core/presentation/plan.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

namespace quorvane::presentation {

std::vector<PlanLine> planLines(const PlanSummary& plan, SystemTime now) {
    std::vector<PlanLine> lines;
    if (plan.periodEnd) {
        // The passed end is tested first, so a cancelled plan whose period is over reads as ended;
        // an end equal to `now` counts as passed.
        const char* key = *plan.periodEnd <= now ? "plan.ended"
                          : plan.cancelAtEnd     ? "plan.ends"
                                                 : "plan.renews";
        lines.push_back({key, *plan.periodEnd, true});
    }
    if (plan.complimentaryUntil && *plan.complimentaryUntil > now) {
        lines.push_back({"plan.complimentary", *plan.complimentaryUntil, true});
    }
    // A plan with a status but no line so far gives an empty list, not "plan.none".
    if (lines.empty() && plan.status.empty()) {
        lines.push_back({"plan.none", {}, false});
    }
    return lines;
}

std::vector<std::string> planTexts(const Phrasebook& phrases, const PlanSummary& plan,
                                   SystemTime now, const DateName& date) {
    std::vector<std::string> texts;
    for (const PlanLine& line : planLines(plan, now)) {
        std::string text = phrases(line.key);
        if (line.dated) {
            const std::string named = date(line.date);
            // Only the first "{0}" is replaced; a text without one is kept as it is, and the date
            // is dropped.
            if (const auto at = text.find("{0}"); at != std::string::npos) {
                text.replace(at, 3, named);
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string longDate(SystemTime time, std::string_view language, std::string_view timeZone) {
    const icu::Locale locale = [&] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale tagged = icu::Locale::forLanguageTag(std::string(language), status);
        return U_FAILURE(status) ? icu::Locale::getEnglish() : tagged;
    }();
    std::unique_ptr<icu::DateFormat> format{
        icu::DateFormat::createDateInstance(icu::DateFormat::kLong, locale)};
    if (!format) {
        return {};
    }
    if (!timeZone.empty()) {
        // The format takes ownership of the new zone, so it must not be deleted here.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
            icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
    }
    // ICU dates count milliseconds since 1970: one day after the epoch is 86400000.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace quorvane::presentation
