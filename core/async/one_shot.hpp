#pragma once

// A one-shot event for the coroutines of one executor: it fires once, and
// every wait for it, whether it began before or after the fire, ends.
//
// The controller's "this has ended" moments (a task, a cancel, a tick) and
// its maintenance requests are all of this form; each was a steady timer
// that never expires, woken by cancelling it, with a flag beside it to tell
// that wake-up from the waiter's own cancellation.

#include <memory>

#include "core/async/task.hpp"

namespace quorvane {

class OneShot {
public:
    explicit OneShot(const Executor& executor);
    // Ends every wait still under way with operation_aborted: what it waited
    // for can no longer come.
    ~OneShot();  // NOLINT(bugprone-exception-escape): see its definition

    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // Wakes every waiter; later waits end at once. A second fire does nothing.
    void fire();
    bool fired() const;

    // Ends once the event has fired, at once when it already has. A cancel
    // of the caller before the fire throws operation_aborted; the event
    // stays as it is for the next wait. Only on the event's own executor.
    Task<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvane
