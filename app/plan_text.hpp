#pragma once

// The account's plan in the window: the lines of presentation::planTexts,
// each date as the chosen interface language writes a long date (QLocale),
// on the calendar day of the user's own time zone.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/presentation/phrasebook.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

// `locale`'s long date without the weekday, which a renewal date does not
// need and which doubles its length: "4. Februar 2027", "2027年2月4日".
QString longDate(const QLocale& locale, QDate date);

// Empty while the helper has not told a plan (before the first answer of
// the account, or an older helper).
QStringList planLines(const std::optional<PlanSummary>& plan, const Phrasebook& phrases,
                      const QLocale& locale, const QDateTime& now);

}  // namespace quorvane::app
