#pragma once

// A desktop of the test's own: a clipboard that is a string, a browser that
// records what it was given (or is missing), and settings in a map that the
// test reads back. Shared, as the model holds it.

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "app/desktop.hpp"

namespace quorvane::app::testing {

class FakeSettings final : public SettingsStorage {
public:
    QVariant value(const QString& key, const QVariant& fallback) const override {
        return stored.value(key, fallback);
    }
    void setValue(const QString& key, const QVariant& value) override { stored.insert(key, value); }

    QVariantMap stored;
};

class FakeDesktop final : public Desktop {
public:
    QString clipboardText() const override { return clipboard; }
    void setClipboardText(const QString& text) override {
        clipboard = text;
        ++copies;
    }
    bool openUrl(const QUrl& url) override {
        opened.push_back(url);
        return hasBrowser;
    }
    SettingsStorage& settings() override { return storage; }

    QString clipboard;
    int copies = 0;
    QList<QUrl> opened;
    bool hasBrowser = true;
    FakeSettings storage;
};

}  // namespace quorvane::app::testing
