#include "app/desktop.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSettings>

namespace quorvane::app {

namespace {

// Null without a GUI application (the model's console tests run without
// one): there is no clipboard to use then.
QClipboard* clipboard() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return nullptr;
    return QGuiApplication::clipboard();
}

}  // namespace

class QtDesktop::Storage final : public SettingsStorage {
public:
    // Without a file, "Quorvane/quorvane.conf" in the user's configuration
    // folder, where the settings have always been, whatever the
    // application's name (which the tray shows as its title).
    explicit Storage(const QString& file)
        : settings_(file.isEmpty() ? std::make_unique<QSettings>(QStringLiteral("Quorvane"),
                                                                 QStringLiteral("quorvane"))
                                   : std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

    QVariant value(const QString& key, const QVariant& fallback) const override {
        return settings_->value(key, fallback);
    }

    void setValue(const QString& key, const QVariant& value) override {
        settings_->setValue(key, value);
        settings_->sync();
    }

private:
    std::unique_ptr<QSettings> settings_;
};

QtDesktop::QtDesktop(const QString& settingsFile)
    : storage_(std::make_unique<Storage>(settingsFile)) {}

QtDesktop::~QtDesktop() = default;

QString QtDesktop::clipboardText() const {
    const auto* board = clipboard();
    return board != nullptr ? board->text() : QString();
}

void QtDesktop::setClipboardText(const QString& text) {
    if (auto* board = clipboard())
        board->setText(text);
}

bool QtDesktop::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

SettingsStorage& QtDesktop::settings() {
    return *storage_;
}

}  // namespace quorvane::app
