#pragma once

// The tray icon's menu: a status line, open, the connect button's action,
// the pinned and recent locations to connect to, the account and help
// pages, quit. It reads the one AppModel and follows every change of it,
// and words the icon's tooltip.

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <functional>
#include <memory>

#include "app/app_model.hpp"

namespace quorvane::app {

class TrayMenu : public QObject {
    Q_OBJECT
public:
    // `showWindow` opens the main window and brings it to the front.
    TrayMenu(AppModel& model, std::function<void()> showWindow, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu& menu() { return *menu_; }
    QAction& statusLine() { return *status_; }
    // Under it while split tunnelling is on: which apps bypass the tunnel,
    // or which alone use it. Hidden while it is off.
    QAction& splitLine() { return *split_; }
    QAction& openItem() { return *open_; }
    QAction& toggleItem() { return *toggle_; }
    // The submenu of pinned, then recent, locations.
    QMenu& locationsMenu() { return *locations_; }
    QAction& accountItem() { return *account_; }
    QAction& helpItem() { return *help_; }
    QAction& quitItem() { return *quit_; }
    // "Quorvane", the state and, while connected, where to; split
    // tunnelling's line under it while that is on.
    QString toolTip() const { return toolTip_; }

    QAction& diagnosticsItem() { return *diagnostics_; }
    // The coloured icon of a state on screen: "checkmark.shield.fill" while
    // connected, "xmark.shield.fill" while traffic is blocked, else
    // "shield.lefthalf.filled".
    static QString iconPath(const QString& state);
    // The installed symbolic icon standing for one of those.
    static QString themedIcon(const QString& path);

signals:
    void iconChanged(const QString& path);
    void toolTipChanged(const QString& text);

private:
    void update();
    void rebuildLocations();

    AppModel& model_;
    std::unique_ptr<QMenu> menu_;
    QAction* status_;
    QAction* split_;
    QAction* open_;
    QAction* toggle_;
    QMenu* locations_;
    QAction* account_;
    QAction* help_;
    QAction* diagnostics_;
    QAction* quit_;
    QString icon_;
    QString toolTip_;
    QStringList shownLocations_;
};

}  // namespace quorvane::app
