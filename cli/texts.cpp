#include "cli/texts.hpp"

#include <array>

namespace quorvane::cli {

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" name no language.
std::string identifierOf(std::string value) {
    value = value.substr(0, value.find_first_of(".@"));
    for (auto& c : value) {
        c = c == '_' ? '-' : c;
    }
    return value == "C" || value == "POSIX" ? std::string() : value;
}

}  // namespace

std::string languageFromEnvironment(const Environment& environment) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment(name);
        if (!value || value->empty()) {
            continue;
        }
        // LANGUAGE is a colon-separated list of preferences.
        const auto first = identifierOf(value->substr(0, value->find(':')));
        if (!first.empty()) {
            return Translations::match(first);
        }
    }
    return "en";
}

Texts::Texts(std::string language, const std::optional<std::filesystem::path>& folder)
    : language_(std::move(language)),
      translated_(Translations::read(language_, folder, Translations::module())),
      english_(Translations::read("en", folder, Translations::module())) {}

std::string Texts::operator()(std::string_view key) const {
    std::string k(key);
    if (const auto it = translated_.find(k); it != translated_.end()) {
        return it->second;
    }
    if (const auto it = english_.find(k); it != english_.end()) {
        return it->second;
    }
    return k;
}

}  // namespace quorvane::cli
