/*
 * Pins down text helpers that take UTF-8 bytes but work in characters as a reader sees them. The
 * three constants are each several code points that must count as one, and the counting and prefix
 * tests build longer strings from them. The device name test covers trimming together with the
 * length limit.
 */
#include "core/api/characters.hpp"

#include <gtest/gtest.h>

#include "core/api/api_client.hpp"
#include "core/records/errors.hpp"

namespace quorvane {
namespace {

const std::string combiningE = "e\xCC\x81";                   // e + combining acute
const std::string flag = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB4";  // regional indicators N O
const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl

TEST(Characters, TrimRemovesUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"   ", ""},
        {" \t\r\n Mac \n", "Mac"},
        {"\xC2\xA0Mac\xE2\x80\xA8", "Mac"},  // no-break space, line separator
        {"\xE3\x80\x80Mac", "Mac"},          // ideographic space
        {"Office  Mac", "Office  Mac"},      // inner space stays
        {"\xFF Mac", "\xFF Mac"},            // an invalid byte is not space
    };
    for (const auto& row : cases) {
        EXPECT_EQ(trimWhitespace(row.in), row.out) << row.in;
    }
}

TEST(Characters, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // The last row is 12 bytes and 5 code points but 3 characters: the letter, the flag pair, and
    // the e with its accent.
    const std::vector<Case> cases{{"", 0},   {"abc", 3},  {combiningE, 1},
                                  {flag, 1}, {family, 1}, {"a" + flag + combiningE, 3}};
    for (const auto& row : cases) {
        EXPECT_EQ(characterCount(row.text), row.count) << row.text;
    }
}

TEST(Characters, PrefixNeverSplitsACharacter) {
    EXPECT_EQ(characterPrefix("abcdef", 3), "abc");
    EXPECT_EQ(characterPrefix("ab", 3), "ab");
    EXPECT_EQ(characterPrefix("abc", 0), "");
    EXPECT_EQ(characterPrefix(combiningE + combiningE, 1), combiningE);
    // Six regional indicators must pair up from the start, so two characters are the first 16 of
    // 24 bytes.
    EXPECT_EQ(characterPrefix(flag + flag + flag, 2), flag + flag);
}

TEST(Characters, DeviceNamesAreTrimmedAndBounded) {
    EXPECT_EQ(checkedDeviceName("  Office Mac\n"), "Office Mac");
    // Nothing is left after trimming, and an empty name is refused.
    EXPECT_THROW(checkedDeviceName(" \n "), ClientError);
    // The bound is inclusive: 60 passes, 61 throws.
    EXPECT_EQ(checkedDeviceName(std::string(60, 'x')), std::string(60, 'x'));
    EXPECT_THROW(checkedDeviceName(std::string(61, 'x')), ClientError);
}

}  // namespace
}  // namespace quorvane
