// The diagnostics report as text, line for line: what support reads from
// the clipboard and from `quorvanectl diagnose`.

#include "core/presentation/diagnostics_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvane {
namespace {

// Compares whole reports from diagnosticsText with literal text, so a change in wording, padding
// or line breaks fails here. Each test passes a Diagnostics value and a Snapshot, which supplies
// the version, state and location of the second line. Both share this fixed instant, so the
// printed times never depend on the clock.
const SystemTime at{std::chrono::seconds{1'797'000'000}};

Snapshot helperIn(std::string state) {
    Snapshot snapshot;
    snapshot.version = "0.4.0";
    snapshot.state = std::move(state);
    return snapshot;
}

TEST(DiagnosticsTextTest, LeadsWithTheFirstProblemAndAlignsChecksAndEvents) {
    // The heading takes the first failed check: "helper" is ok and passed over, "gateway" supplies
    // detail and fix, and "dns", also failed, appears further down only. Names are padded to the
    // longest, "firewall", and the Fix line starts in the detail column. The second event, 75
    // seconds on, prints as 14:41:15.
    const Diagnostics report{
        .at = at,
        .checks = {Check{.name = "helper", .status = "ok", .detail = "Installed."},
                   Check{.name = "gateway",
                         .status = "failed",
                         .detail = "No answer.",
                         .fix = "Choose another location."},
                   Check{.name = "dns", .status = "failed", .detail = "Changed."},
                   Check{.name = "firewall", .status = "unavailable", .detail = "No policy."}},
        .events = {Event{.at = at, .kind = "state", .text = "disconnected -> connecting"},
                   Event{.at = at + std::chrono::seconds{75}, .kind = "firewall", .text = "on"}}};
    auto snapshot = helperIn("connecting");
    snapshot.selectedNodeId = "de-1";
    EXPECT_EQ(presentation::diagnosticsText(report, snapshot),
              "Diagnostics of 2026-12-11 14:40:00 UTC\n"
              "Helper 0.4.0, state connecting, location de-1\n"
              "Problem: No answer. Choose another location.\n"
              "\n"
              "Checks:\n"
              "  ok     helper    Installed.\n"
              "  FAILED gateway   No answer.\n"
              "                   Fix: Choose another location.\n"
              "  FAILED dns       Changed.\n"
              "  n/a    firewall  No policy.\n"
              "\n"
              "Recent events (oldest first, UTC):\n"
              "  14:40:00  state    disconnected -> connecting\n"
              "  14:41:15  firewall on\n");
}

TEST(DiagnosticsTextTest, SaysSoWhenNothingFailedAndNothingHappened) {
    // With no checks and no events both headings still print, but only the events get a "none"
    // line. The snapshot selects no node, so the location part is left out.
    const Diagnostics report{.at = at, .checks = {}, .events = {}};
    EXPECT_EQ(presentation::diagnosticsText(report, helperIn("disconnected")),
              "Diagnostics of 2026-12-11 14:40:00 UTC\n"
              "Helper 0.4.0, state disconnected\n"
              "No problem found.\n"
              "\n"
              "Checks:\n"
              "\n"
              "Recent events (oldest first, UTC):\n"
              "  none\n");
}

}  // namespace
}  // namespace quorvane
