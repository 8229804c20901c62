// A bounded multi-producer queue between coroutines, with separate sending
// and receiving ends.
//
//     auto [tx, rx] = make_channel<Frame>(64);
//     tx.try_send(frame);                 // datalink reader: drop on full
//     co_await tx.send(frame);            // network layer: wait for room
//     while (auto frame = co_await rx.receive()) ...
//
// Closing: `close()`, dropping the last Sender or dropping the last Receiver
// closes the channel. Sends then fail; receivers still drain what was queued
// and then get nothing. When the last Receiver goes, the queued items are
// destroyed at once, so anything they own (a reply sender, say) learns that
// the consumer went away.
//
// Cancellation: a waiting send or receive ends with
// boost::system::system_error(operation_aborted) when its coroutine is
// cancelled, like any Asio operation awaited with use_awaitable. A cancelled
// send has queued nothing; a cancelled receive has taken nothing. A value
// handed over in the same instant as the cancellation is not lost: the
// operation then completes normally and the coroutine sees the cancellation
// at its next wait.
//
// The core is a plain mutex-guarded deque rather than Asio's
// experimental::concurrent_channel: in Boost 1.81 closing that channel
// discards buffered messages and leaves waiting senders suspended, and both
// are behaviours this queue must not have. Each blocked coroutine waits on a
// detail::WaitSignal, itself a one-slot concurrent_channel, so cancellation
// comes from Asio's per-operation slots.
#pragma once

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet::runtime {

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
    struct Passkey {};

public:
    /// Use `create` or `make_channel`; a channel always lives in a shared_ptr.
    Channel(Passkey, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// A channel holding up to `capacity` items (0 counts as 1).
    static std::shared_ptr<Channel> create(std::size_t capacity) {
        return std::make_shared<Channel>(Passkey{}, capacity);
    }

    std::size_t capacity() const noexcept { return capacity_; }

    /// Items queued now.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    /// Coroutines suspended in send() / receive() now (for diagnostics).
    std::size_t waiting_senders() const {
        std::lock_guard lock(mutex_);
        return senders_.size();
    }
    std::size_t waiting_receivers() const {
        std::lock_guard lock(mutex_);
        return receivers_.size();
    }

    /// Rings `bell` whenever an item is queued or the channel closes, for a
    /// consumer that polls this channel with others (see Doorbell).
    void set_doorbell(std::shared_ptr<Doorbell> bell) {
        bool ring = false;
        {
            std::lock_guard lock(mutex_);
            doorbell_ = bell;
            ring = !items_.empty() || closed_;
        }
        if (ring && bell) bell->ring();
    }

    /// A consumer that may take an item within the sender's `try_send`,
    /// asked (without the lock) whenever nothing is queued and no receive
    /// waits, so that items keep their order; true when it took the item,
    /// else it is queued as usual. It answers false for a call that is not on
    /// its own thread.
    using DirectTaker = std::function<bool(T&)>;
    void set_direct_taker(DirectTaker taker) {
        std::lock_guard lock(mutex_);
        taker_ = taker ? std::make_shared<DirectTaker>(std::move(taker)) : nullptr;
    }

    /// Queues `value` when there is room; false (and `value` dropped) when the
    /// channel is full or closed.
    bool try_send(T value) {
        std::shared_ptr<DirectTaker> taker;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (taker_ && receivers_.empty() && items_.empty()) taker = taker_;
        }
        if (taker && (*taker)(value)) return true;
        std::shared_ptr<Waiter> woken;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (!receivers_.empty()) {
                woken = hand_to_receiver(std::move(value));
            } else if (items_.size() < capacity_) {
                items_.push_back(std::move(value));
                bell = doorbell_;
            } else {
                return false;
            }
        }
        if (woken) woken->signal.notify();
        if (bell) bell->ring();
        return true;
    }

    /// Queues `value`, waiting for room; false when the channel is or becomes
    /// closed first. Throws operation_aborted when cancelled (nothing queued).
    boost::asio::awaitable<bool> send(T value) {
        return send_on(this->shared_from_this(), std::move(value));
    }

    /// The next item, waiting for one; nothing once the channel is closed and
    /// drained. Throws operation_aborted when cancelled (nothing taken).
    boost::asio::awaitable<std::optional<T>> receive() { return receive_on(this->shared_from_this()); }

    /// The next item if one is queued.
    std::optional<T> try_receive() {
        std::shared_ptr<Waiter> woken;
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return std::nullopt;
            value = take_front(woken);
        }
        if (woken) woken->signal.notify();
        return value;
    }

    /// Closes the channel: waiting senders fail, waiting receivers get nothing,
    /// queued items stay for draining. Idempotent.
    void close() { close_impl(false); }

    /// Closes the channel and destroys what is queued.
    void close_and_clear() { close_impl(true); }

private:
    struct Waiter {
        explicit Waiter(const Executor& executor) : signal(executor) {}
        detail::WaitSignal signal;
        // A sender's value waiting for room, or the value handed to a receiver.
        std::optional<T> value;
        bool done = false;  // settled by the other side (handed over or closed)
        bool sent = false;  // a sender's value went into the queue
    };

    // Called with the mutex held and a receiver waiting (so nothing queued).
    std::shared_ptr<Waiter> hand_to_receiver(T value) {
        std::shared_ptr<Waiter> w = std::move(receivers_.front());
        receivers_.pop_front();
        w->value.emplace(std::move(value));
        w->done = true;
        return w;
    }

    // Called with the mutex held and an item queued; moves the first waiting
    // sender's value into the room just made.
    T take_front(std::shared_ptr<Waiter>& woken) {
        T value = std::move(items_.front());
        items_.pop_front();
        if (!senders_.empty()) {
            woken = std::move(senders_.front());
            senders_.pop_front();
            items_.push_back(std::move(*woken->value));
            woken->value.reset();
            woken->done = true;
            woken->sent = true;
        }
        return value;
    }

    void forget(std::deque<std::shared_ptr<Waiter>>& queue, const std::shared_ptr<Waiter>& w) {
        auto it = std::find(queue.begin(), queue.end(), w);
        if (it != queue.end()) queue.erase(it);
    }

    void close_impl(bool clear) {
        std::deque<std::shared_ptr<Waiter>> receivers;
        std::deque<std::shared_ptr<Waiter>> senders;
        std::deque<T> dropped;
        std::shared_ptr<Doorbell> bell;
        std::shared_ptr<DirectTaker> taker;
        {
            std::lock_guard lock(mutex_);
            if (clear) dropped.swap(items_);
            if (closed_) return;
            closed_ = true;
            taker.swap(taker_);
            bell = doorbell_;
            receivers.swap(receivers_);
            senders.swap(senders_);
            for (auto& w : receivers) w->done = true;
            for (auto& w : senders) w->done = true;
        }
        // Refused values are destroyed outside the lock: their destructors may
        // close other channels, or this one.
        for (auto& w : senders) {
            w->value.reset();
            w->signal.notify();
        }
        for (auto& w : receivers) w->signal.notify();
        if (bell) bell->ring();
    }

    static boost::asio::awaitable<bool> send_on(std::shared_ptr<Channel> self, T value) {
        const Executor executor = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Waiter> w;
        {
            std::shared_ptr<Waiter> woken;
            std::shared_ptr<Doorbell> bell;
            {
                std::lock_guard lock(self->mutex_);
                if (self->closed_) co_return false;
                if (!self->receivers_.empty()) {
                    woken = self->hand_to_receiver(std::move(value));
                } else if (self->items_.size() < self->capacity_) {
                    self->items_.push_back(std::move(value));
                    bell = self->doorbell_;
                } else {
                    w = std::make_shared<Waiter>(executor);
                    w->value.emplace(std::move(value));
                    self->senders_.push_back(w);
                }
            }
            if (woken) {
                woken->signal.notify();
                co_return true;
            }
            if (bell || !w) {
                if (bell) bell->ring();
                co_return true;
            }
        }
        co_await w->signal.wait();
        std::optional<T> unsent;
        {
            std::lock_guard lock(self->mutex_);
            if (w->done) co_return w->sent;
            self->forget(self->senders_, w);
            unsent = std::move(w->value);
        }
        detail::throw_cancelled();
    }

    static boost::asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<Channel> self) {
        const Executor executor = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Waiter> w;
        {
            std::shared_ptr<Waiter> woken;
            std::optional<T> value;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->items_.empty()) {
                    value = self->take_front(woken);
                } else if (self->closed_) {
                    co_return std::nullopt;
                } else {
                    w = std::make_shared<Waiter>(executor);
                    self->receivers_.push_back(w);
                }
            }
            if (value) {
                if (woken) woken->signal.notify();
                co_return value;
            }
        }
        co_await w->signal.wait();
        {
            std::lock_guard lock(self->mutex_);
            if (w->done) co_return std::move(w->value);
            self->forget(self->receivers_, w);
        }
        detail::throw_cancelled();
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    // Receivers wait only while nothing is queued, senders only while full.
    std::deque<std::shared_ptr<Waiter>> receivers_;
    std::deque<std::shared_ptr<Waiter>> senders_;
    std::shared_ptr<Doorbell> doorbell_;
    std::shared_ptr<DirectTaker> taker_;
    bool closed_ = false;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

// Shared by all copies of one end; the last copy going away closes the channel.
template <class T>
struct ChannelEnd {
    ChannelEnd(std::shared_ptr<Channel<T>> c, bool receiving) : channel(std::move(c)), receiving(receiving) {}
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() {
        if (receiving) {
            channel->close_and_clear();
        } else {
            channel->close();
        }
    }
    std::shared_ptr<Channel<T>> channel;
    bool receiving;
};

}  // namespace detail

/// The sending end. Copies share it; when the last copy is gone the channel
/// closes, and the receiver drains what was queued and then gets nothing.
template <class T>
class Sender {
public:
    Sender() = default;

    bool try_send(T value) const { return end_->channel->try_send(std::move(value)); }
    boost::asio::awaitable<bool> send(T value) const { return end_->channel->send(std::move(value)); }
    void close() const { end_->channel->close(); }
    /// True once the channel is closed: every receiver is gone, or closed it.
    bool is_closed() const { return end_->channel->is_closed(); }
    /// Drops this copy of the end.
    void reset() noexcept { end_.reset(); }
    explicit operator bool() const noexcept { return end_ != nullptr; }
    const std::shared_ptr<Channel<T>>& channel() const noexcept { return end_->channel; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelEnd<T>> end) : end_(std::move(end)) {}

    std::shared_ptr<detail::ChannelEnd<T>> end_;
};

/// The receiving end. Copies share it; when the last copy is gone the channel
/// closes, the queue is emptied and senders get false.
template <class T>
class Receiver {
public:
    Receiver() = default;

    boost::asio::awaitable<std::optional<T>> receive() const { return end_->channel->receive(); }
    std::optional<T> try_receive() const { return end_->channel->try_receive(); }
    /// See Channel::set_doorbell.
    void set_doorbell(std::shared_ptr<Doorbell> bell) const { end_->channel->set_doorbell(std::move(bell)); }
    void close() const { end_->channel->close(); }
    bool is_closed() const { return end_->channel->is_closed(); }
    void reset() noexcept { end_.reset(); }
    explicit operator bool() const noexcept { return end_ != nullptr; }
    const std::shared_ptr<Channel<T>>& channel() const noexcept { return end_->channel; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelEnd<T>> end) : end_(std::move(end)) {}

    std::shared_ptr<detail::ChannelEnd<T>> end_;
};

/// A new channel holding up to `capacity` items (0 counts as 1) and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto channel = Channel<T>::create(capacity);
    return {Sender<T>(std::make_shared<detail::ChannelEnd<T>>(channel, false)),
            Receiver<T>(std::make_shared<detail::ChannelEnd<T>>(channel, true))};
}

}  // namespace bacnet::runtime
