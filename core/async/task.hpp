#pragma once

// The concurrency vocabulary of the whole project.
//
// Every actor of the helper (controller, API client, store, engine) runs on
// one io_context thread, so its state needs no lock and changes only between
// two co_awaits. Blocking work (a curl exchange, hashing a large file,
// waiting for a child) goes to a thread pool through `offload` and resumes
// on the caller's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace quorvane {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// An asynchronous operation of the project; `co_await` it from another one.
template <class T = void>
using Task = asio::awaitable<T>;

// Runs `work` (a plain callable, possibly blocking) on `pool` and resumes
// the awaiting coroutine on its own executor with the result, or rethrows
// what `work` threw. A cancel of the caller is not handed to the pool: the
// work could not notice it, and the hand-over itself is unsafe (see
// run_on.hpp).
template <class Work>
auto offload(Executor pool, Work work) -> Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice, which frees whatever `work` captured twice.
    auto job = [work = std::move(work)]() mutable -> Task<Result> {
        if constexpr (std::is_void_v<Result>) {
            work();
            co_return;
        } else {
            co_return work();
        }
    };
    auto spawned = asio::co_spawn(
        pool, std::move(job),
        asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable));
    co_return co_await std::move(spawned);
}

}  // namespace quorvane
