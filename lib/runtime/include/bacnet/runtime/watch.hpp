// A channel that holds only the latest value: the sender replaces it, the
// receivers read it and wait for it to change.
//
//     auto [progress_tx, progress_rx] = make_watch<Progress>(Progress::waiting());
//     progress_tx.send(Progress::at(3));              // replaces, wakes waiters
//     while (co_await progress_rx.changed()) use(progress_rx.get_and_mark_seen());
//
// Each receiver remembers the version it last saw; values sent in between
// are not queued, a waiter sees only the newest. When the sender goes away
// the channel is closed: the last value stays readable and `changed` reports
// false once that value has been seen.
//
// Thread-safe: the sender and the receivers may be used from different
// threads. One receiver object serves one coroutine at a time; copies are
// independent receivers.
//
// Cancellation: a waiting `changed` ends with operation_aborted and marks
// nothing seen, so the next call still reports the value it missed.
#pragma once

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace bacnet::runtime {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 1;
    bool closed = false;
    Notify changed;
    std::shared_ptr<Doorbell> doorbell;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

/// The one sending end. Dropping it closes the channel and wakes the waiters.
/// A moved-from sender may only be assigned to or destroyed.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    /// Replaces the value and wakes every waiting receiver. The value is
    /// stored even when no receiver remains; the answer is then false.
    bool send(T value) const {
        bool received = false;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            received = state_->receivers > 0;
            bell = state_->doorbell;
        }
        state_->changed.notify_waiters();
        if (bell) bell->ring();
        return received;
    }

    /// A copy of the current value.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    /// True when no receiver remains.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers == 0;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) noexcept : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_) return;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            bell = state_->doorbell;
        }
        state_->changed.notify_waiters();
        if (bell) bell->ring();
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

/// A receiving end. A copy is another receiver that starts with the same
/// value marked seen. A moved-from receiver may only be assigned to or
/// destroyed.
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { detach(); }

    /// A copy of the current value; marks nothing seen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    /// A copy of the current value, which is then marked seen.
    T get_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    /// True when a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    /// True once the sender is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    /// Rings `bell` on every new value and when the sender goes (one bell per
    /// watch: the last one set).
    void set_doorbell(std::shared_ptr<Doorbell> bell) const {
        std::lock_guard lock(state_->mutex);
        state_->doorbell = std::move(bell);
    }

    /// Waits until a value newer than the last one seen is there (returns at
    /// once when one already is), marks it seen and answers true. Answers
    /// false when the sender is gone and the newest value was seen. Throws
    /// operation_aborted when cancelled, marking nothing seen. Read the value
    /// with `get_and_mark_seen`: `get` may return a newer one than was marked,
    /// which the next call then reports again.
    boost::asio::awaitable<bool> changed() {
        const std::shared_ptr<detail::WatchState<T>> state = state_;
        for (;;) {
            const Notify::Ticket ticket = state->changed.prepare();
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return true;
                }
                if (state->closed) co_return false;
            }
            co_await ticket.wait();
        }
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) noexcept : state_(std::move(state)) {}

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void detach() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

/// A new channel holding `initial`, which its receiver counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace bacnet::runtime
