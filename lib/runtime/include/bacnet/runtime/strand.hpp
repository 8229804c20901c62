// State with one owner: a component's tasks run on its strand and share
// what it owns without a lock; other threads reach that state by running a
// step on the strand.
//
//     const Executor strand = new_strand(executor);
//     spawn_on(strand, receive_loop(state));                   // owns `state`
//     co_await run_on(strand, [state] { return state->queue(npdu); });
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace bacnet::runtime {

/// A new strand of the pool `executor` belongs to; the context itself (one
/// thread already) when `executor` is, or is a strand of, the I/O thread or
/// a driven context.
Executor new_strand(const Executor& executor);

/// Runs the synchronous `step` on `strand` and hands its result (or its
/// exception) back to the calling coroutine, which goes on where it ran.
/// Callers name the step before awaiting: g++ 12 mishandles a lambda made
/// inside the awaited expression.
template <class Step>
boost::asio::awaitable<std::invoke_result_t<Step&>> run_on(Executor strand, Step step) {
    using Result = std::invoke_result_t<Step&>;
    auto on_strand = [step = std::move(step)]() mutable -> boost::asio::awaitable<Result> { co_return step(); };
    co_return co_await boost::asio::co_spawn(strand, std::move(on_strand), boost::asio::use_awaitable);
}

}  // namespace bacnet::runtime
