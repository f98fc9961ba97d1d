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
        Case{0, "en", "0 B"}, Case{-5, "en", "0 B"},
        Case{std::numeric_limits<std::int64_t>::min(), "en", "0 B"}, Case{1, "en", "1 B"},
        Case{1023, "en", "1023 B"}, Case{1024, "en", "1 KB"}, Case{1536, "en", "1.5 KB"},
        // 1075 B is 1.0498 KB; 1.25 and 1.75 KB are exact ties: half to even.
        Case{1075, "en", "1 KB"}, Case{1280, "en", "1.2 KB"}, Case{1792, "en", "1.8 KB"},
        // The unit is chosen before rounding: never promoted.
        Case{MB - 1, "en", "1024 KB"}, Case{MB, "en", "1 MB"}, Case{1'572'864, "en", "1.5 MB"},
        Case{10 * GB + GB / 2, "en", "10.5 GB"}, Case{TB, "en", "1 TB"},
        // No grouping and no scaling beyond terabytes.
        Case{2048 * TB, "en", "2048 TB"},
        Case{std::numeric_limits<std::int64_t>::max(), "en", "8388608 TB"}));

INSTANTIATE_TEST_SUITE_P(Locales, Format,
                         testing::Values(Case{1536, "de", "1,5 KB"}, Case{1536, "fr", "1,5 KB"},
                                         Case{1536, "pt-BR", "1,5 KB"}, Case{1536, "ru", "1,5 KB"},
                                         Case{1536, "ja", "1.5 KB"},
                                         // Arabic-Indic digits and the Arabic decimal separator.
                                         Case{1536, "ar", "\xD9\xA1\xD9\xAB\xD9\xA5 KB"},
                                         Case{1536, "zh-Hans", "1.5 KB"},
                                         Case{2048 * TB, "de", "2048 TB"}, Case{-1, "de", "0 B"},
                                         Case{1023, "de", "1023 B"}));

// Identifiers that are not language tags still name a locale, or format
// like the root locale; the number is never lost to "0".
INSTANTIATE_TEST_SUITE_P(
    Identifiers, Format,
    testing::Values(Case{1536, "de_DE", "1,5 KB"}, Case{1536, "pt_BR", "1,5 KB"},
                    Case{1536, "en_US", "1.5 KB"}, Case{1536, "zz-ZZ-1", "1.5 KB"},
                    Case{1536, "@@@", "1.5 KB"}, Case{MB - 1, "de_DE", "1024 KB"}));

TEST(LocalizedBytes, EveryInterfaceLanguageFormats) {
    for (const char* language : {"en", "es", "fr", "de", "pt-BR", "it", "pl", "tr", "ru", "ar",
                                 "hi", "zh-Hans", "ja", "ko", "id"}) {
        const std::string text = LocalizedBytes::format(1536, language);
        EXPECT_TRUE(text.ends_with(" KB")) << language << ": " << text;
        EXPECT_GT(text.size(), 3u) << language;
    }
}

TEST(LocalizedBytes, UnknownLanguageStillFormats) {
    EXPECT_EQ(LocalizedBytes::format(1536, "xx"), "1.5 KB");
    EXPECT_EQ(LocalizedBytes::format(1536, ""), "1.5 KB");
}

}  // namespace
}  // namespace quorvane
