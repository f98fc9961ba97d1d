#pragma once

// A task already under way on an executor, whose outcome is awaited later:
// the way two requests that do not depend on each other both go out at
// once, and the way a long attempt runs beside the operation that may have
// to cancel it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/one_shot.hpp"
#include "core/async/task.hpp"

namespace quorvane {

template <class T>
class Started {
public:
    // Spawns `task` on `executor`, bound to a cancellation signal of its own.
    // Called on that executor, the task runs up to its first wait before the
    // constructor returns.
    Started(const Executor& executor, Task<T> task) : state_{std::make_shared<State>(executor)} {
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(
                           state_->signal.slot(),
                           [state = state_](const std::exception_ptr& error, auto&&... value) {
                               if (!error) {
                                   state->value.emplace(std::forward<decltype(value)>(value)...);
                               }
                               state->error = error;
                               state->ended.fire();
                           }));
    }

    // Its outcome. A cancel of the awaiting coroutine is passed on to the
    // task, which is waited for before the cancellation is thrown.
    Task<T> result() {
        const auto state = state_;
        bool cancelled = false;
        try {
            co_await state->ended.wait();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        if (cancelled) {
            // Cleared here, not in abandon: in a cancelled coroutine the
            // co_await of abandon would throw before its first line.
            co_await asio::this_coro::reset_cancellation_state();
            co_await abandon();
            throw boost::system::system_error{asio::error::operation_aborted};
        }
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*state->value);
        }
    }

    // Cancels the task and waits until it has ended; its outcome is dropped.
    Task<void> abandon() {
        const auto state = state_;
        cancel();
        co_await asio::this_coro::reset_cancellation_state();
        co_await state->ended.wait();
    }

    // Asks the task to stop, without waiting for it.
    void cancel() {
        if (!state_->ended.fired()) {
            state_->signal.emit(asio::cancellation_type::terminal);
        }
    }

    // Ends when the task has, whatever its outcome; any number may wait.
    Task<void> ended() const {
        const auto state = state_;
        co_await state->ended.wait();
    }
    bool finished() const { return state_->ended.fired(); }
    // What the task threw; null while it runs and after it succeeded.
    std::exception_ptr error() const { return state_->error; }

private:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        explicit State(const Executor& executor) : ended{executor} {}
        asio::cancellation_signal signal;
        OneShot ended;
        std::exception_ptr error;
        std::optional<Value> value;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvane
