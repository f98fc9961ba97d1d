#pragma once

// Running a task on another executor (an actor's strand) with the caller's
// cancel passed on safely.

#include <memory>

#include "core/async/task.hpp"

namespace quorvane {

namespace detail {

// What a caller's cancel shares with the task it is passed on to: the
// task's own signal and whether the task still runs, both touched only on
// the task's executor. Owned by both sides, so neither outlives the other.
class CancelRelay {
public:
    asio::cancellation_slot slot() { return signal_.slot(); }
    // On the task's executor: passes `type` on while the task still runs.
    // Out of line, as is postCancel: in the app's files Qt defines `emit`
    // away, which would eat the signal's emit call.
    void pass(asio::cancellation_type type);
    void ended() { running_ = false; }

private:
    asio::cancellation_signal signal_;
    bool running_ = true;
};

template <class T>
Task<T> relayed(std::shared_ptr<CancelRelay> relay, Task<T> task) {
    struct Ended {
        CancelRelay& relay;
        ~Ended() { relay.ended(); }
    } ended{*relay};
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
    } else {
        co_return co_await std::move(task);
    }
}

void postCancel(const Executor& executor, std::shared_ptr<CancelRelay> relay,
                asio::cancellation_type type);

}  // namespace detail

// Runs `task` on `executor` (one that runs one handler at a time, such as a
// strand) and resumes the caller on its own executor with the outcome. A
// cancel of the caller is posted onto `executor` and reaches `task` there
// while it still runs; one arriving after `task` ended is dropped, and the
// caller then gets the outcome, to be cancelled at its own next wait.
//
// Not co_spawn's own hand-over: Boost 1.81 passes a cancel to another
// executor by posting a function that points into the caller's cancellation
// slot, which is freed once the task ends and the caller resumes; when the
// task's last step was already queued on `executor`, that function ran
// after it and read freed memory.
template <class T>
Task<T> runOn(Executor executor, Task<T> task) {
    auto relay = std::make_shared<detail::CancelRelay>();
    const auto caller = co_await asio::this_coro::cancellation_state;
    if (auto slot = caller.slot(); slot.is_connected()) {
        // The caller's coroutine clears its slot when the outcome resumes
        // it, so this handler goes then; what it posted owns the relay.
        slot.assign([executor, relay](asio::cancellation_type type) {
            detail::postCancel(executor, relay, type);
        });
    }
    auto spawned = asio::co_spawn(executor, detail::relayed(relay, std::move(task)),
                                  asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
    if constexpr (std::is_void_v<T>) {
        co_await std::move(spawned);
    } else {
        co_return co_await std::move(spawned);
    }
}

}  // namespace quorvane
