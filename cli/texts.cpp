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

}  // namespace quorvane::cli
