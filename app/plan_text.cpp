/*
 * Puts a plan summary into lines of text with dates in the user's locale. planLines leaves the
 * wording to the core's planTexts and hands it a callback, through which longDate formats the
 * dates.
 */
#include "app/plan_text.hpp"

#include <QRegularExpression>
#include <chrono>

#include "core/presentation/plan.hpp"

namespace quorvane::app {

namespace {

// Cuts to whole seconds, which is enough since only the date is used.
QDateTime toDateTime(SystemTime time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds);
}

SystemTime toSystemTime(const QDateTime& time) {
    return SystemTime{std::chrono::milliseconds{time.toMSecsSinceEpoch()}};
}

}  // namespace

QString longDate(const QLocale& locale, QDate date) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    // The weekday with the separator that follows or precedes it: "dddd, ",
    // "dddd، " (Arabic), " dddd" (Korean, Turkish), "dddd" (Japanese).
    static const QRegularExpression weekday(QStringLiteral("dddd[,\u060c]?\\s*|\\s*dddd"));
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy"; the trim below takes off blanks left at either
    // end.
    format.remove(weekday);
    return locale.toString(date, format.trimmed());
}

QStringList planLines(const std::optional<PlanSummary>& plan, const Phrasebook& phrases,
                      const QLocale& locale, const QDateTime& now) {
    if (!plan)
        return {};
    QStringList lines;
    const auto texts =
        presentation::planTexts(phrases, *plan, toSystemTime(now), [&locale](SystemTime time) {
            // The day is taken in local time: 23:30 UTC already falls on the next date two hours
            // further east.
            return longDate(locale, toDateTime(time).toLocalTime().date()).toStdString();
        });
    for (const auto& text : texts)
        lines.push_back(QString::fromStdString(text));
    return lines;
}

}  // namespace quorvane::app
