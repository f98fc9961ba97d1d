#pragma once

// Split tunnelling as the window shows it: the mode, the installed apps
// with a switch each, a search, and what the tray and the connection page
// say while it is on. The helper keeps the choice in its preferences;
// this model holds the user's change only until the helper has answered:
//
//   change -> wanted --(no command out)--> sent as "preferences" -> answer
//                                                                     |
//   shows: wanted while there is one, else what the helper stores  <--+
//
// A change made while another command runs waits for it; changes made
// while one is out are sent together after it. A refused change falls
// back to what the helper stores, and the window's banner says why.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/desktop_catalogue.hpp"
#include "app/interface_language.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

// The list's rows: "appId", "name" (in the interface language), "iconSource"
// (an image address, empty for none), "chosen", "installed", "valid" (an ID the
// helper takes), "detail" (the ID, or why the row cannot be chosen).
class SplitAppList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of SplitTunnelModel: SplitTunnelModel.apps.")
public:
    struct Row {
        QString id;
        QString name;
        QString icon;
        bool chosen = false;
        bool installed = true;
        bool valid = true;
        QString detail;
        bool operator==(const Row&) const = default;
    };
    enum Role {
        idRole = Qt::UserRole + 1,
        nameRole,
        iconRole,
        chosenRole,
        installedRole,
        validRole,
        detailRole
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<Row>& rows() const { return rows_; }
    // Rows of the same apps in the same order change in place, so that a
    // switch flipped by the keyboard keeps its place and its focus.
    void setRows(std::vector<Row> rows);

private:
    std::vector<Row> rows_;
};

class SplitTunnelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.splitTunnel.")
    // "off", "exclude" or "include".
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(quorvane::app::SplitAppList* apps READ apps CONSTANT)
    // What the list is narrowed to: a row matches when its name in the
    // interface language or in English, or its ID, holds the text, case and
    // accents aside.
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(int chosenCount READ chosenCount NOTIFY chosenChanged)
    // "3 apps chosen", in the language's plural forms.
    Q_PROPERTY(QString chosenText READ chosenText NOTIFY chosenChanged)
    // The first look for installed apps has not ended yet.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // What the list says while it has no row; empty while it has some.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY listChanged)
    // Why split tunnelling cannot work here, in the interface language
    // where this version knows the helper's sentence; empty when it can.
    Q_PROPERTY(QString unavailable READ unavailable NOTIFY unavailableChanged)
    // The helper's stored choice in one line for the tray and the
    // connection page ("Split tunnelling: 3 apps bypass the VPN"); empty
    // while it is off.
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)

public:
    struct Places {
        // Where desktop entries are read, most important first.
        QStringList applicationFolders;
        // XDG_CURRENT_DESKTOP's names.
        QStringList currentDesktops;
    };
    // How changes reach the helper: `busy` while another command is out,
    // `send` the whole preferences, `done` once the answer was applied.
    struct Helper {
        std::function<bool()> busy;
        std::function<void(const Preferences& preferences, std::function<void()> done)> send;
    };

    // `snapshot` is the app model's last one, read whenever needed.
    SplitTunnelModel(const Snapshot& snapshot, const InterfaceLanguage& language, Places places,
                     Helper helper, QObject* parent = nullptr);
    ~SplitTunnelModel() override;

    QString mode() const;
    void setMode(const QString& mode);
    SplitAppList* apps() { return &list_; }
    QString filter() const { return filter_; }
    void setFilter(const QString& filter);
    int chosenCount() const { return static_cast<int>(shown().apps.size()); }
    QString chosenText() const;
    bool loading() const { return !scanned_; }
    QString emptyText() const;
    QString unavailable() const { return unavailable_; }
    QString summary() const { return summary_; }

    // Adds `id` to the chosen apps or takes it out.
    Q_INVOKABLE void setChosen(const QString& id, bool chosen);
    // Looks for installed apps again (off the event loop); the page does
    // when it opens, so an app installed meanwhile is there.
    Q_INVOKABLE void reload();

    // The app model's snapshot changed.
    void follow();
    // The command that kept a change waiting has ended.
    void retry();

signals:
    void modeChanged();
    void filterChanged();
    void chosenChanged();
    void loadingChanged();
    void listChanged();
    void unavailableChanged();
    void summaryChanged();

private:
    struct Choice {
        SplitMode mode = SplitMode::off;
        std::vector<std::string> apps;
        bool operator==(const Choice&) const = default;
    };
    Choice stored() const;
    Choice shown() const { return wanted_ ? *wanted_ : stored(); }
    void want(Choice choice);
    void flush();
    void answered();
    void scanned(std::vector<DesktopApp> apps);
    // Recomputes the rows and the texts and announces what changed.
    void refresh();
    std::vector<SplitAppList::Row> rows() const;
    QString computeSummary() const;
    QString computeUnavailable() const;

    const Snapshot& snapshot_;
    const InterfaceLanguage& language_;
    Places places_;
    Helper helper_;
    SplitAppList list_;
    std::vector<DesktopApp> catalogue_;
    bool scanned_ = false;
    bool scanning_ = false;
    QString filter_;
    std::optional<Choice> wanted_;
    std::optional<Choice> inFlight_;
    // Apps chosen at some point but not installed: listed until the next
    // look, also once switched off, so a slip can be undone.
    QSet<QString> notInstalled_;
    QString summary_;
    QString unavailable_;
    Choice announced_;
    QString chosenText_;
    // What `follow` last saw of the helper's snapshot.
    Choice followed_;
    std::optional<std::string> followedUnavailable_;
    QString emptyText_;
    // Tells a scan that ends after this model is gone to drop its result.
    std::shared_ptr<SplitTunnelModel*> alive_;
};

}  // namespace quorvane::app
