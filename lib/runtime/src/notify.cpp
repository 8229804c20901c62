/*
 * Lets coroutines wait for the next notification without missing one that comes just before they
 * start to wait. A ticket is prepared first and waited on later: the wait returns at once if the
 * shared generation has moved on since, and otherwise queues a waiter under the same mutex.
 * Notifying raises the generation, empties the waiter list and wakes what was in it. Tickets share
 * ownership of the state, so they stay usable after the Notify is gone.
 */
#include "bacnet/runtime/notify.hpp"

#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace bacnet::runtime {

namespace detail {

// The generation counts notifications; a ticket remembers the count it was
// prepared at and is notified once the count has moved on.
struct NotifyState {
    struct Waiter {
        explicit Waiter(const Executor& executor) : signal(executor) {}
        WaitSignal signal;
    };

    mutable std::mutex mutex;
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;

    void notify_all() noexcept {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex);
            ++generation;
            woken.swap(waiters);
        }
        // Done outside the lock, so that a woken coroutine can take the mutex at once.
        for (auto& w : woken) w->signal.notify();
    }
};

}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<detail::NotifyState::Waiter> w;
    {
        std::lock_guard lock(state->mutex);
        if (state->generation != generation) co_return;
        w = std::make_shared<detail::NotifyState::Waiter>(executor);
        state->waiters.push_back(w);
    }
    co_await w->signal.wait();
    {
        std::lock_guard lock(state->mutex);
        // The generation decides, not the result of the wait: a cancellation that races with a
        // notification counts as notified.
        if (state->generation != generation) co_return;
        auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
        if (it != state->waiters.end()) state->waiters.erase(it);
    }
    detail::throw_cancelled();
}

}  // namespace

boost::asio::awaitable<void> Notify::Ticket::wait() const { return wait_on(state_, generation_); }

bool Notify::Ticket::notified() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation != generation_;
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

// Destruction counts as a notification, so pending waits return instead of hanging.
Notify::~Notify() noexcept { state_->notify_all(); }

Notify::Ticket Notify::prepare() const {
    std::lock_guard lock(state_->mutex);
    return Ticket(state_, state_->generation);
}

void Notify::notify_waiters() const noexcept { state_->notify_all(); }

std::size_t Notify::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace bacnet::runtime
