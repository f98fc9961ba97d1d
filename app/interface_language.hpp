#pragma once

// The interface language: the code the user chose (the setting "language"),
// else the best match of the system's languages; its texts; and what
// follows from it: direction, digits, the picker's options.
//
// Choosing a code (`setCode`) and reloading the texts (`load`) are two
// steps, as the picker does them: the code moves ICU's formatting at once,
// the tables when the choice is confirmed.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <filesystem>
#include <optional>
#include <string>

#include "app/desktop.hpp"
#include "core/presentation/phrasebook.hpp"

namespace quorvane::app {

class InterfaceLanguage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.interfaceLanguage.")
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY codeChanged)
    // Every message key's text, renewed with the tables: what the window's
    // `Texts` reads, so that its bindings follow a change of language.
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY translationsChanged)
    // The picker's options: {code, name}, each named in itself.
    Q_PROPERTY(QVariantList options READ options CONSTANT)

public:
    struct Folders {
        // The app's own translation files, searched before the library's.
        std::optional<std::filesystem::path> app;
        std::optional<std::filesystem::path> library;
    };

    InterfaceLanguage(SettingsStorage& settings, const QStringList& systemLanguages,
                      Folders folders, QObject* parent = nullptr);

    QString code() const { return code_; }
    // The code as core/presentation takes it.
    std::string tag() const { return code_.toStdString(); }
    // Only interface language codes are kept: anything else goes through
    // the same matching as a system language.
    void setCode(const QString& code);
    bool rightToLeft() const { return code_ == QLatin1String("ar"); }
    QVariantMap texts() const { return texts_; }
    QVariantList options() const;

    // Reads the tables of the current code.
    Q_INVOKABLE void load();
    // Keeps the current code for the next start.
    Q_INVOKABLE void store();

    const Phrasebook& phrases() const { return phrases_; }
    Q_INVOKABLE QString t(const QString& key) const;
    // `text` with its ASCII digits in the language's own
    // (`presentation::localDigits`), so a page never mixes two systems.
    Q_INVOKABLE QString localDigits(const QString& text) const;

signals:
    void codeChanged();
    void translationsChanged();

private:
    SettingsStorage& settings_;
    Folders folders_;
    QString code_ = QStringLiteral("en");
    Phrasebook phrases_;
    QVariantMap texts_;
};

}  // namespace quorvane::app
