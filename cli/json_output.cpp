/*
 * Shapes JSON for scripts and the terminal. The two ForScripts functions take their document by
 * value, replace numeric times under known keys with isoTime's text and return it, leaving other
 * keys alone; terminalJson turns a value into printable text.
 */
#include "cli/json_output.hpp"

#include <ctime>

namespace quorvane::cli {

namespace {

// The snapshot's points in time (the others of the protocol never reach
// the command line), and those of its plan.
constexpr const char* timeKeys[] = {"connectedAt"};
constexpr const char* planTimeKeys[] = {"periodEnd", "complimentaryUntil"};

void toIso(Json& object, const char* key) {
    // The contains test comes first because operator[] on a missing key would insert a null. Null
    // or text values stay as they are.
    if (object.is_object() && object.contains(key) && object[key].is_number()) {
        object[key] = isoTime(timeFromJson(object[key], key));
    }
}

}  // namespace

std::string isoTime(SystemTime time) {
    const auto since = time.time_since_epoch();
    // Rounds toward the past, so times before 1970 work too: -0.25 s splits into second -1 and 750
    // ms, giving 1969-12-31T23:59:59.750Z. A cast toward zero would leave -250 ms.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out(text, length);
    if (millis.count() != 0) {
        // floor() keeps the remainder in [0, 999]; the buffer holds any long long anyway.
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(millis.count()));
        out += fraction;
    }
    return out + "Z";
}

Json snapshotForScripts(Json snapshot) {
    for (const char* key : timeKeys) {
        toIso(snapshot, key);
    }
    if (snapshot.is_object() && snapshot.contains("plan")) {
        for (const char* key : planTimeKeys) {
            toIso(snapshot["plan"], key);
        }
    }
    return snapshot;
}

Json diagnosticsForScripts(Json report) {
    const auto convert = [](Json& object) {
        if (object.is_object() && object.contains("at") && object["at"].is_number()) {
            object["at"] = isoTime(timeFromJson(object["at"], "at"));
        }
    };
    convert(report);
    if (report.is_object() && report.contains("events") && report["events"].is_array()) {
        for (Json& event : report["events"]) {
            convert(event);
        }
    }
    return report;
}

std::string terminalJson(const Json& value) {
    // -1 keeps the output on one line, true turns on the ASCII escapes, and replace writes U+FFFD
    // for invalid UTF-8 where the default handler would throw.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Json errorDocument(const std::string& error, const std::optional<std::string>& code) {
    return Json{{"ok", false}, {"error", error}, {"code", code ? Json(*code) : Json(nullptr)}};
}

}  // namespace quorvane::cli
