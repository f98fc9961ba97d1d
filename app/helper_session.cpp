/*
 * Sends commands, cancels and polls to the helper and turns their answers into signals. Each
 * request remembers or moves sequence_, and its reply handler compares or advances it, so that
 * late answers are dropped. The flags decide what may start meanwhile. Handlers hold the session
 * through a QPointer and return at once when it is gone, before their Done could run.
 */
#include "app/helper_session.hpp"

#include <QPointer>

#include "app/continuation.hpp"

namespace quorvane::app {

HelperSession::HelperSession(const HelperEndpoint& endpoint, QObject* parent)
    : QObject(parent), service_(endpoint) {}

HelperSession::Update::Update(HelperSession& session) : session_(session) {
    emit session_.updateBegins();
}

HelperSession::Update::~Update() {
    emit session_.updateEnds();
}

void HelperSession::poll(Done done) {
    Continuation next(std::move(done));
    // Keep polling while a connect runs, to show its progress; pause for
    // every other command.
    if (polling_ || (busy_ && !pendingConnect_) || cancelling_)
        return;
    polling_ = true;
    // Remembered, not advanced, so a poll supersedes nothing. Sent at 1 while a connect runs, it
    // is dropped if the connect's reply comes first and moves the counter to 2.
    const auto sent = sequence_;
    service_.send(Command{.operation = std::string(operations::status)},
                  [self = QPointer(this), sent, done = next.handOn()](ServiceOutcome outcome) {
                      if (!self)
                          return;
                      // Declared before the Update, so it is destroyed after it: updateEnds goes
                      // out first, and Done runs when the owner has settled.
                      Continuation last(done);
                      Update step(*self);
                      if (self->sequence_ == sent) {
                          if (const auto* reply = std::get_if<Reply>(&outcome))
                              emit self->polled(reply->snapshot);
                          else if (!self->busy_)
                              emit self->pollFailed();
                      }
                      // Cleared for a stale reply too, or no poll could ever start again.
                      self->polling_ = false;
                  });
}

bool HelperSession::run(const Command& command, Done done) {
    Continuation next(std::move(done));
    if (busy_)
        return false;
    Update update(*this);
    setBusy(true);
    // Also outdates a poll already on its way, whose snapshot may predate this command.
    const auto sent = ++sequence_;
    setPendingConnect(command.operation == operations::connect);
    emit started(command);
    service_.send(command, [self = QPointer(this), sent, command,
                            done = next.handOn()](ServiceOutcome outcome) {
        if (!self)
            return;
        Continuation last(done);
        // A reply that arrives after a cancel moved the counter changes
        // nothing at all.
        if (self->sequence_ != sent)
            return;
        Update step(*self);
        // busy_ is still set here, so a listener that calls run from within the signal is refused.
        self->deliver(command, outcome);
        // A poll sent while the command ran (a connect's progress) may come
        // back after this with the state from before the reply.
        ++self->sequence_;
        self->setBusy(false);
        self->setPendingConnect(false);
    });
    return true;
}

void HelperSession::cancel(Done done) {
    Continuation next(std::move(done));
    if (cancelling_)
        return;
    Update update(*this);
    setCancelling(true);
    // Discards the reply of any outstanding run or poll.
    ++sequence_;
    // busy_ is left alone: the overtaken command's reply now returns early without clearing it, so
    // a command that was out keeps run refused until the cancel's own answer arrives.
    setPendingConnect(false);
    const Command command{.operation = std::string(operations::cancel)};
    service_.send(command,
                  [self = QPointer(this), command, done = next.handOn()](ServiceOutcome outcome) {
                      if (!self)
                          return;
                      Continuation last(done);
                      Update step(*self);
                      self->deliver(command, outcome);
                      ++self->sequence_;
                      self->setCancelling(false);
                      self->setBusy(false);
                  });
}

void HelperSession::ask(const Command& command, ServiceCallback callback) const {
    service_.send(command, std::move(callback));
}

void HelperSession::deliver(const Command& command, const ServiceOutcome& outcome) {
    if (const auto* reply = std::get_if<Reply>(&outcome))
        emit replied(command, *reply);
    else
        emit unreachable(command, std::get<ServiceError>(outcome));
}

// Like the two setters below, stores the value before the signal, so listeners read the new one,
// and stays silent when nothing changed.
void HelperSession::setBusy(bool on) {
    if (busy_ == on)
        return;
    busy_ = on;
    emit busyChanged();
}

void HelperSession::setCancelling(bool on) {
    if (cancelling_ == on)
        return;
    cancelling_ = on;
    emit cancellingChanged();
}

void HelperSession::setPendingConnect(bool on) {
    if (pendingConnect_ == on)
        return;
    pendingConnect_ = on;
    emit pendingConnectChanged();
}

}  // namespace quorvane::app
