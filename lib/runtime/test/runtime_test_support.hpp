// Helpers shared by the run-time tests.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

namespace bacnet::runtime::test {

/// Polls `condition` from the test thread, at most about five seconds; true
/// once it holds. Used to reach a state (a coroutine is suspended), never to
/// measure time.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

/// Suspends the calling coroutine briefly, to let others interleave.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d = std::chrono::milliseconds(1)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace bacnet::runtime::test
