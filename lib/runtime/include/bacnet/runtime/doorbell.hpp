// One wake-up for a coroutine that watches several sources.
//
//     auto bell = std::make_shared<Doorbell>(executor);
//     replies.channel()->set_doorbell(bell);     // rings when an item arrives
//     for (;;) {
//         if (auto reply = replies.try_receive()) ...   // poll every source
//         bell->ring_at(deadline);                     // and the clock
//         if (!co_await bell->wait()) throw_cancelled();
//     }
//
// A ring is remembered until the next wait, so nothing that arrives between
// the polls and the wait is missed; several rings before a wait make one.
// Waiting costs one wake-up, whatever the number of sources, where a
// parallel group of receives costs a coroutine per source and a
// cancellation of each loser.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace bacnet::runtime {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
public:
    /// `executor` runs the timer of `ring_at`.
    explicit Doorbell(const Executor& executor) : signal_(executor), timer_(base_executor(executor)) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    /// From any thread.
    void ring() noexcept { signal_.notify(); }

    /// Rings at `deadline` unless the bell is armed for that time already.
    /// Only the waiting coroutine arms it.
    void ring_at(std::chrono::steady_clock::time_point deadline) {
        if (armed_ && *armed_ == deadline) return;
        armed_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed or gone
            if (auto bell = self.lock()) bell->ring();
        });
    }

    /// The time `ring_at` armed the bell for, until a wait finds it passed.
    std::optional<std::chrono::steady_clock::time_point> armed() const noexcept { return armed_; }

    /// Waits for a ring; true once rung, false when the waiting coroutine
    /// was cancelled first.
    boost::asio::awaitable<bool> wait() {
        const bool rung = co_await signal_.wait();
        if (armed_ && std::chrono::steady_clock::now() >= *armed_) armed_.reset();
        co_return rung;
    }

private:
    detail::WaitSignal signal_;
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_;
};

}  // namespace bacnet::runtime
