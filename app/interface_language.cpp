/*
 * Settles on one interface language code and keeps that language's texts in memory for QML. Codes
 * from the settings, the system or a caller pass through Translations::match before they reach
 * code_, and tag() then feeds the phrasebook and the digits. Changing the code, loading its tables
 * and storing it are separate calls.
 */
#include "app/interface_language.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QVariantMap>

#include "core/messages/message_keys.hpp"
#include "core/messages/translations.hpp"
#include "core/presentation/presentation.hpp"

namespace quorvane::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString storedKey = QStringLiteral("language");

}  // namespace

// A stored string wins over the system's list, of which just the first entry is tried; "en" stands
// when there is neither. `settings` is held by reference and must outlive this object.
InterfaceLanguage::InterfaceLanguage(SettingsStorage& settings, const QStringList& systemLanguages,
                                     Folders folders, QObject* parent)
    : QObject(parent), settings_(settings), folders_(std::move(folders)) {
    const auto stored = settings_.value(storedKey);
    QString wanted = QStringLiteral("en");
    if (stored.isValid() && stored.typeId() == QMetaType::QString) {
        wanted = stored.toString();
    } else if (!systemLanguages.isEmpty()) {
        wanted = systemLanguages.front();
    }
    code_ = qs(Translations::match(wanted.toStdString()));
    load();
}

void InterfaceLanguage::setCode(const QString& code) {
    const auto matched = qs(Translations::match(code.toStdString()));
    // Compared after matching, so two spellings of one language emit nothing.
    if (matched == code_)
        return;
    code_ = matched;
    emit codeChanged();
}

void InterfaceLanguage::load() {
    phrases_ = Phrasebook(tag(), folders_.app, folders_.library);
    texts_.clear();
    for (const auto key : messageKeys)
        texts_.insert(qs(key), qs(phrases_(std::string(key))));
    // Emitted once the map is full, since bindings read texts() again on this signal.
    emit translationsChanged();
}

void InterfaceLanguage::store() {
    settings_.setValue(storedKey, code_);
}

QString InterfaceLanguage::t(const QString& key) const {
    return qs(phrases_(key.toStdString()));
}

QString InterfaceLanguage::localDigits(const QString& text) const {
    return qs(presentation::localDigits(text.toStdString(), tag()));
}

QVariantList InterfaceLanguage::options() const {
    QVariantList options;
    for (const auto code : Translations::codes) {
        UErrorCode status = U_ZERO_ERROR;
        const auto locale = icu::Locale::forLanguageTag(std::string(code), status);
        std::string name;
        if (U_SUCCESS(status)) {
            icu::UnicodeString display;
            // The locale is passed twice so that a language is named in itself: German gives
            // "Deutsch".
            locale.getDisplayName(locale, display);
            display.toUTF8String(name);
        }
        // A code ICU cannot parse or name is still offered, under the code itself.
        if (name.empty())
            name = std::string(code);
        options.push_back(
            QVariantMap{{QStringLiteral("code"), qs(code)}, {QStringLiteral("name"), qs(name)}});
    }
    return options;
}

}  // namespace quorvane::app
