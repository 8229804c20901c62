// Bounding a wait in time.
//
//     std::optional<Frame> frame = co_await with_timeout(rx.receive(), 3s);
//
// Heavier to include than the rest of the run time (parallel groups and
// timers); only code that needs it includes it.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace bacnet::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline boost::asio::awaitable<bool> as_completed(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// Runs `op` against a timer; the loser is cancelled and awaited. A value the
// operation produced is never discarded, even when the timer fired first.
template <class R>
boost::asio::awaitable<std::optional<R>> race_timer(boost::asio::awaitable<R> op,
                                                    std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, op_error, result, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (!op_error) co_return std::move(result);
    const bool timed_out = order[0] == 1 && !timer_error;
    if (timed_out && is_cancellation(op_error)) co_return std::nullopt;
    std::rethrow_exception(op_error);
}
}  // namespace detail

/// The result of `op`, or nothing when `limit` passed first (`op` is then
/// cancelled). Cancelling the caller cancels both and throws operation_aborted.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    co_return co_await detail::race_timer<T>(std::move(op), limit);
}

/// True when `op` completed, false when `limit` passed first.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
    const std::optional<bool> r = co_await detail::race_timer<bool>(detail::as_completed(std::move(op)), limit);
    co_return r.has_value();
}

}  // namespace bacnet::runtime
