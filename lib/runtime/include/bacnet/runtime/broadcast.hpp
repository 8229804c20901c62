// A bounded channel that delivers every value to every receiver.
//
//     auto tx = make_broadcast<DeviceEvent>(64);
//     BroadcastReceiver<DeviceEvent> rx = tx.subscribe();
//     tx.send(event);                       // never waits; 0 with no receiver
//     auto got = co_await rx.receive();     // value, Lagged{n} or Closed
//
// Each receiver sees every value sent after it subscribed, in order. The
// channel keeps the last `capacity` values; a receiver that falls further
// behind loses the oldest ones, and its next receive reports how many
// (`Lagged{count}`) and moves it to the oldest value still kept. A send with
// no receiver stores nothing and is not an error.
//
// Closing: when the last copy of the sender goes away, receivers drain what
// they have not yet seen and then get `Closed`.
//
// Cancellation: a waiting receive ends with
// boost::system::system_error(operation_aborted) when its coroutine is
// cancelled. Values stay in the channel until every receiver has passed them,
// so a cancelled receive has taken nothing and the next one returns the same
// value.
//
// Values are stored once and copied out to each receiver outside the lock.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet::runtime {

/// A receiver fell behind and lost the `count` oldest values it had not seen.
struct Lagged {
    std::uint64_t count = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

/// Every sender is gone and the receiver has seen every value.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

/// What one receive gives.
template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity);

namespace detail {

template <class T>
class BroadcastChannel {
    static_assert(std::is_copy_constructible_v<T>, "broadcast values are copied to each receiver");

public:
    // One subscription's read position: the sequence number of the next value
    // it will receive. Guarded by the channel's mutex.
    struct Cursor {
        std::uint64_t next = 0;
    };

    explicit BroadcastChannel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return cursors_.size();
    }

    /// Coroutines suspended in receive() now (for diagnostics).
    std::size_t waiting_receivers() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    /// Values kept now.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

    std::size_t send(T value) {
        std::shared_ptr<const T> dropped;
        std::vector<std::shared_ptr<Waiter>> woken;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            receivers = cursors_.size();
            if (receivers == 0) return 0;
            if (slots_.size() == capacity_) {
                dropped = std::move(slots_.front());
                slots_.pop_front();
            }
            slots_.push_back(std::make_shared<const T>(std::move(value)));
            ++end_;
            woken.swap(waiters_);
        }
        for (auto& w : woken) w->signal.notify();
        return receivers;
    }

    /// Registers `cursor`, which must stay put until `unsubscribe`.
    void subscribe(Cursor& cursor) {
        std::lock_guard lock(mutex_);
        cursor.next = end_;
        cursors_.push_back(&cursor);
    }

    void unsubscribe(const Cursor& cursor) {
        std::vector<std::shared_ptr<const T>> released;
        std::lock_guard lock(mutex_);
        std::erase(cursors_, &cursor);
        release_passed(released);
        // `released` goes after the lock: the values' destructors may use
        // other channels.
    }

    void close() {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            woken.swap(waiters_);
        }
        for (auto& w : woken) w->signal.notify();
    }

    /// The next result for `cursor` if one is ready: nothing when the
    /// receiver has seen every value and a sender remains.
    std::optional<BroadcastResult<T>> try_receive(Cursor& cursor) {
        std::shared_ptr<const T> value;
        std::vector<std::shared_ptr<const T>> released;
        {
            std::lock_guard lock(mutex_);
            if (auto settled = take(cursor, value, released)) return settled;
            if (!value) return std::nullopt;
        }
        return BroadcastResult<T>(std::in_place_index<0>, *value);
    }

    /// `holder` keeps the subscription of `cursor` alive while the receive
    /// is in progress.
    static boost::asio::awaitable<BroadcastResult<T>> receive_on(std::shared_ptr<BroadcastChannel> self,
                                                                 Cursor& cursor,
                                                                 [[maybe_unused]] std::shared_ptr<const void> holder) {
        const Executor executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Waiter> w;
            {
                std::shared_ptr<const T> value;
                std::vector<std::shared_ptr<const T>> released;
                {
                    std::lock_guard lock(self->mutex_);
                    if (auto settled = self->take(cursor, value, released)) co_return std::move(*settled);
                    if (!value) {
                        w = std::make_shared<Waiter>(executor);
                        self->waiters_.push_back(w);
                    }
                }
                if (value) co_return BroadcastResult<T>(std::in_place_index<0>, *value);
            }
            const bool notified = co_await w->signal.wait();
            if (!notified) {
                // Nothing was taken: the cursor only moves when a value is
                // returned, so the next receive sees it.
                {
                    std::lock_guard lock(self->mutex_);
                    std::erase(self->waiters_, w);
                }
                throw_cancelled();
            }
        }
    }

private:
    struct Waiter {
        explicit Waiter(const Executor& executor) : signal(executor) {}
        WaitSignal signal;
    };

    // With the mutex held. A lag or the closed end comes back at once; a
    // value comes back in `value`, to be copied after the lock is released.
    std::optional<BroadcastResult<T>> take(Cursor& cursor, std::shared_ptr<const T>& value,
                                           std::vector<std::shared_ptr<const T>>& released) {
        const std::uint64_t begin = end_ - slots_.size();
        if (cursor.next < begin) {
            const std::uint64_t lost = begin - cursor.next;
            cursor.next = begin;
            return BroadcastResult<T>(std::in_place_index<1>, Lagged{lost});
        }
        if (cursor.next < end_) {
            value = slots_[static_cast<std::size_t>(cursor.next - begin)];
            ++cursor.next;
            release_passed(released);
            return std::nullopt;
        }
        if (closed_) return BroadcastResult<T>(std::in_place_index<2>, Closed{});
        return std::nullopt;
    }

    // With the mutex held: drops the values every receiver has passed.
    void release_passed(std::vector<std::shared_ptr<const T>>& released) {
        std::uint64_t oldest_needed = end_;
        for (const Cursor* c : cursors_) oldest_needed = std::min(oldest_needed, c->next);
        std::uint64_t begin = end_ - slots_.size();
        while (begin < oldest_needed) {
            released.push_back(std::move(slots_.front()));
            slots_.pop_front();
            ++begin;
        }
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // The last values sent, oldest first; the newest has sequence end_ - 1.
    std::deque<std::shared_ptr<const T>> slots_;
    std::uint64_t end_ = 0;
    std::vector<const Cursor*> cursors_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    bool closed_ = false;
};

// Shared by all copies of the sender; the last copy going away closes.
template <class T>
struct BroadcastSenderEnd {
    explicit BroadcastSenderEnd(std::shared_ptr<BroadcastChannel<T>> c) : channel(std::move(c)) {}
    BroadcastSenderEnd(const BroadcastSenderEnd&) = delete;
    BroadcastSenderEnd& operator=(const BroadcastSenderEnd&) = delete;
    ~BroadcastSenderEnd() { channel->close(); }
    std::shared_ptr<BroadcastChannel<T>> channel;
};

// One subscription; a receive in progress keeps it alive.
template <class T>
struct BroadcastSubscription {
    explicit BroadcastSubscription(std::shared_ptr<BroadcastChannel<T>> c)
        : channel(std::move(c)) {
        channel->subscribe(cursor);
    }
    BroadcastSubscription(const BroadcastSubscription&) = delete;
    BroadcastSubscription& operator=(const BroadcastSubscription&) = delete;
    ~BroadcastSubscription() { channel->unsubscribe(cursor); }
    std::shared_ptr<BroadcastChannel<T>> channel;
    typename BroadcastChannel<T>::Cursor cursor;
};

}  // namespace detail

/// The sending end. Copies share the channel; when the last copy is gone the
/// channel closes.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;

    /// Stores `value` for every current receiver, never waiting. Returns the
    /// number of receivers; 0 means the value was dropped.
    std::size_t send(T value) const { return end_->channel->send(std::move(value)); }

    /// A new receiver that sees every value sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const { return end_->channel->receiver_count(); }
    std::size_t capacity() const noexcept { return end_->channel->capacity(); }
    /// Drops this copy of the end.
    void reset() noexcept { end_.reset(); }
    explicit operator bool() const noexcept { return end_ != nullptr; }
    const std::shared_ptr<detail::BroadcastChannel<T>>& channel() const noexcept { return end_->channel; }

private:
    template <class U>
    friend BroadcastSender<U> make_broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastSenderEnd<T>> end) : end_(std::move(end)) {}

    std::shared_ptr<detail::BroadcastSenderEnd<T>> end_;
};

/// One subscription. It can be moved, not copied: its read position is its
/// own. Several coroutines may receive on it at once: they share the
/// position, which moves only under the channel's lock, so each value goes
/// to one of them. Dropping it releases the values only it still needed.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;

    /// The next value, waiting for one; `Lagged` when values were lost, and
    /// `Closed` once every sender is gone and everything was seen. Throws
    /// operation_aborted when cancelled (nothing taken).
    boost::asio::awaitable<BroadcastResult<T>> receive() const {
        return detail::BroadcastChannel<T>::receive_on(sub_->channel, sub_->cursor, sub_);
    }

    /// The next result if one is ready now; nothing while the receiver has
    /// seen every value and a sender remains.
    std::optional<BroadcastResult<T>> try_receive() const { return sub_->channel->try_receive(sub_->cursor); }

    /// Drops the subscription.
    void reset() noexcept { sub_.reset(); }
    explicit operator bool() const noexcept { return sub_ != nullptr; }

    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastSubscription<T>> sub) : sub_(std::move(sub)) {}

    std::shared_ptr<detail::BroadcastSubscription<T>> sub_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    return BroadcastReceiver<T>(std::make_shared<detail::BroadcastSubscription<T>>(end_->channel));
}

/// A new broadcast channel keeping up to `capacity` values (0 counts as 1),
/// and its sender. It has no receiver until `subscribe` is called.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    auto channel = std::make_shared<detail::BroadcastChannel<T>>(capacity);
    return BroadcastSender<T>(std::make_shared<detail::BroadcastSenderEnd<T>>(std::move(channel)));
}

}  // namespace bacnet::runtime
