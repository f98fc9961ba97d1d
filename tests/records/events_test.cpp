/*
 * Encodes an event to compact JSON and decodes it back, expecting equality, and expects a decode
 * without the text key to throw.
 */
#include "core/records/events.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane {
namespace {

TEST(EventTest, RoundTripsThroughJson) {
    // 978307300 is 100 seconds past the 2001 reference date (978307200), hence "at":100.
    const Event event{.at = SystemTime{std::chrono::seconds{978'307'300}},
                      .kind = "state",
                      .text = "connecting -> connected"};
    EXPECT_EQ(encode(event), R"({"at":100,"kind":"state","text":"connecting -> connected"})");
    EXPECT_EQ(decode<Event>(encode(event)), event);
    EXPECT_THROW(decode<Event>(R"({"at":1,"kind":"state"})"), DecodingError);
}

}  // namespace
}  // namespace quorvane
