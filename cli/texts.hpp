#pragma once

// The interface texts of quorvanectl: the app's message keys in the user's
// language (from the usual locale variables), English as the fallback, the
// key itself as the last resort.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/messages/translations.hpp"
#include "core/presentation/phrasebook.hpp"

namespace quorvane::cli {

using Environment = std::function<std::optional<std::string>(const char* name)>;

// The interface language for the locale variables LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG (the first one set wins; "de_DE.UTF-8" reads as
// "de-DE"), matched to one of the translated languages.
std::string languageFromEnvironment(const Environment& environment);

class Texts : public Phrasebook {
public:
    // `folder` is the installation's translation folder, looked in before
    // the library's own.
    Texts(std::string language, const std::optional<std::filesystem::path>& folder)
        : Phrasebook(std::move(language), folder, Translations::module()) {}
};

}  // namespace quorvane::cli
