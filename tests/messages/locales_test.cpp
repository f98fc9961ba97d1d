// Checks the shipped translation files themselves: each one is a complete
// table of real translations of the interface texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/messages/message_keys.hpp"
#include "core/messages/translations.hpp"
#include "core/presentation/counted.hpp"
#include "core/presentation/presentation.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The path is fixed at compile time, so the tests read the source tree's files whatever directory
// they run in.
const fs::path folder = fs::path(QRV_SOURCE_DIR) / "locales";

// With exceptions off, a parse error gives a discarded value, for which is_object() is false. A
// missing file reads as no bytes and ends the same way, so the callers' is_object() check catches
// both.
nlohmann::json load(std::string_view code) {
    std::ifstream in(folder / (std::string(code) + ".json"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(bytes, nullptr, false);
}

class LocaleFile : public testing::TestWithParam<std::string_view> {};

// The texts that say a number of things: an ICU plural message each
// (core/presentation/counted.hpp).
const std::set<std::string> countedKeys{"split.count", "split.summaryExclude",
                                        "split.summaryInclude"};

TEST_P(LocaleFile, IsAnObjectOfNonEmptyStrings) {
    const nlohmann::json table = load(GetParam());
    ASSERT_TRUE(table.is_object()) << GetParam() << ".json is not a JSON object";
    for (const auto& [key, value] : table.items()) {
        // Has to stop the test, since get<std::string>() throws on a value of another type.
        ASSERT_TRUE(value.is_string()) << key;
        const std::string text = value.get<std::string>();
        EXPECT_FALSE(text.empty()) << key;
        EXPECT_EQ(text.find('\n'), std::string::npos) << key;
    }
    // Compares the program's own reader with the raw JSON: an entry that read() left out would
    // make its table smaller.
    EXPECT_EQ(Translations::read(GetParam(), std::nullopt, folder).size(), table.size());
}

TEST_P(LocaleFile, DefinesExactlyTheMessageKeys) {
    const nlohmann::json table = load(GetParam());
    ASSERT_TRUE(table.is_object());
    const std::set<std::string> expected(messageKeys.begin(), messageKeys.end());
    std::set<std::string> actual;
    for (const auto& [key, value] : table.items())
        actual.insert(key);
    // Two passes, so that a failure names each missing key and each unknown one instead of only
    // saying that the sets differ.
    for (const std::string& key : expected)
        EXPECT_TRUE(actual.contains(key)) << "missing " << key;
    for (const std::string& key : actual)
        EXPECT_TRUE(expected.contains(key)) << "unknown " << key;
}

TEST_P(LocaleFile, KeepsThePlaceholderWhereItIsFilledIn) {
    const nlohmann::json table = load(GetParam());
    ASSERT_TRUE(table.is_object());
    for (const auto& [key, value] : table.items()) {
        if (!value.is_string())
            continue;
        const std::string text = value.get<std::string>();
        const bool hasPlaceholder = text.find("{0}") != std::string::npos;
        // These are the keys whose text takes a value: three by name, and those starting with
        // "plan." except the two fixed texts.
        const bool filledIn =
            key == "connection.connectedTo" || key == "location.place" ||
            key == "split.invalidId" ||
            (key.starts_with("plan.") && key != "plan.title" && key != "plan.none");
        // Plural messages have braces of their own, which the checks below would misread.
        // CountsInTheLanguagesPluralForms covers them.
        if (countedKeys.contains(key))
            continue;
        // Works both ways: a translation that lost its {0} fails, and so does one that has {0}
        // where nothing is filled in.
        EXPECT_EQ(hasPlaceholder, filledIn) << key << ": " << text;
        // The city and the country, in the order the language puts them.
        EXPECT_EQ(text.find("{1}") != std::string::npos, key == "location.place") << key;
        if (!filledIn) {
            EXPECT_EQ(text.find('{'), std::string::npos) << key;
        }
    }
}

// Each counted text reads as a plural message in its language and says
// something for every count, the number among it where the language
// writes one (Arabic's "one" and "two" forms say it in words).
TEST_P(LocaleFile, CountsInTheLanguagesPluralForms) {
    const nlohmann::json table = load(GetParam());
    ASSERT_TRUE(table.is_object());
    for (const auto& key : countedKeys) {
        ASSERT_TRUE(table.contains(key)) << key;
        const std::string pattern = table[key].get<std::string>();
        EXPECT_NE(pattern.find("plural"), std::string::npos) << key;
        EXPECT_NE(pattern.find("other {"), std::string::npos) << key;
        // The counts reach different plural forms. In Russian 21 goes with 1, while 3 and 5 take
        // two others; in Arabic 3, 11 and 100 each take their own. 1234 is long enough for a
        // grouping mark.
        for (const std::int64_t count : {0, 1, 2, 3, 5, 11, 21, 100, 1234}) {
            const auto text = presentation::counted(pattern, count, GetParam());
            EXPECT_FALSE(text.empty()) << key << " for " << count;
            EXPECT_EQ(text.find('{'), std::string::npos) << key << " for " << count << ": " << text;
            // Counts up to 2 may be put in words alone. Above that the number has to show, in the
            // language's digits, either plain or grouped: in English "1234" or "1,234".
            if (count > 2) {
                const auto digits = presentation::localDigits(std::to_string(count), GetParam());
                const auto grouped = presentation::counted("{0, number}", count, GetParam());
                EXPECT_TRUE(text.find(digits) != std::string::npos ||
                            text.find(grouped) != std::string::npos)
                    << key << " for " << count << ": " << text;
            }
        }
    }
}

TEST_P(LocaleFile, IsTranslatedNotCopied) {
    // Compared with itself, the English file would count as copied throughout.
    if (GetParam() == "en")
        GTEST_SKIP() << "the source language";
    const nlohmann::json english = load("en");
    const nlohmann::json table = load(GetParam());
    ASSERT_TRUE(table.is_object());
    // Brand texts (the price, the product name) and a pattern that is only
    // punctuation may stay as they are.
    const std::set<std::string> brand{"brand.price", "tray.open", "tray.quit", "location.place"};
    std::set<std::string> copied;
    for (const auto& [key, value] : table.items()) {
        // The lookup below needs the key to be there, because operator[] on a const object must
        // not be given a missing one.
        if (brand.contains(key) || !english.contains(key))
            continue;
        if (value == english[key])
            copied.insert(key);
    }
    std::string list;
    for (const std::string& key : copied)
        list += " " + key;
    // Up to four equal texts pass, as a word can be the same in two languages; a fifth fails, and
    // the message lists them all.
    EXPECT_LE(copied.size(), 4u) << GetParam() << ".json repeats the English text of:" << list;
}

INSTANTIATE_TEST_SUITE_P(Shipped, LocaleFile, testing::ValuesIn(Translations::codes),
                         [](const testing::TestParamInfo<std::string_view>& param) {
                             std::string name(param.param);
                             // Test names may hold only letters, digits and underscores, so a code
                             // such as "pt-BR" becomes "ptBR".
                             std::erase(name, '-');
                             return name;
                         });

TEST(Locales, OneFilePerCodeAndNoOthers) {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".json")
            files.insert(entry.path().stem().string());
    }
    // Fails for a file without a code as well as for a code without a file. Sets make the order of
    // the directory listing irrelevant.
    EXPECT_EQ(files, std::set<std::string>(Translations::codes.begin(), Translations::codes.end()));
}

}  // namespace
}  // namespace quorvane
