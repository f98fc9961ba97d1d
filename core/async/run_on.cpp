/*
 * Delivers a cancel on the task's executor, dropping it once the task has ended.
 */
#include "core/async/run_on.hpp"

#include <boost/asio/post.hpp>

namespace quorvane::detail {

void CancelRelay::pass(asio::cancellation_type type) {
    if (running_) {
        signal_.emit(type);
    }
}

void postCancel(const Executor& executor, std::shared_ptr<CancelRelay> relay,
                asio::cancellation_type type) {
    // The queued handler co-owns the relay, keeping it alive until then.
    asio::post(executor, [relay = std::move(relay), type] { relay->pass(type); });
}

}  // namespace quorvane::detail
