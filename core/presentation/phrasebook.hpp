#pragma once

// The interface texts of one language: its translation table, English where
// it has no text for a key, the key itself as the last resort. The app and
// quorvanectl look up every word they show through one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/messages/translations.hpp"

namespace quorvane {

class Phrasebook {
public:
    // Knows no text: every lookup gives the key.
    Phrasebook() = default;
    // `language` is one of `Translations::codes`; the tables are read with
    // `Translations::read`, the app's folder before the library's.
    Phrasebook(std::string language, const std::optional<std::filesystem::path>& appFolder,
               const std::optional<std::filesystem::path>& libraryFolder);

    const std::string& language() const { return language_; }
    std::string operator()(std::string_view key) const;
    // The English text of `key`, else the key.
    std::string english(std::string_view key) const;

private:
    std::string language_ = "en";
    Translations::Table translated_;
    Translations::Table english_;
};

}  // namespace quorvane
