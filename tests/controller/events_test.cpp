// What the controller records of its commands and states, and that the
// secrets it handles stay out of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/events/event_ring.hpp"
#include "tests/controller/harness.hpp"

namespace quorvane::testing {
namespace {

using ::testing::Contains;

// The result is a copy taken at the time of the call, so events recorded later are missing from it
// and callers ask again after each further command.
std::vector<std::string> texts(const EventRing& ring, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& event : ring.events()) {
        if (event.kind == kind) {
            out.push_back(event.text);
        }
    }
    return out;
}

TEST_F(ControllerTest, RecordsStatesAndOutcomesButNoSecret) {
    EventRing ring{clock};
    controller.recordTo(ring);

    store.identity = Identity{};
    // The scripted message repeats the code, so recording the service's words unchanged would put
    // it in the ring.
    transport.answer("POST /devices/activate",
                     Answer::error(400, "The code ABCD-1234-WXYZ is not valid."));
    Command activate = op("activate");
    // The space and newline are not in the service's message: a search for the code exactly as
    // typed would find nothing there to hide.
    activate.activationCode = " ABCD-1234-WXYZ\n";
    activate.deviceName = "Desk";
    EXPECT_FALSE(run(activate).ok);
    EXPECT_THAT(texts(ring, eventKinds::error),
                Contains("activate failed: The code [hidden] is not valid. (code 400)"));

    activateStore();
    connectedTo("de-1");
    const auto states = texts(ring, eventKinds::state);
    EXPECT_THAT(states, Contains(::testing::EndsWith(" -> connecting")));
    EXPECT_THAT(states, Contains("connecting -> connected"));
    EXPECT_THAT(texts(ring, eventKinds::command), Contains("connect de-1: done"));
    (void)run(op("disconnect"));
    EXPECT_THAT(texts(ring, eventKinds::command), Contains("disconnect: done"));
    // Reads the ring afresh, since `states` was filled before the disconnect.
    EXPECT_THAT(texts(ring, eventKinds::state), Contains("connected -> disconnecting"));

    // Goes through events of every kind, because a secret could slip into a command or state text
    // as well as an error.
    for (const auto& event : ring.events()) {
        EXPECT_EQ(event.text.find("ABCD-1234-WXYZ"), std::string::npos) << event.text;
        EXPECT_EQ(event.text.find("secret"), std::string::npos) << event.text;
        EXPECT_EQ(event.text.find("Desk"), std::string::npos) << "the name is the user's";
    }
    for (const auto& event : ring.events()) {
        EXPECT_NE(event.text, "status: done") << "the polls are not recorded";
    }
}

}  // namespace
}  // namespace quorvane::testing
