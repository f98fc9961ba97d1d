#pragma once

// What the app asks of the desktop it runs on: the clipboard, a browser for
// the website's pages, and a place to keep its own settings across
// restarts. The model and its parts reach the desktop only through these,
// so a test sees what was copied, opened and kept without a session bus,
// a browser or the user's configuration.

#include <QString>
#include <QUrl>
#include <QVariant>
#include <memory>

namespace quorvane::app {

// The app's own settings ("language", "notifications", "pinnedLocations",
// "recentLocations", "quitNoticeDismissed"). A value set is kept at once: an app ended from the
// session's logout still finds it at the next start.
class SettingsStorage {
public:
    virtual ~SettingsStorage() = default;
    virtual QVariant value(const QString& key, const QVariant& fallback = {}) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The clipboard's text; empty when there is none (or no clipboard).
    virtual QString clipboardText() const = 0;
    virtual void setClipboardText(const QString& text) = 0;
    // Hands `url` to the user's browser; false when none took it.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual SettingsStorage& settings() = 0;
};

// The Qt desktop: the application's clipboard, QDesktopServices, and a
// QSettings file (`settingsFile` in INI format, else
// "Quorvane/quorvane.conf" in the user's configuration folder).
class QtDesktop final : public Desktop {
public:
    explicit QtDesktop(const QString& settingsFile = {});
    ~QtDesktop() override;

    QString clipboardText() const override;
    void setClipboardText(const QString& text) override;
    bool openUrl(const QUrl& url) override;
    SettingsStorage& settings() override;

private:
    class Storage;
    std::unique_ptr<Storage> storage_;
};

}  // namespace quorvane::app
