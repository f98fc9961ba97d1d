// What the plan says, against the project's own translation files.

#include "core/presentation/plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace presentation;

// Checks how a plan summary becomes dated lines: planLines picks translation keys and dates by
// comparing the plan with a given moment, planTexts turns the same plan into sentences through a
// Phrasebook and a date function, and longDate writes a real date. The moments here are fixed and
// passed in, so the results don't depend on the clock.
const SystemTime now = SystemTime{1'800'000'000s};  // 2027-01-15 08:00 UTC
const SystemTime later = now + 30 * 24h;
const SystemTime earlier = now - 24h;

TEST(PlanLines, NameThePeriodsEndTheWayItGoesAndALastingComplimentaryPeriod) {
    struct Case {
        const char* name;
        PlanSummary plan;
        std::vector<PlanLine> lines;
    };
    // Each expected line holds a key, a date and whether that date counts; "plan.none" has none.
    // An end equal to now is already over, so the comparison includes the boundary. An expired
    // complimentary period yields "plan.none", whereas an active plan without an end yields no
    // line at all.
    const Case cases[] = {
        {"renews", {.status = "active", .periodEnd = later}, {{"plan.renews", later, true}}},
        {"cancelled at its end",
         {.status = "active", .periodEnd = later, .cancelAtEnd = true},
         {{"plan.ends", later, true}}},
        {"past its end",
         {.status = "canceled", .periodEnd = earlier, .cancelAtEnd = true},
         {{"plan.ended", earlier, true}}},
        {"ending right now", {.status = "active", .periodEnd = now}, {{"plan.ended", now, true}}},
        {"complimentary beside a plan",
         {.status = "active", .periodEnd = later, .complimentaryUntil = later + 24h},
         {{"plan.renews", later, true}, {"plan.complimentary", later + 24h, true}}},
        {"complimentary alone",
         {.complimentaryUntil = later},
         {{"plan.complimentary", later, true}}},
        {"a complimentary period that is over",
         {.complimentaryUntil = earlier},
         {{"plan.none", {}, false}}},
        {"no plan at all", {}, {{"plan.none", {}, false}}},
        {"a plan without an end says nothing it does not know", {.status = "active"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planLines(c.plan, now), c.lines);
    }
}

TEST(PlanTexts, PutTheNamedDateIntoEachLine) {
    const PlanSummary plan{.status = "active", .periodEnd = later, .complimentaryUntil = later};
    // A fixed word in place of a formatted date keeps this test to where the date goes: last in
    // the English sentence, first in the Turkish one.
    const auto date = [](SystemTime) { return std::string{"DATE"}; };
    EXPECT_EQ(planTexts(Phrasebook("en", std::nullopt, Translations::module()), plan, now, date),
              (std::vector<std::string>{"Renews on DATE", "Complimentary until DATE"}));
    EXPECT_EQ(
        planTexts(Phrasebook("tr", std::nullopt, Translations::module()), plan, now, date),
        (std::vector<std::string>{"DATE tarihinde yenilenir", "DATE tarihine kadar ücretsiz"}));
    EXPECT_EQ(
        planTexts(Phrasebook("de", std::nullopt, Translations::module()), PlanSummary{}, now, date),
        (std::vector<std::string>{"Kein bezahlter Tarif"}));
}

// ICU's long date in the language, on the calendar day of the zone asked.
TEST(LongDate, IsTheLanguagesLongFormatInTheZoneAsked) {
    // At 22:00 UTC it is 07:00 the next day in Tokyo, nine hours ahead, so the last check fails if
    // the zone is ignored.
    const SystemTime feb4 = SystemTime{1'801'778'400s};  // 2027-02-04 22:00 UTC
    EXPECT_EQ(longDate(feb4, "en", "UTC"), "February 4, 2027");
    EXPECT_EQ(longDate(feb4, "de", "UTC"), "4. Februar 2027");
    EXPECT_EQ(longDate(feb4, "ja", "UTC"), "2027年2月4日");
    EXPECT_EQ(longDate(feb4, "pt-BR", "UTC"), "4 de fevereiro de 2027");
    // Past midnight in Tokyo already.
    EXPECT_EQ(longDate(feb4, "en", "Asia/Tokyo"), "February 5, 2027");
}

}  // namespace
}  // namespace quorvane
