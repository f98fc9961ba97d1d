#pragma once

// What the account's plan says to the user: when it renews or ends, and a
// complimentary period, one line each, for the app's sidebar and
// `quorvanectl status` alike. The dates are named by the caller (QLocale in
// the app, ICU on the command line), so that each shows them as the rest
// of its texts.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.hpp"
#include "core/presentation/phrasebook.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::presentation {

// One line: a message key whose "{0}" stands for `date` when `dated`.
struct PlanLine {
    std::string key;
    SystemTime date{};
    bool dated = false;
    bool operator==(const PlanLine&) const = default;
};

// In order: "plan.renews", "plan.ends" or "plan.ended" for the paid
// period's end (renewing unless the plan is cancelled at its end; ended
// once it has passed), then "plan.complimentary" while a complimentary
// period lasts. "plan.none" alone when the account has no paid plan and no
// such period.
std::vector<PlanLine> planLines(const PlanSummary& plan, SystemTime now);

using DateName = std::function<std::string(SystemTime)>;

// The lines in the phrasebook's language, each date named by `date`.
std::vector<std::string> planTexts(const Phrasebook& phrases, const PlanSummary& plan,
                                   SystemTime now, const DateName& date);

// The calendar date of `time` in `language`'s long format as ICU's locale
// data writes it ("4 February 2027", "4. Februar 2027"), in `timeZone`
// (an IANA name; empty: the system's zone).
std::string longDate(SystemTime time, std::string_view language, std::string_view timeZone = {});

}  // namespace quorvane::presentation
