/*
 * Builds the whole report in one string, from the heading down to the recent events. Columns are
 * made with spaces alone, so the text keeps its layout wherever a fixed-width font shows it.
 */
#include "core/presentation/diagnostics_text.hpp"

#include <ctime>

namespace quorvane::presentation {

namespace {

// "2026-12-20 16:40:12" in UTC; `clock` keeps only the time of day.
std::string utc(SystemTime t, bool clock = false) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    const auto n = clock ? std::strftime(text, sizeof text, "%H:%M:%S", &parts)
                         : std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, n);
}

// The width counts bytes, so columns line up for ASCII text. Text that already fills the width is
// kept whole, with no space added.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return out;
}

}  // namespace

std::string diagnosticsText(const Diagnostics& report, const Snapshot& snapshot) {
    std::string out = "Diagnostics of " + utc(report.at) + "\n";
    out += "Helper " + snapshot.version + ", state " + snapshot.state;
    if (snapshot.selectedNodeId) {
        out += ", location " + *snapshot.selectedNodeId;
    }
    out += "\n";
    if (const auto* problem = report.problem()) {
        out += "Problem: " + problem->detail;
        if (problem->fix) {
            out += " " + *problem->fix;
        }
        out += "\n";
    } else {
        out += "No problem found.\n";
    }
    out += "\nChecks:\n";
    for (const auto& check : report.checks) {
        // A status that is neither ok nor failed reads as "n/a".
        const std::string mark = check.status == checkStatus::ok       ? "ok"
                                 : check.status == checkStatus::failed ? "FAILED"
                                                                       : "n/a";
        out += "  " + padded(mark, 7) + padded(check.name, 10) + check.detail + "\n";
        if (check.fix) {
            // 17 is the mark column (7) plus the name column (10), so the fix starts right under
            // the check's detail.
            out += "  " + padded("", 17) + "Fix: " + *check.fix + "\n";
        }
    }
    out += "\nRecent events (oldest first, UTC):\n";
    if (report.events.empty()) {
        out += "  none\n";
    }
    // Nothing is sorted here: the "oldest first" of the heading holds only if the report already
    // keeps its events in that order.
    for (const auto& event : report.events) {
        out += "  " + utc(event.at, true) + "  " + padded(event.kind, 9) + event.text + "\n";
    }
    return out;
}

}  // namespace quorvane::presentation
