/*
 * Converts a diagnostics report and its checks to and from JSON, encoding each list element
 * through its own toJson, and finds the first failed check.
 */
#include "core/records/diagnostics.hpp"

namespace quorvane {

using namespace field;

Check Check::fromJson(const Json& json) {
    // Any string passes as the status; one that matches no checkStatus value is kept, and
    // problem() skips it.
    return Check{
        .name = requiredString(json, "name"),
        .status = requiredString(json, "status"),
        .detail = requiredString(json, "detail"),
        .fix = optionalString(json, "fix"),
    };
}

Json Check::toJson() const {
    Json out{{"name", name}, {"status", status}, {"detail", detail}};
    putOptional(out, "fix", fix);
    return out;
}

Diagnostics Diagnostics::fromJson(const Json& json) {
    return Diagnostics{
        .at = requiredTime(json, "at"),
        .checks = requiredList<Check>(json, "checks"),
        .events = requiredList<Event>(json, "events"),
    };
}

Json Diagnostics::toJson() const {
    // Starts as an explicit array, because a default Json is null and an empty list would be
    // written as that.
    Json checkList = Json::array();
    for (const auto& check : checks) {
        checkList.push_back(check.toJson());
    }
    Json eventList = Json::array();
    for (const auto& event : events) {
        eventList.push_back(event.toJson());
    }
    return Json{
        {"at", timeToJson(at)}, {"checks", std::move(checkList)}, {"events", std::move(eventList)}};
}

// The result points into checks, so it must not outlive this object or a change to that vector.
const Check* Diagnostics::problem() const {
    for (const auto& check : checks) {
        if (check.status == checkStatus::failed) {
            return &check;
        }
    }
    return nullptr;
}

}  // namespace quorvane
