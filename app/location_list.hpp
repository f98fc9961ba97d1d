#pragma once

// The locations as the window and the tray list and name them: the
// helper's nodes that have an address, in display order, each named in the
// interface language, their flags, and the tray's pinned and recent ones
// (settings "pinnedLocations" and "recentLocations", kept across restarts).

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <filesystem>
#include <vector>

#include "app/desktop.hpp"
#include "app/interface_language.hpp"
#include "core/presentation/presentation.hpp"
#include "core/records/account.hpp"

namespace quorvane::app {

class LocationList : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.locationList.")
    // Node ids the user pinned to the tray menu, and the last connected ones,
    // most recent first.
    Q_PROPERTY(QStringList pinned READ pinned NOTIFY pinnedChanged)
    Q_PROPERTY(QStringList recent READ recent NOTIFY recentChanged)

public:
    // `flagsFolder` holds the country flags, one "<code>.svg" each.
    LocationList(SettingsStorage& settings, const InterfaceLanguage& language,
                 std::filesystem::path flagsFolder, QObject* parent = nullptr);

    // The helper's nodes, as the last snapshot lists them.
    void setNodes(const std::vector<Node>& nodes);
    // Those with an address, by ("z" for test nodes, else "a") + country +
    // name in scalar order after NFC, the same in every language; stable.
    const std::vector<Node>& listed() const { return listed_; }
    const Node* listedNode(const QString& id) const;

    // "Amsterdam, Netherlands" by the language's "location.place" pattern,
    // the test text for a test node, " · unavailable" after one that takes
    // no connections now.
    QString name(const Node& node) const;
    // The name of the helper's node `id`, listed or not; empty for none.
    Q_INVOKABLE QString name(const QString& id) const;
    // `presentation::CityNames` in the interface language.
    QString city(const Node& node) const;

    QStringList pinned() const { return pinned_; }
    QStringList recent() const { return recent_; }
    Q_INVOKABLE void setPinned(const QString& id, bool pinned);
    // `id` is connected: it leads the recent ones, of which five are kept.
    void remember(const QString& id);
    // Pinned first, then recent ones, each once and only while listed.
    std::vector<Node> menu() const;

    // The location picker's list for `query`: rows of "kind" "group"
    // ("title", "code": the country's, empty for the pinned ones) and
    // "location" ("id", "city", "name", "code", "available", "reason": why
    // it cannot be chosen, empty when it can, "pinned"). The pinned ones
    // first, then one group per country by its name in the language. A row
    // matches when the city, the country in the language or in English, or
    // the country code starts a word of the query's, case and accents aside;
    // an empty query matches all.
    // Read again whenever the model's `locations` or the pins change.
    Q_INVOKABLE QVariantList search(const QString& query) const;
    // The flag of a two-letter country code as an image address; empty
    // when the set has none.
    Q_INVOKABLE QUrl flag(const QString& code) const;
    // Case and accents folded away, for matching typed text.
    static QString folded(const QString& text);

signals:
    void pinnedChanged();
    void recentChanged();

private:
    void store(const char* key, const QStringList& list);

    SettingsStorage& settings_;
    const InterfaceLanguage& language_;
    std::filesystem::path flagsFolder_;
    std::vector<Node> nodes_;
    std::vector<Node> listed_;
    presentation::CityNames cities_;
    QStringList pinned_;
    QStringList recent_;
};

}  // namespace quorvane::app
