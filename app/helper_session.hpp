#pragma once

// The app's conversation with the helper: the once-a-second status poll,
// one command at a time, the cancel that overtakes it, and the rule that
// drops every reply a newer request has superseded. It knows nothing of
// what the window shows; its owner hears of every outcome that is still
// current through the signals below.
//
// One counter, `sequence`, decides what is current:
//
//   run:     ++sequence, send  -> reply delivered only if sequence unchanged,
//                                 then ++sequence (a poll still out is older)
//   cancel:  ++sequence, send  -> reply always delivered, then ++sequence
//   poll:    reads sequence    -> reply delivered only if sequence unchanged
//
// Polls never overlap and are skipped while a command other than "connect"
// runs, or a cancel does. Every `Done` runs exactly once, after the
// operation's last step (a refused one at once), never after the session is
// gone.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <cstdint>
#include <functional>

#include "app/service_client.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::app {

class HelperSession : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of AppModel: AppModel.session.")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY cancellingChanged)
    Q_PROPERTY(bool pendingConnect READ pendingConnect NOTIFY pendingConnectChanged)

public:
    using Done = std::function<void()>;

    explicit HelperSession(const HelperEndpoint& endpoint, QObject* parent = nullptr);

    // A command other than a cancel is out.
    bool busy() const { return busy_; }
    bool cancelling() const { return cancelling_; }
    // The command out is a "connect".
    bool pendingConnect() const { return pendingConnect_; }
    std::int64_t sequence() const { return sequence_; }

    void poll(Done done);
    // False, with `done` run at once, when another command is out.
    bool run(const Command& command, Done done);
    void cancel(Done done);
    // A request outside the sequence (the diagnostics report): it neither
    // waits for nor supersedes anything, and its answer is the caller's.
    void ask(const Command& command, ServiceCallback callback) const;

signals:
    void busyChanged();
    void cancellingChanged();
    void pendingConnectChanged();
    // Every change the session makes happens between these two: the owner
    // recomputes what it derives once, at the end.
    void updateBegins();
    void updateEnds();
    // `command` goes out now: the owner shows that it does.
    void started(const Command& command);
    // The snapshot of a poll that is still current.
    void polled(const Snapshot& snapshot);
    // A poll found the helper unreachable while no command was out.
    void pollFailed();
    // The answer to a command or a cancel that is still current.
    void replied(const Command& command, const Reply& reply);
    void unreachable(const Command& command, const ServiceError& error);

private:
    // Brackets one change of the session with `updateBegins`/`updateEnds`.
    class Update {
    public:
        explicit Update(HelperSession& session);
        ~Update();
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;

    private:
        HelperSession& session_;
    };

    // The reply to `command`, delivered to the owner.
    void deliver(const Command& command, const ServiceOutcome& outcome);
    void setBusy(bool on);
    void setCancelling(bool on);
    void setPendingConnect(bool on);

    ServiceClient service_;
    std::int64_t sequence_ = 0;
    bool busy_ = false;
    bool cancelling_ = false;
    bool pendingConnect_ = false;
    bool polling_ = false;
};

}  // namespace quorvane::app
