// A single reply from one coroutine to another.
//
//     auto [reply_tx, reply_rx] = make_oneshot<Frame>();
//     queue.try_send(Request{frame, std::move(reply_tx)});
//     std::optional<Frame> reply = co_await reply_rx.receive();
//
// Dropping the sender without sending is also an answer: the receiver gets
// nothing. Dropping the receiver destroys a value sent and not taken, and
// the sender learns that nobody listens.
//
// One small shared record holds the value: a reply is made, sent and taken
// on every confirmed request, so it costs one allocation, and a wait-signal
// only when the receiver must really wait.
#pragma once

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bacnet::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    // Sent, or the sender went without sending.
    bool settled = false;
    bool receiver_gone = false;
    std::shared_ptr<Doorbell> bell;
    // The receive that waits now.
    std::shared_ptr<WaitSignal> waiter;

    // With the lock held: whom to wake once it is released.
    void settle(std::shared_ptr<WaitSignal>& woken, std::shared_ptr<Doorbell>& rung) {
        settled = true;
        woken = std::move(waiter);
        rung = bell;
    }
};

template <class T>
void wake(const std::shared_ptr<WaitSignal>& woken, const std::shared_ptr<Doorbell>& rung) {
    if (woken) woken->notify();
    if (rung) rung->ring();
}

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { drop(); }

    /// Delivers `value`; false when the receiver is gone or a value was sent
    /// already. The sender is spent either way.
    bool send(T value) {
        const auto state = std::exchange(state_, nullptr);
        if (!state) return false;
        std::shared_ptr<detail::WaitSignal> woken;
        std::shared_ptr<Doorbell> rung;
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone) return false;  // `value` goes with this frame
            state->value.emplace(std::move(value));
            state->settle(woken, rung);
        }
        detail::wake<T>(woken, rung);
        return true;
    }

    /// True when sending can no longer deliver anything.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    // Gone unanswered: the receiver gets nothing.
    void drop() noexcept {
        const auto state = std::exchange(state_, nullptr);
        if (!state) return;
        std::shared_ptr<detail::WaitSignal> woken;
        std::shared_ptr<Doorbell> rung;
        {
            std::lock_guard lock(state->mutex);
            state->settle(woken, rung);
        }
        detail::wake<T>(woken, rung);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { drop(); }

    /// The value, once sent; nothing when the sender was dropped unanswered.
    /// Throws operation_aborted when cancelled; the value, if it comes later,
    /// can still be received.
    boost::asio::awaitable<std::optional<T>> receive() const { return receive_on(state_); }

    /// The value if it has arrived.
    std::optional<T> try_receive() const {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

    /// True once the sender has sent or was dropped.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->settled;
    }

    /// Rings `bell` when the value arrives or the sender goes.
    void set_doorbell(std::shared_ptr<Doorbell> bell) const {
        bool ring = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->bell = bell;
            ring = state_->settled;
        }
        if (ring && bell) bell->ring();
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::OneshotState<T>> state) {
        std::shared_ptr<detail::WaitSignal> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (state->settled) co_return std::exchange(state->value, std::nullopt);
        }
        const Executor executor = co_await boost::asio::this_coro::executor;
        waiter = std::make_shared<detail::WaitSignal>(executor);
        {
            std::lock_guard lock(state->mutex);
            if (state->settled) co_return std::exchange(state->value, std::nullopt);
            state->waiter = waiter;
        }
        const bool woken = co_await waiter->wait();
        std::lock_guard lock(state->mutex);
        if (state->waiter == waiter) state->waiter.reset();
        if (state->settled) co_return std::exchange(state->value, std::nullopt);
        if (!woken) detail::throw_cancelled();
        co_return std::nullopt;
    }

    // Gone: a value sent and not taken is destroyed now, outside the lock.
    void drop() noexcept {
        const auto state = std::exchange(state_, nullptr);
        if (!state) return;
        std::optional<T> unread;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
            unread.swap(state->value);
            state->bell.reset();
        }
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace bacnet::runtime
