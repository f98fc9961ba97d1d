#include "core/messages/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(Text, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"   ", ""},
        {"name", "name"},
        {" \t\r\n name \n", "name"},
        {"  two  words  ", "two  words"},
        {"\xC2\xA0name\xE2\x80\xA8", "name"},      // no-break space, line separator
        {"\xE3\x80\x80name\xC2\x85", "name"},      // ideographic space, next line
        {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // zero-width space is not white space
        {"\xFF name ", "\xFF name"},               // ill-formed bytes stay in place
        {" caf\xC3\xA9 ", "caf\xC3\xA9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimmed(c.in), c.out) << c.in;
}

TEST(Text, RemovesWhiteSpaceEverywhere) {
    EXPECT_EQ(withoutWhiteSpace(" a b\tc\r\nd\v\fe "), "abcde");
    EXPECT_EQ(withoutWhiteSpace("x\xC2\xA0y\xE2\x80\xA9z\xE3\x80\x80"), "xyz");
    EXPECT_EQ(withoutWhiteSpace("\xFF \xC3\xA9"), "\xFF\xC3\xA9");
    EXPECT_EQ(withoutWhiteSpace(""), "");
}

TEST(Text, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases{
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                                     // e + combining acute
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},              // flag: two regional indicators
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman technologist (ZWJ sequence)
        {"\r\n", 1},
        {"\xED\x95\x9C\xEA\xB8\x80", 2},  // two Hangul syllables
        {std::string(60, 'x'), 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(Text, PrefixNeverCutsACharacter) {
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    EXPECT_EQ(characterPrefix("abcdef", 3), "abc");
    EXPECT_EQ(characterPrefix("abc", 10), "abc");
    EXPECT_EQ(characterPrefix("abc", 0), "");
    EXPECT_EQ(characterPrefix(flag + flag + "x", 2), flag + flag);
    EXPECT_EQ(characterPrefix("e\xCC\x81"
                              "f",
                              1),
              "e\xCC\x81");
    std::string long700(700, 'a');
    EXPECT_EQ(characterCount(characterPrefix(long700, 500)), 500u);
}

TEST(Text, NormalisesToNFC) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(nfc("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "\xED\x95\x9C");  // conjoining jamo
    EXPECT_EQ(nfc("plain"), "plain");
}

TEST(Text, OrdersByScalarValuesAfterNFC) {
    // Locale rules would put "a" before "B" and "é" next to "e"; scalar
    // order does neither. U+FF21 (UTF-16 unit FF21) sorts before U+1F600
    // (UTF-16 units D83D DE00 would sort first).
    std::vector<std::string> names{"b", "\xF0\x9F\x98\x80", "a", "\xEF\xBC\xA1",
                                   "B", "\xC3\xA9",         "f"};
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& x, const std::string& y) { return scalarLess(x, y); });
    const std::vector<std::string> expected{
        "B", "a", "b", "f", "\xC3\xA9", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80"};
    EXPECT_EQ(names, expected);

    // Decomposed and composed forms are equal keys.
    EXPECT_FALSE(scalarLess("e\xCC\x81", "\xC3\xA9"));
    EXPECT_FALSE(scalarLess("\xC3\xA9", "e\xCC\x81"));
    EXPECT_TRUE(scalarLess("f", "e\xCC\x81"));  // composed first: U+00E9 sorts after "f"
}

TEST(Text, DisplaySafeWritesOutWhatCouldDriveATerminalOrReorderText) {
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"Frankfurt", "Frankfurt"},
        {"\x1b[2J\x1b]0;owned\x07", "\\u001B[2J\\u001B]0;owned\\u0007"},
        {"two\nlines\r\ttab", "two\\u000Alines\\u000D\\u0009tab"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"del\x7f", "del\\u007F"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009B31m"},  // C1 CSI
        {"abc\xe2\x80\xae"
         "fdp.exe",
         "abc\\u202Efdp.exe"},  // right-to-left override
        {"\xe2\x81\xa6isolate\xe2\x81\xa9", "\\u2066isolate\\u2069"},
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"S\xc3\xa3o Paulo", "S\xc3\xa3o Paulo"},
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},  // a joiner is kept
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displaySafe(c.in), c.shown) << c.in;
    }
}

}  // namespace
}  // namespace quorvane
