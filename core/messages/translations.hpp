#pragma once

// The interface languages, the choice of one for a system language, and
// the loading of a translation table (message key -> display text) from
// "<folder>/<code>.json".

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::Translations {

using Table = std::map<std::string, std::string>;

// In the order of the app's language picker.
inline constexpr std::array<std::string_view, 15> codes{
    "en", "es", "fr", "de",      "pt-BR", "it", "pl", "tr",
    "ru", "ar", "hi", "zh-Hans", "ja",    "ko", "id",
};

// Every Chinese variant gives "zh-Hans", every Portuguese one "pt-BR";
// otherwise a code equal to `identifier` or followed in it by "-", else "en".
// Case-sensitive: "de_DE" gives "en".
std::string match(std::string_view identifier);

// The table in the bytes of a translation file: a JSON object of strings.
// Anything else gives an empty table.
Table decode(std::string_view bytes);

// Reads the table of `code`: from `appFolder` when that folder holds a file
// (or anything) named "<code>.json", else from `libraryFolder`, else none.
// Every problem (no file, unreadable, not JSON, not an object, any member
// not a string) gives an empty table, and so does a `code` that is not one
// of `codes` (so no other path is ever formed).
Table read(std::string_view code, const std::optional<std::filesystem::path>& appFolder,
           const std::optional<std::filesystem::path>& libraryFolder);

// The library's own folder of translation files, located once on first use
// and kept for the life of the process: the build tree's locales folder
// when it exists, else the installed share/locales folder when that
// exists, else none.
const std::optional<std::filesystem::path>& module();

}  // namespace quorvane::Translations
