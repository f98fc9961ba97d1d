/*
 * Tests two steps: choosing a shipped language code for a system identifier, and loading that
 * code's JSON file into a table. Loading looks in the app folder first and in the library folder
 * second, and either may be absent. The ReadTable fixture creates both under a fresh temporary
 * root for each test, which then writes its files and reads them back. The failures tried here all
 * have to end in an empty table, not in an exception.
 */
#include "core/messages/translations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Translations::Table;

TEST(Translations, CodesInPickerOrder) {
    // Compared as a sequence, so reordering the codes fails here just as adding or removing one
    // does.
    const std::vector<std::string> expected{"en", "es", "fr", "de",      "pt-BR", "it", "pl", "tr",
                                            "ru", "ar", "hi", "zh-Hans", "ja",    "ko", "id"};
    EXPECT_EQ(std::vector<std::string>(Translations::codes.begin(), Translations::codes.end()),
              expected);
}

TEST(Translations, MatchesSystemLanguages) {
    struct Case {
        std::string identifier, code;
    };
    // Case and separator matter: "de-DE" gives "de", but "de_DE", "deu" and "Fr" give the fallback
    // "en". Portuguese and Chinese each have one shipped variant that takes in the others, so
    // "pt", "pt-PT" and "pt_BR" give "pt-BR", and "zh-Hant-TW" gives "zh-Hans".
    const std::vector<Case> cases{
        {"en", "en"},
        {"en-US", "en"},
        {"en-GB", "en"},
        {"es-419", "es"},
        {"fr-CA", "fr"},
        {"de-DE", "de"},
        {"de_DE", "en"},
        {"de", "de"},
        {"deu", "en"},
        {"pt-PT", "pt-BR"},
        {"pt", "pt-BR"},
        {"pt_BR", "pt-BR"},
        {"zh-Hant-TW", "zh-Hans"},
        {"zh", "zh-Hans"},
        {"zh-Hans-CN", "zh-Hans"},
        {"id", "id"},
        {"id-ID", "id"},
        {"ja-JP", "ja"},
        {"ko-KR", "ko"},
        {"ar-EG", "ar"},
        {"hi-IN", "hi"},
        {"tr-TR", "tr"},
        {"ru-RU", "ru"},
        {"pl-PL", "pl"},
        {"it-IT", "it"},
        {"nl-NL", "en"},
        {"", "en"},
        {"EN-us", "en"},
        {"Fr", "en"},
        {"-", "en"},
        {"e", "en"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Translations::match(c.identifier), c.code) << c.identifier;
}

TEST(Translations, EveryCodeMatchesItself) {
    for (std::string_view code : Translations::codes)
        EXPECT_EQ(Translations::match(code), code);
}

class ReadTable : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-translations-XXXXXX").string();
        // mkdtemp writes the generated name over the X characters in place, so it needs the
        // string's own writable buffer, and root_ can be set only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        app_ = root_ / "app";
        library_ = root_ / "library";
        fs::create_directories(app_);
        fs::create_directories(library_);
    }
    void TearDown() override {
        std::error_code error;
        fs::permissions(root_, fs::perms::owner_all, error);
        fs::remove_all(root_, error);
    }

    static void write(const fs::path& path, const std::string& bytes) {
        // The stream closes at the end of this function, so the bytes are in the file before a
        // test reads it.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }

    Table read(const std::string& code) { return Translations::read(code, app_, library_); }

    fs::path root_, app_, library_;
};

TEST_F(ReadTable, ReadsAnObjectOfStrings) {
    write(library_ / "de.json",
          R"({"tray.quit": "Quorvane beenden", "state.connected": "Verbunden"})");
    EXPECT_EQ(read("de"),
              (Table{{"tray.quit", "Quorvane beenden"}, {"state.connected", "Verbunden"}}));
}

TEST_F(ReadTable, TheAppFolderWins) {
    write(app_ / "fr.json", R"({"tray.quit": "app"})");
    write(library_ / "fr.json", R"({"tray.quit": "library"})");
    EXPECT_EQ(read("fr"), (Table{{"tray.quit", "app"}}));
}

TEST_F(ReadTable, TheLibraryFolderWhenTheAppHasNoFile) {
    write(app_ / "en.json", R"({"tray.quit": "app"})");
    write(library_ / "fr.json", R"({"tray.quit": "library"})");
    EXPECT_EQ(read("fr"), (Table{{"tray.quit", "library"}}));
    EXPECT_EQ(Translations::read("fr", std::nullopt, library_), (Table{{"tray.quit", "library"}}));
    EXPECT_EQ(Translations::read("en", app_, std::nullopt), (Table{{"tray.quit", "app"}}));
}

// One bad member discards the whole table: in the first row the valid "tray.quit" is lost along
// with the numeric "metric.upload".
TEST_F(ReadTable, AnyProblemGivesAnEmptyTable) {
    struct Case {
        std::string name, bytes;
    };
    const std::vector<Case> cases{
        {"one numeric member", R"({"tray.quit": "Quit", "metric.upload": 3})"},
        {"null member", R"({"tray.quit": null})"},
        {"nested object", R"({"tray": {"quit": "Quit"}})"},
        {"array", R"(["tray.quit"])"},
        {"string", R"("tray.quit")"},
        {"truncated", R"({"tray.quit": "Quit")"},
        {"trailing garbage", R"({"tray.quit": "Quit"} x)"},
        {"not JSON", "tray.quit = Quit"},
        {"empty file", ""},
        {"ill-formed UTF-8", "{\"tray.quit\": \"\xFF\"}"},
    };
    for (const Case& c : cases) {
        // Opening the file for writing truncates it, so no case sees bytes of the one before. The
        // app folder has no es.json, so this file is the one that gets read.
        write(library_ / "es.json", c.bytes);
        EXPECT_TRUE(read("es").empty()) << c.name;
    }
}

// A valid empty object and a failed read give the same result, so a caller cannot tell them apart
// by the table.
TEST_F(ReadTable, AnEmptyObjectIsAnEmptyTable) {
    write(library_ / "es.json", "{}");
    EXPECT_TRUE(read("es").empty());
}

TEST_F(ReadTable, MissingFilesAndFolders) {
    EXPECT_TRUE(read("it").empty());
    EXPECT_TRUE(Translations::read("it", std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(Translations::read("it", root_ / "nowhere", root_ / "neither").empty());
}

TEST_F(ReadTable, ABrokenAppFileIsNotSkipped) {
    // The app's file decides once it exists, so a stale app resource shows
    // up as missing texts (covered by English) instead of mixing sources.
    write(app_ / "pl.json", "not json");
    write(library_ / "pl.json", R"({"tray.quit": "Zamknij"})");
    EXPECT_TRUE(read("pl").empty());
}

TEST_F(ReadTable, UnreadableFileGivesAnEmptyTable) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    write(library_ / "ru.json", R"({"tray.quit": "Выйти"})");
    // TearDown can still delete this file, because removal depends on the permissions of the
    // directory and not on those of the file.
    fs::permissions(library_ / "ru.json", fs::perms::none);
    EXPECT_TRUE(read("ru").empty());
}

TEST_F(ReadTable, OnlyKnownCodesFormAPath) {
    write(library_ / "de.json", R"({"tray.quit": "Quorvane beenden"})");
    // This file and the nested one below really exist where "../secret" and "sub/de" would lead
    // from the library folder. Without them an empty table would prove nothing, as a missing file
    // gives one too.
    write(root_ / "secret.json", R"({"tray.quit": "outside"})");
    fs::create_directories(library_ / "sub");
    write(library_ / "sub" / "de.json", R"({"tray.quit": "nested"})");
    // The explicit length keeps the NUL in the last code. A C file call would stop at it and open
    // de.json, so the code has to be refused before a path is formed.
    for (const std::string& code :
         {std::string("../secret"), std::string("sub/de"), std::string("DE"), std::string("de-DE"),
          std::string(), std::string("de\0", 3)}) {
        EXPECT_TRUE(read(code).empty()) << code;
    }
    // The counter-check: the file is readable under its exact code, so the empty tables above come
    // from the codes.
    EXPECT_FALSE(read("de").empty());
}

// The path exists under the right name, so a check for existence alone would accept it.
TEST_F(ReadTable, ADirectoryInPlaceOfTheFile) {
    fs::create_directories(library_ / "ko.json");
    EXPECT_TRUE(read("ko").empty());
}

TEST(Translations, ModuleIsTheBuildTreeLocalesFolder) {
    ASSERT_TRUE(Translations::module().has_value());
    // Both sides are normalised, so symbolic links or dots in either spelling of the path do not
    // matter.
    EXPECT_EQ(fs::weakly_canonical(*Translations::module()),
              fs::weakly_canonical(fs::path(QRV_BINARY_DIR) / "locales"));
    // Equal addresses show that module() returns a reference to one stored value and not a new one
    // per call.
    EXPECT_EQ(&Translations::module(), &Translations::module());
    const Table english = Translations::read("en", std::nullopt, Translations::module());
    // Reads the real English file, so rewording this text there means changing it here; at()
    // throws if the key is missing.
    EXPECT_EQ(english.at("tray.quit"), "Quit Quorvane");
}

}  // namespace
}  // namespace quorvane
