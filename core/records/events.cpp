/*
 * Converts events to and from JSON and supplies a recorder that drops whatever it is given.
 */
#include "core/records/events.hpp"

namespace quorvane {

using namespace field;

Event Event::fromJson(const Json& json) {
    return Event{
        .at = requiredTime(json, "at"),
        .kind = requiredString(json, "kind"),
        .text = requiredString(json, "text"),
    };
}

Json Event::toJson() const {
    return Json{{"at", timeToJson(at)}, {"kind", kind}, {"text", text}};
}

namespace {

class Discard final : public EventRecorder {
public:
    void record(std::string_view, std::string_view) override {}
    void secret(std::string_view) override {}
};

}  // namespace

EventRecorder& discardEvents() {
    // Built once on first use, even with concurrent callers; it holds no state, so callers can
    // share it.
    static Discard discard;
    return discard;
}

}  // namespace quorvane
