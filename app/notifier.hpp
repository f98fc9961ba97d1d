#pragma once

// Desktop notifications (the freedesktop Notifications service on the
// session bus) when the tunnel comes up, drops without the user asking,
// is blocked, or is given up, each with its reason. Nothing while the
// window has the focus (the page says it already), nothing when the user
// turned them off, and each new one replaces the last.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "app/app_model.hpp"

namespace quorvane::app {

// What happened, as the notifications name it.
struct Notice {
    QString summaryKey;  // "notify.connected", "notify.dropped", ...
    QString body;        // in the interface language
    bool operator==(const Notice&) const = default;
};

class Notifier : public QObject {
    Q_OBJECT
public:
    struct Environment {
        // The bus to find the service on; unset for the session bus.
        std::optional<QString> busAddress;
        // Whether the user is looking at the window; unset: whether any
        // window of the app has the focus.
        std::function<bool()> windowFocused;
    };

    Notifier(AppModel& model, Environment environment, QObject* parent = nullptr);

    // What moving from the state on screen `before` to the model's current
    // one (or to a new reason in the same state) is worth telling, if
    // anything. `before` is empty at the first snapshot, which tells
    // nothing.
    static std::optional<Notice> noticeFor(const QString& before, const AppModel& model);

signals:
    // A notification was handed to the service (for tests and logs).
    void sent(const Notice& notice);

private:
    void follow();
    void send(const Notice& notice);

    AppModel& model_;
    Environment environment_;
    QDBusConnection bus_;
    // The state on screen and its reason key when last looked at.
    QString shown_;
    uint lastId_ = 0;
    // A call is out; the notices waiting for its answer, in order.
    bool pending_ = false;
    std::deque<Notice> queued_;
};

}  // namespace quorvane::app
