#include "core/messages/localized_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvane {
namespace {

struct Case {
    std::int64_t count;
    std::string language;
    std::string text;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.count << " " << c.language; }
};

class Format : public testing::TestWithParam<Case> {};

TEST_P(Format, UnitThenLocaleNumber) {
    const Case& c = GetParam();
    EXPECT_EQ(LocalizedBytes::format(c.count, c.language), c.text)
        << c.count << " in " << c.language;
}

constexpr std::int64_t KB = 1024;
constexpr std::int64_t MB = KB * 1024;
constexpr std::int64_t GB = MB * 1024;
constexpr std::int64_t TB = GB * 1024;

INSTANTIATE_TEST_SUITE_P(
    English, Format,
    testing::Values(
        Case{0, "en", "0 bytes"}, Case{-5, "en", "0 bytes"},
        Case{std::numeric_limits<std::int64_t>::min(), "en", "0 bytes"}, Case{1, "en", "1 byte"},
        Case{1023, "en", "1023 bytes"}, Case{1024, "en", "1 kB"}, Case{1536, "en", "1.5 kB"},
        // 1075 B is 1.0498 KB; 1.25 and 1.75 KB are exact ties: half to even.
        Case{1075, "en", "1 kB"}, Case{1280, "en", "1.2 kB"}, Case{1792, "en", "1.8 kB"},
        // The unit is chosen before rounding: never promoted.
        Case{MB - 1, "en", "1024 kB"}, Case{MB, "en", "1 MB"}, Case{1'572'864, "en", "1.5 MB"},
        Case{10 * GB + GB / 2, "en", "10.5 GB"}, Case{TB, "en", "1 TB"},
        // No grouping and no scaling beyond terabytes.
        Case{2048 * TB, "en", "2048 TB"},
        Case{std::numeric_limits<std::int64_t>::max(), "en", "8388608 TB"}));

// The number and the unit both as the locale writes them: its separator,
// its digits, its unit names and their plural forms.
INSTANTIATE_TEST_SUITE_P(
    Locales, Format,
    testing::Values(Case{1536, "de", "1,5 kB"}, Case{1536, "fr", "1,5\u202fko"},
                    Case{1023, "fr", "1023\u00a0octets"}, Case{1536, "pt-BR", "1,5 kB"},
                    Case{1536, "ru", "1,5 \u043a\u0411"}, Case{1536, "ja", "1.5 KB"},
                    Case{3, "pl", "3 bajty"}, Case{5, "pl", "5 bajt\u00f3w"},
                    // Arabic-Indic digits, the Arabic decimal separator and unit.
                    Case{1536, "ar",
                         "\u0661\u066b\u0665 \u0643\u064a\u0644\u0648\u0628\u0627\u064a\u062a"},
                    Case{1536, "zh-Hans", "1.5 kB"}, Case{2048 * TB, "de", "2048 TB"},
                    Case{-1, "de", "0 Byte"}, Case{1023, "de", "1023 Byte"}));

// Identifiers that are not language tags still name a locale, or format
// like the root locale; the number is never lost to "0".
INSTANTIATE_TEST_SUITE_P(
    Identifiers, Format,
    testing::Values(Case{1536, "de_DE", "1,5 kB"}, Case{1536, "pt_BR", "1,5 kB"},
                    Case{1536, "en_US", "1.5 kB"}, Case{1536, "zz-ZZ-1", "1.5 kB"},
                    Case{1536, "@@@", "1.5 kB"}, Case{MB - 1, "de_DE", "1024 kB"}));

TEST(LocalizedBytes, EveryInterfaceLanguageFormats) {
    for (const char* language : {"en", "es", "fr", "de", "pt-BR", "it", "pl", "tr", "ru", "ar",
                                 "hi", "zh-Hans", "ja", "ko", "id"}) {
        const std::string text = LocalizedBytes::format(1536, language);
        // A number, then a unit; never the bare fallback.
        EXPECT_GT(text.size(), 3u) << language;
        EXPECT_NE(text.find_first_not_of("0123456789.,"), std::string::npos) << language;
        EXPECT_NE(text, "0 KB") << language;
    }
}

TEST(LocalizedBytes, UnknownLanguageStillFormats) {
    EXPECT_EQ(LocalizedBytes::format(1536, "xx"), "1.5 kB");
    EXPECT_EQ(LocalizedBytes::format(1536, ""), "1.5 kB");
}

}  // namespace
}  // namespace quorvane
