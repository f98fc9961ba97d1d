#include "app/notifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>

namespace quorvane::app {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

QDBusConnection busAt(const std::optional<QString>& address) {
    if (!address)
        return QDBusConnection::sessionBus();
    return QDBusConnection::connectToBus(*address, QStringLiteral("quorvane-notifications"));
}

bool oneOf(const QString& state, std::initializer_list<std::string_view> states) {
    for (const auto candidate : states) {
        if (state == QLatin1String(candidate.data(), static_cast<qsizetype>(candidate.size())))
            return true;
    }
    return false;
}

}  // namespace

Notifier::Notifier(AppModel& model, Environment environment, QObject* parent)
    : QObject(parent),
      model_(model),
      environment_(std::move(environment)),
      bus_(busAt(environment_.busAddress)) {
    connect(&model_, &AppModel::connectionStateChanged, this, &Notifier::follow);
    // The reason follows the snapshot's message and preferences alike.
    connect(&model_, &AppModel::snapshotChanged, this, &Notifier::follow);
}

std::optional<Notice> Notifier::noticeFor(const QString& before, const AppModel& model) {
    // The helper's state as the user reads it, without the app's own
    // pending request: a click of the user's is no news to them.
    const QString now = model.protectionState();
    if (before.isEmpty() || model.session()->busy())
        return std::nullopt;
    const QString reason =
        model.reasonKey().isEmpty() ? QString() : model.interfaceLanguage()->t(model.reasonKey());
    if (now == QLatin1String("connected") && before != now)
        return Notice{QStringLiteral("notify.connected"), model.connectionDescription()};
    if (before == QLatin1String("connected") && now == QLatin1String("reconnecting"))
        return Notice{QStringLiteral("notify.dropped"),
                      model.interfaceLanguage()->t(QStringLiteral("state.reconnecting"))};
    if (now == QLatin1String("blocked")) {
        const bool retrying = model.reasonKey() == QLatin1String("blocked.retrying");
        return Notice{retrying ? QStringLiteral("notify.blocked") : QStringLiteral("notify.gaveUp"),
                      reason};
    }
    // Down with a reason after it was up or on its way back: given up.
    if (now == QLatin1String("disconnected") && !reason.isEmpty() &&
        oneOf(before, {"connected", "reconnecting", "switching", "blocked"})) {
        return Notice{QStringLiteral("notify.gaveUp"), reason};
    }
    return std::nullopt;
}

void Notifier::follow() {
    // A request of this app's is under way: its outcome is what counts.
    if (model_.session()->busy())
        return;
    // The state and its reason: a block that learns the helper will not
    // try again is news too.
    const QString now = model_.ready()
                            ? model_.protectionState() + QLatin1Char('/') + model_.reasonKey()
                            : QString();
    if (now == shown_)
        return;
    const QString before = shown_.section(QLatin1Char('/'), 0, 0);
    shown_ = now;
    const auto notice = noticeFor(before, model_);
    if (notice && model_.notificationsEnabled())
        send(*notice);
}

void Notifier::send(const Notice& notice) {
    const bool focused = environment_.windowFocused ? environment_.windowFocused()
                                                    : QGuiApplication::focusWindow() != nullptr;
    if (focused || !bus_.isConnected())
        return;
    // One call at a time: the next replaces the one the service numbered.
    if (pending_) {
        queued_.push_back(notice);
        return;
    }
    pending_ = true;
    auto call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // The desktop entry gives the service the app's name and icon.
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("com.quorvane.quorvane")}};
    call << QStringLiteral("Quorvane") << lastId_ << QStringLiteral("quorvane")
         << model_.interfaceLanguage()->t(notice.summaryKey) << notice.body << QStringList()
         << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self = QPointer(this)](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                const QDBusPendingReply<uint> reply = *done;
                if (!self)
                    return;
                if (reply.isValid())
                    self->lastId_ = reply.value();
                self->pending_ = false;
                if (!self->queued_.empty()) {
                    const Notice next = self->queued_.front();
                    self->queued_.pop_front();
                    self->send(next);
                }
            });
    emit sent(notice);
}

}  // namespace quorvane::app
