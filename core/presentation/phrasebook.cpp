/*
 * Reads both tables once, at construction, and answers each lookup from memory.
 */
#include "core/presentation/phrasebook.hpp"

namespace quorvane {

// The members initialise in their declared order, so `language_` is set before the read that uses
// it; the parameter has been moved from by then.
Phrasebook::Phrasebook(std::string language, const std::optional<std::filesystem::path>& appFolder,
                       const std::optional<std::filesystem::path>& libraryFolder)
    : language_(std::move(language)),
      translated_(Translations::read(language_, appFolder, libraryFolder)),
      english_(Translations::read("en", appFolder, libraryFolder)) {}

// An entry with empty text counts as found and does not fall through to English.
std::string Phrasebook::operator()(std::string_view key) const {
    std::string k(key);
    if (const auto it = translated_.find(k); it != translated_.end())
        return it->second;
    if (const auto it = english_.find(k); it != english_.end())
        return it->second;
    return k;
}

std::string Phrasebook::english(std::string_view key) const {
    std::string k(key);
    if (const auto it = english_.find(k); it != english_.end())
        return it->second;
    return k;
}

}  // namespace quorvane
