/*
 * Builds the tray menu once and then keeps its texts, switches and enabled states in step with the
 * app model. Signals of the model, its session, the language, the location list and split
 * tunnelling all lead to update(), which reads everything afresh instead of tracking what changed.
 * The locations submenu is the exception to editing in place: it is cleared and filled again, but
 * only when a list of its shown values differs from the last one. The tool tip and icon path are
 * handed on through signals when they change.
 */
#include "app/tray_menu.hpp"

#include <QGuiApplication>

namespace quorvane::app {

// The menu is held by a unique_ptr because a QMenu is a widget and cannot have a plain QObject as
// its parent. The actions and the submenu belong to the menu, so the pointers kept here are valid
// as long as it is.
TrayMenu::TrayMenu(AppModel& model, std::function<void()> showWindow, QObject* parent)
    : QObject(parent), model_(model), menu_(std::make_unique<QMenu>()) {
    // Entries are created without text; update() at the end of the constructor fills them in, and
    // again after a change of language.
    status_ = menu_->addAction(QString());
    // A plain line of text: it shows, it does nothing.
    status_->setEnabled(false);
    split_ = menu_->addAction(QString());
    split_->setEnabled(false);
    open_ = menu_->addAction(QString(), this, std::move(showWindow));
    toggle_ = menu_->addAction(QString(), this, [this] { model_.toggle(); });
    locations_ = menu_->addMenu(QString());
    menu_->addSeparator();
    account_ =
        menu_->addAction(QString(), this, [this] { model_.open(QStringLiteral("/account")); });
    help_ = menu_->addAction(QString(), this,
                             [this] { model_.open(QStringLiteral("/account/support")); });
    diagnostics_ = menu_->addAction(QString(), this, [this] { model_.copyDiagnostics(); });
    menu_->addSeparator();
    quit_ = menu_->addAction(QString(), this, [this] { model_.quit(); });

    // The loop works because these signals share one member pointer type; a signal with other
    // parameters needs its own connect. One change may fire several of them, and the comparisons
    // in update() and rebuildLocations() keep the repeats from being announced.
    for (const auto signal :
         {&AppModel::stateChanged, &AppModel::hasDeviceChanged, &AppModel::readyChanged,
          &AppModel::activeChanged, &AppModel::connectionStateChanged, &AppModel::locationsChanged,
          &AppModel::snapshotChanged}) {
        connect(&model_, signal, this, &TrayMenu::update);
    }
    const auto* session = model_.session();
    connect(session, &HelperSession::busyChanged, this, &TrayMenu::update);
    connect(session, &HelperSession::cancellingChanged, this, &TrayMenu::update);
    const auto* language = model_.interfaceLanguage();
    connect(language, &InterfaceLanguage::codeChanged, this, &TrayMenu::update);
    connect(language, &InterfaceLanguage::translationsChanged, this, &TrayMenu::update);
    const auto* locations = model_.locationList();
    connect(locations, &LocationList::pinnedChanged, this, &TrayMenu::update);
    connect(locations, &LocationList::recentChanged, this, &TrayMenu::update);
    connect(model_.splitTunnel(), &SplitTunnelModel::summaryChanged, this, &TrayMenu::update);
    // Comes last, since update() uses every action created above.
    update();
}

TrayMenu::~TrayMenu() = default;

QString TrayMenu::iconPath(const QString& state) {
    if (state == QString::fromUtf8(states::connected))
        return QStringLiteral(":/tray/checkmark.shield.fill.svg");
    if (state == QString::fromUtf8(presentation::shown::blocked) ||
        state == QString::fromUtf8(presentation::shown::lockdown)) {
        return QStringLiteral(":/tray/xmark.shield.fill.svg");
    }
    // Every other state lands here, so connecting and states unknown to this code show the
    // half-filled shield.
    return QStringLiteral(":/tray/shield.lefthalf.filled.svg");
}

// Maps the paths from iconPath() to icon theme names by the end of the path:
// ":/tray/xmark.shield.fill.svg" gives "quorvane-blocked-symbolic". A file renamed in iconPath()
// has to be renamed here too, or it falls through to the disconnected icon.
QString TrayMenu::themedIcon(const QString& path) {
    if (path.endsWith(QLatin1String("/checkmark.shield.fill.svg")))
        return QStringLiteral("quorvane-connected-symbolic");
    if (path.endsWith(QLatin1String("/xmark.shield.fill.svg")))
        return QStringLiteral("quorvane-blocked-symbolic");
    return QStringLiteral("quorvane-disconnected-symbolic");
}

void TrayMenu::update() {
    const auto& language = *model_.interfaceLanguage();
    const auto direction = language.rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    menu_->setLayoutDirection(direction);
    locations_->setLayoutDirection(direction);
    // A tray host that draws the menu itself (the D-Bus menu of the
    // StatusNotifierItem) reads the direction of the application.
    QGuiApplication::setLayoutDirection(direction);

    // The status line shows the helper's own state; the button below
    // already offers cancelling while a connect is only pending.
    const auto state = language.t(QStringLiteral("state.") + model_.protectionState());
    status_->setText(QStringLiteral("Quorvane \u00b7 ") + state);
    const auto split = model_.splitTunnel()->summary();
    split_->setText(split);
    // With split tunnelling off the summary is empty, and the line is hidden so that no blank
    // entry is left in the menu.
    split_->setVisible(!split.isEmpty());
    open_->setText(language.t(QStringLiteral("tray.open")));
    const auto action = model_.buttonAction();
    // The action's name is part of the text key, so "wait" shows "button.wait". That action is
    // also one of the cases that disable the entry below.
    toggle_->setText(language.t(QStringLiteral("button.") + action));
    toggle_->setEnabled(model_.ready() && model_.hasDevice() && action != QLatin1String("wait") &&
                        !model_.session()->cancelling());
    locations_->setTitle(language.t(QStringLiteral("tray.locations")));
    account_->setText(language.t(QStringLiteral("nav.account")));
    help_->setText(language.t(QStringLiteral("nav.help")));
    diagnostics_->setText(language.t(QStringLiteral("help.copyDiagnostics")));
    quit_->setText(language.t(QStringLiteral("tray.quit")));
    rebuildLocations();

    const auto& snapshot = model_.snapshot();
    // The tip and the icon both use connectionState(), so they agree with each other even when the
    // status line, taken from protectionState(), says something else.
    auto tip = QStringLiteral("Quorvane \u2014 ") +
               language.t(QStringLiteral("state.") + model_.connectionState());
    // The location is named only while connected or reconnecting; in other states a selected node
    // says nothing about where traffic goes. The optional is tested first because it is
    // dereferenced below.
    if (snapshot.selectedNodeId &&
        (snapshot.state == states::connected || snapshot.state == states::reconnecting)) {
        const auto where =
            model_.locationList()->name(QString::fromStdString(*snapshot.selectedNodeId));
        // A node id without a name adds nothing, which avoids a separator dot with no text after
        // it.
        if (!where.isEmpty())
            tip += QStringLiteral(" \u00b7 ") + where;
    }
    if (!split.isEmpty())
        tip += QLatin1Char('\n') + split;
    // update() also runs for each new snapshot, so the signal is kept for a tip that really
    // differs. The icon below is treated the same way.
    if (tip != toolTip_) {
        toolTip_ = tip;
        emit toolTipChanged(toolTip_);
    }

    const auto icon = iconPath(model_.connectionState());
    if (icon != icon_) {
        icon_ = icon;
        emit iconChanged(icon_);
    }
}

void TrayMenu::rebuildLocations() {
    const auto& language = *model_.interfaceLanguage();
    const auto nodes = model_.locationList()->menu();
    const auto pinned = model_.locationList()->pinned();
    const bool canConnect = model_.canConnectFromMenu();
    const auto& snapshot = model_.snapshot();
    const bool connected = snapshot.state == states::connected;
    // Rebuilt only when something shown changed: the snapshot changes every
    // second while connected, and an open submenu must not flicker.
    QStringList shown{language.t(QStringLiteral("tray.noLocations")), QString::number(canConnect)};
    for (const auto& node : nodes) {
        shown << QString::fromStdString(node.id) << model_.locationList()->name(node)
              << QString::number(node.available)
              << QString::number(connected && snapshot.selectedNodeId == node.id)
              << QString::number(pinned.contains(QString::fromStdString(node.id)));
    }
    if (shown == shownLocations_)
        return;
    shownLocations_ = shown;
    // Clearing deletes the old items together with their connections, so the ones added below do
    // not pile up on them.
    locations_->clear();
    if (nodes.empty()) {
        // A disabled line of text keeps the submenu from opening empty.
        auto* none = locations_->addAction(language.t(QStringLiteral("tray.noLocations")));
        none->setEnabled(false);
        return;
    }
    // Stays true until the first node that is not pinned, so at most one separator is added. This
    // counts on the pinned nodes coming first: with a and b pinned, the nodes a, b, c give a, b,
    // separator, c.
    bool inPinned = true;
    for (const auto& node : nodes) {
        const auto id = QString::fromStdString(node.id);
        if (inPinned && !pinned.contains(id)) {
            inPinned = false;
            // With no pinned nodes the submenu is still empty here, and a separator would stand at
            // its top.
            if (!locations_->isEmpty())
                locations_->addSeparator();
        }
        // The id is captured by value because the nodes are gone by the time an item is clicked.
        auto* item = locations_->addAction(model_.locationList()->name(node), this,
                                           [this, id] { model_.connectTo(id); });
        const bool current = connected && snapshot.selectedNodeId == node.id;
        item->setCheckable(true);
        item->setChecked(current);
        // The current location is checked but cannot be clicked, so choosing it does not start a
        // connection to where the user already is.
        item->setEnabled(canConnect && node.available && !current);
        item->setData(id);
    }
}

}  // namespace quorvane::app
