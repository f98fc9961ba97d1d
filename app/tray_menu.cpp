#include "app/tray_menu.hpp"

namespace quorvane::app {

TrayMenu::TrayMenu(AppModel& model, std::function<void()> showWindow, QObject* parent)
    : QObject(parent), model_(model), menu_(std::make_unique<QMenu>()) {
    status_ = menu_->addAction(QString());
    // A plain line of text: it shows, it does nothing.
    status_->setEnabled(false);
    open_ = menu_->addAction(QString(), this, std::move(showWindow));
    toggle_ = menu_->addAction(QString(), this, [this] { model_.toggle(); });
    menu_->addSeparator();
    account_ =
        menu_->addAction(QString(), this, [this] { model_.open(QStringLiteral("/account")); });
    help_ = menu_->addAction(QString(), this,
                             [this] { model_.open(QStringLiteral("/account/support")); });
    menu_->addSeparator();
    quit_ = menu_->addAction(QString(), this, [this] { model_.quit(); });

    for (const auto signal :
         {&AppModel::stateChanged, &AppModel::hasDeviceChanged, &AppModel::readyChanged,
          &AppModel::cancellingChanged, &AppModel::connectionStateChanged,
          &AppModel::translationsChanged, &AppModel::languageChanged}) {
        connect(&model_, signal, this, &TrayMenu::update);
    }
    update();
}

TrayMenu::~TrayMenu() = default;

QString TrayMenu::iconPath(const QString& state) {
    return state == QLatin1String("connected")
               ? QStringLiteral(":/tray/checkmark.shield.fill.svg")
               : QStringLiteral(":/tray/shield.lefthalf.filled.svg");
}

void TrayMenu::update() {
    menu_->setLayoutDirection(model_.rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    // The status line shows the helper's own state; the button below
    // already offers cancelling while a connect is only pending.
    status_->setText(QStringLiteral("Quorvane \u00b7 ") +
                     model_.t(QStringLiteral("state.") + model_.state()));
    open_->setText(model_.t(QStringLiteral("tray.open")));
    const auto action = model_.buttonAction();
    toggle_->setText(model_.t(QStringLiteral("button.") + action));
    toggle_->setEnabled(model_.ready() && model_.hasDevice() && action != QLatin1String("wait") &&
                        !model_.cancelling());
    account_->setText(model_.t(QStringLiteral("nav.account")));
    help_->setText(model_.t(QStringLiteral("nav.help")));
    quit_->setText(model_.t(QStringLiteral("tray.quit")));

    const auto icon = iconPath(model_.state());
    if (icon != icon_) {
        icon_ = icon;
        emit iconChanged(icon_);
    }
}

}  // namespace quorvane::app
