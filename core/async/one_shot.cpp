#include "core/async/one_shot.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace quorvane {

// Shared with every wait under way, which may resume after the event is gone.
struct OneShot::State {
    explicit State(const Executor& executor)
        : wake{executor, asio::steady_timer::time_point::max()} {}
    asio::steady_timer wake;  // never expires: cancelling it wakes every waiter
    bool fired = false;
    bool gone = false;
};

OneShot::OneShot(const Executor& executor) : state_{std::make_shared<State>(executor)} {}

// A timer's cancel throws only when the reactor itself fails, which ends
// the process anyway.
OneShot::~OneShot() {  // NOLINT(bugprone-exception-escape)
    state_->gone = true;
    state_->wake.cancel();
}

void OneShot::fire() {
    state_->fired = true;
    state_->wake.cancel();
}

bool OneShot::fired() const {
    return state_->fired;
}

Task<void> OneShot::wait() const {
    const std::shared_ptr<State> state = state_;
    while (!state->fired) {
        boost::system::error_code woken;
        co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if (state->fired) {
            break;
        }
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (state->gone || cancellation.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error{asio::error::operation_aborted};
        }
    }
}

}  // namespace quorvane
