/*
 * Pins the message framing: a payload goes out behind its length in four bytes, high byte first,
 * and a gate judges a request's announced length.
 */
#include "core/records/frame.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(FrameTest, LengthIsFourBytesBigEndian) {
    struct Case {
        std::uint32_t length;
        FrameHeader bytes;
    } const cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {16383, {0, 0, 0x3F, 0xFF}},
        {0x01020304, {1, 2, 3, 4}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeFrameHeader(c.length), c.bytes) << c.length;
        EXPECT_EQ(decodeFrameHeader(c.bytes), c.length) << c.length;
    }
}

TEST(FrameTest, FrameIsHeaderThenPayload) {
    EXPECT_EQ(encodeFrame(""), std::string(4, '\0'));
    // The explicit 6 is needed because a plain C string would end at the first zero byte.
    EXPECT_EQ(encodeFrame("{}"), std::string("\0\0\0\2{}", 6));
}

// The limit itself, 16384, is refused; 16383 is the largest length let through.
TEST(FrameTest, RequestGateRefusesFromTheLimitOn) {
    EXPECT_TRUE(requestLengthAccepted(0));
    EXPECT_TRUE(requestLengthAccepted(16383));
    EXPECT_FALSE(requestLengthAccepted(16384));
    EXPECT_FALSE(requestLengthAccepted(0xFFFFFFFF));
}

}  // namespace
}  // namespace quorvane
