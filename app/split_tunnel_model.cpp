/*
 * Turns the helper's snapshot, a change the user has not had confirmed yet and a scan of desktop
 * entries into the rows and texts of the split tunnelling page. The setters copy the shown choice,
 * alter it and hand it to want(), which repaints at once and lets flush() decide whether it can go
 * out. answered(), follow() and retry() pick up a waiting change later, and refresh() is the one
 * place that recomputes the rows and emits signals for changed texts. The scan runs on a pool
 * thread, but its result reaches the model through the application's event loop.
 */
#include "app/split_tunnel_model.hpp"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>
#include <QThreadPool>
#include <algorithm>

#include "app/app_icon_provider.hpp"
#include "app/location_list.hpp"
#include "core/messages/text.hpp"
#include "core/presentation/counted.hpp"

namespace quorvane::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// MARK: the list

int SplitAppList::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is one of the rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SplitAppList::data(const QModelIndex& index, int role) const {
    // The range is checked before the row is cast to an unsigned index, where -1 would become a
    // huge number. A row out of range gives an empty QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case idRole:
            return row.id;
        case Qt::DisplayRole:
        case nameRole:
            return row.name;
        case iconRole:
            return row.icon;
        case chosenRole:
            return row.chosen;
        case installedRole:
            return row.installed;
        case validRole:
            return row.valid;
        case detailRole:
            return row.detail;
        default:
            return {};
    }
}

QHash<int, QByteArray> SplitAppList::roleNames() const {
    return {{idRole, "appId"},      {nameRole, "name"},           {iconRole, "iconSource"},
            {chosenRole, "chosen"}, {installedRole, "installed"}, {validRole, "valid"},
            {detailRole, "detail"}};
}

void SplitAppList::setRows(std::vector<Row> rows) {
    // Only the ids and their order are compared here. The four-iterator form also compares the
    // lengths, so an added or removed row counts as a different list and leads to a reset.
    const bool sameApps = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                                     [](const Row& a, const Row& b) { return a.id == b.id; });
    if (!sameApps) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    // Both vectors have the same length and ids from here on, so one index serves both and only
    // rows with another name, icon, switch or detail are announced.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i])
            continue;
        rows_[i] = std::move(rows[i]);
        const auto at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

// MARK: the model

SplitTunnelModel::SplitTunnelModel(const Snapshot& snapshot, const InterfaceLanguage& language,
                                   Places places, Helper helper, QObject* parent)
    : QObject(parent),
      snapshot_(snapshot),
      language_(language),
      places_(std::move(places)),
      helper_(std::move(helper)),
      alive_(std::make_shared<SplitTunnelModel*>(this)) {
    // A new language changes names, sort order and texts while the choice stays the same, so
    // everything is computed again.
    connect(&language_, &InterfaceLanguage::translationsChanged, this, &SplitTunnelModel::refresh);
    // The caches are filled before the first refresh(), which then announces only real
    // differences. With no scan done yet, emptyText_ starts as the loading text.
    announced_ = stored();
    followed_ = announced_;
    followedUnavailable_ = snapshot_.splitUnavailable;
    chosenText_ = chosenText();
    summary_ = computeSummary();
    unavailable_ = computeUnavailable();
    emptyText_ = emptyText();
}

// Destroying alive_ makes lock() fail in callbacks still on their way, so a late answer or scan
// result is dropped.
SplitTunnelModel::~SplitTunnelModel() = default;

SplitTunnelModel::Choice SplitTunnelModel::stored() const {
    return Choice{.mode = snapshot_.preferences.splitMode, .apps = snapshot_.preferences.splitApps};
}

QString SplitTunnelModel::mode() const {
    return qs(splitModeName(shown().mode));
}

void SplitTunnelModel::setMode(const QString& mode) {
    const auto chosen = splitModeFromName(mode.toStdString());
    if (!chosen)
        return;
    // Starting from what is shown, not what is stored, keeps a change that is still waiting: a new
    // mode does not undo an app just switched on.
    auto next = shown();
    next.mode = *chosen;
    want(std::move(next));
}

void SplitTunnelModel::setChosen(const QString& id, bool chosen) {
    const auto name = id.toStdString();
    auto next = shown();
    const auto found = std::find(next.apps.begin(), next.apps.end(), name);
    if (chosen && found == next.apps.end()) {
        // The helper would refuse it; the row says why and offers no switch.
        if (!validDesktopId(name))
            return;
        // Order counts when choices are compared: taking a out of [a, b] and adding it again gives
        // [b, a], which is not equal to the first.
        next.apps.push_back(name);
    } else if (!chosen && found != next.apps.end()) {
        // Removal does not check the id, so an invalid one that is already stored can still be
        // taken out.
        next.apps.erase(found);
    }
    want(std::move(next));
}

void SplitTunnelModel::setFilter(const QString& filter) {
    if (filter_ == filter)
        return;
    filter_ = filter;
    emit filterChanged();
    refresh();
}

QString SplitTunnelModel::chosenText() const {
    return qs(presentation::counted(language_.phrases(), "split.count", chosenCount()));
}

QString SplitTunnelModel::emptyText() const {
    // This reads the row count of list_, so refresh() has to set the rows before it asks for this
    // text.
    if (list_.rowCount() > 0)
        return {};
    if (!scanned_)
        return language_.t(QStringLiteral("split.loading"));
    return language_.t(filter_.trimmed().isEmpty() ? QStringLiteral("split.none")
                                                   : QStringLiteral("split.noMatch"));
}

// MARK: sending

void SplitTunnelModel::want(Choice choice) {
    if (choice == shown())
        return;
    // Storing the change before refresh() makes the switch move at once, whether or not flush()
    // can send it now.
    wanted_ = std::move(choice);
    refresh();
    flush();
}

void SplitTunnelModel::flush() {
    // One change is out at a time. Later ones overwrite wanted_, so picking "include" and then
    // "off" while "exclude" is out sends only "off" afterwards.
    if (!wanted_ || inFlight_)
        return;
    // The user went back to the stored choice before anything was sent, so there is nothing to ask
    // of the helper.
    if (*wanted_ == stored()) {
        wanted_.reset();
        refresh();
        return;
    }
    // The change stays in wanted_ and goes out when retry() or another flush() finds the helper
    // free. An unset busy function counts as free.
    if (helper_.busy && helper_.busy())
        return;
    // Everything else as the helper stores it: the settings page's unsaved
    // edits are that page's to send.
    auto preferences = snapshot_.preferences;
    preferences.splitMode = wanted_->mode;
    preferences.splitApps = wanted_->apps;
    // Set before the call, because answered() ignores an answer when nothing is in flight, and
    // send could call back before it returns. wanted_ stays set too, so the page keeps showing the
    // change meanwhile.
    inFlight_ = wanted_;
    helper_.send(preferences, [alive = std::weak_ptr(alive_)] {
        if (const auto self = alive.lock())
            (*self)->answered();
    });
}

void SplitTunnelModel::answered() {
    if (!inFlight_)
        return;
    // A copy is needed, since the reset on the next line destroys the value that wanted_ is
    // compared with.
    const auto sent = *inFlight_;
    inFlight_.reset();
    // Taken or refused, the helper's snapshot now says what holds; a change
    // made since goes out next.
    if (wanted_ && *wanted_ == sent)
        wanted_.reset();
    refresh();
    // If "exclude" was sent and the user chose "include" meanwhile, wanted_ differs from what was
    // sent, survives the check above and is sent here.
    flush();
}

void SplitTunnelModel::follow() {
    // Every poll lands here; only what this model shows is looked at.
    const auto now = stored();
    // The comparison is with the last snapshot seen, not with announced_, which may hold the
    // user's waiting change.
    if (now == followed_ && snapshot_.splitUnavailable == followedUnavailable_)
        return;
    followed_ = now;
    followedUnavailable_ = snapshot_.splitUnavailable;
    // A waiting change that the helper already stores is settled without being sent. One in flight
    // is left to answered().
    if (wanted_ && !inFlight_ && *wanted_ == now)
        wanted_.reset();
    refresh();
}

void SplitTunnelModel::retry() {
    flush();
}

// MARK: the catalogue

void SplitTunnelModel::reload() {
    // A request made during a scan is dropped; the running scan's result serves for both.
    if (scanning_)
        return;
    scanning_ = true;
    // The worker gets copies of the folders and a weak pointer, not the model itself, which may be
    // gone before the scan ends.
    QThreadPool::globalInstance()->start([places = places_, alive = std::weak_ptr(alive_),
                                          receiver = QCoreApplication::instance()]() mutable {
        auto apps = desktop_catalogue::scan(places.applicationFolders, places.currentDesktops);
        // Queued on the application object, so the weak pointer is locked and the model changed on
        // that object's thread instead of the worker's.
        QMetaObject::invokeMethod(
            receiver,
            [alive = std::move(alive), apps = std::move(apps)]() mutable {
                if (const auto self = alive.lock())
                    (*self)->scanned(std::move(apps));
            },
            Qt::QueuedConnection);
    });
}

void SplitTunnelModel::scanned(std::vector<DesktopApp> apps) {
    scanning_ = false;
    catalogue_ = std::move(apps);
    // Apps switched off since the last scan leave the list here. refresh() adds back the missing
    // ones that are still chosen.
    notInstalled_.clear();
    const bool first = !scanned_;
    scanned_ = true;
    refresh();
    if (first)
        emit loadingChanged();
}

// MARK: what is shown

std::vector<SplitAppList::Row> SplitTunnelModel::rows() const {
    std::vector<SplitAppList::Row> out;
    if (!scanned_)
        return out;
    const auto choice = shown();
    QSet<QString> chosen;
    for (const auto& id : choice.apps)
        chosen.insert(qs(id));
    const auto language = language_.code();
    const auto wanted = LocationList::folded(filter_.trimmed());
    // A row passes if one of its texts contains the folded filter; an empty filter lets everything
    // pass.
    const auto matches = [&wanted](std::initializer_list<QString> texts) {
        return wanted.isEmpty() || std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
                   return LocationList::folded(t).contains(wanted);
               });
    };
    // An invalid id is explained first, even for an installed app, because it is what keeps the
    // row from being chosen.
    const auto detailOf = [this](const QString& id, bool installed) {
        if (!validDesktopId(id.toStdString()))
            return language_.t(QStringLiteral("split.invalidId"))
                .replace(QStringLiteral("{0}"), id);
        return installed ? id : language_.t(QStringLiteral("split.notInstalled"));
    };

    QSet<QString> known;
    for (const auto& app : catalogue_) {
        // Recorded before the hidden and filter checks, so an installed app they skip is not
        // listed below as missing.
        known.insert(app.id);
        // Left out of the menus, an app is left out here too, unless chosen.
        if (!app.shown && !chosen.contains(app.id))
            continue;
        const auto name = app.nameIn(language);
        if (!matches({name, app.name, app.id}))
            continue;
        out.push_back({.id = app.id,
                       .name = name,
                       .icon = AppIconProvider::source(app.icon),
                       .chosen = chosen.contains(app.id),
                       .installed = true,
                       .valid = validDesktopId(app.id.toStdString()),
                       .detail = detailOf(app.id, true)});
    }
    auto missing = notInstalled_;
    for (const auto& id : chosen) {
        if (!known.contains(id))
            missing.insert(id);
    }
    for (const auto& id : missing) {
        if (!matches({id}))
            continue;
        out.push_back({.id = id,
                       .name = id,
                       .icon = {},
                       .chosen = chosen.contains(id),
                       .installed = false,
                       .valid = validDesktopId(id.toStdString()),
                       .detail = detailOf(id, false)});
    }

    QCollator collator{QLocale(language)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Digits compare as numbers, which puts "App 9" before "App 10".
    collator.setNumericMode(true);
    std::sort(out.begin(), out.end(), [&collator](const auto& a, const auto& b) {
        const int order = collator.compare(a.name, b.name);
        // Equal names fall back to the id. The order then does not depend on how the sets are
        // iterated, and setRows() can update rows in place.
        return order != 0 ? order < 0 : a.id < b.id;
    });
    return out;
}

QString SplitTunnelModel::computeSummary() const {
    // The stored choice, not the shown one: the tray and the connection page speak of a change
    // only once the helper holds it.
    const auto choice = stored();
    if (choice.mode == SplitMode::off)
        return {};
    if (snapshot_.splitUnavailable)
        return language_.t(QStringLiteral("split.summaryUnavailable"));
    const auto key =
        choice.mode == SplitMode::exclude ? "split.summaryExclude" : "split.summaryInclude";
    return qs(presentation::counted(language_.phrases(), key,
                                    static_cast<std::int64_t>(choice.apps.size())));
}

QString SplitTunnelModel::computeUnavailable() const {
    if (!snapshot_.splitUnavailable)
        return {};
    const auto key = splitUnavailableKey(*snapshot_.splitUnavailable);
    if (!key.empty())
        return language_.t(qs(key));
    // A sentence of a newer helper: shown as it came, made harmless.
    return qs(displaySafe(*snapshot_.splitUnavailable));
}

void SplitTunnelModel::refresh() {
    // Chosen apps that are not installed stay listed until the next look.
    if (scanned_) {
        // This runs before rows() is called, which reads notInstalled_. Before the first scan it
        // is skipped, as every chosen app would look missing.
        QSet<QString> known;
        for (const auto& app : catalogue_)
            known.insert(app.id);
        for (const auto& id : shown().apps) {
            if (!known.contains(qs(id)))
                notInstalled_.insert(qs(id));
        }
    }
    list_.setRows(rows());

    const auto now = shown();
    // The new value is in place before a signal goes out, so a slot that causes another refresh()
    // does not announce the same change again. The texts below follow the same order.
    const auto before = std::exchange(announced_, now);
    if (now.mode != before.mode)
        emit modeChanged();
    // The text is compared as well as the apps, because a change of language alters it while the
    // apps stay the same.
    if (auto text = chosenText(); now.apps != before.apps || text != chosenText_) {
        chosenText_ = std::move(text);
        emit chosenChanged();
    }
    if (auto text = computeSummary(); text != summary_) {
        summary_ = std::move(text);
        emit summaryChanged();
    }
    if (auto text = computeUnavailable(); text != unavailable_) {
        unavailable_ = std::move(text);
        emit unavailableChanged();
    }
    if (auto text = emptyText(); text != emptyText_) {
        emptyText_ = std::move(text);
        emit listChanged();
    }
}

}  // namespace quorvane::app
