// A channel that delivers every value to every receiver, each receiver
// holding up to `capacity` values it has not taken yet.
//
//     auto tx = make_broadcast<DeviceEvent>(64);
//     BroadcastReceiver<DeviceEvent> rx = tx.subscribe();
//     tx.send(event);                       // never waits; 0 with no receiver
//     bool every = tx.try_send(event);      // queued for every receiver, or none
//     auto got = co_await rx.receive();     // value, Lagged{n} or Closed
//
// Each receiver sees the values sent after it subscribed, in order. `send`
// queues a value for every receiver with room; a receiver that holds
// `capacity` values loses it, and its receive reports how many it lost
// (`Lagged{count}`) at the place of the loss, before the next value.
// `try_send` queues a value only when every receiver has room, else for
// none: a sender that must know the value reached every receiver (to
// acknowledge it) leaves it to be sent again. A send with no receiver stores
// nothing and is not an error (`try_send` succeeds).
//
// A receiver that had no room for a value is full until it has taken half
// of what it may hold. The observer given to `make_broadcast` hears when it
// becomes full, and when it has room again, how many values it lost and how
// many `try_send` calls it held back meanwhile (so a burst makes two reports,
// not one a value). It is called outside the channel's lock, on the thread
// of the send or of the receive.
//
// Closing: when the last copy of the sender goes away, receivers drain what
// they hold and then get `Closed`.
//
// Cancellation: a waiting receive ends with
// boost::system::system_error(operation_aborted) when its coroutine is
// cancelled. It has taken nothing: the next receive returns the same value.
// A taker that may still fail to hand a value on takes it with
// `receive_held` and gives it back with `release(value)`.
//
// Values are stored once, shared by the receivers' queues, and copied out to
// each receiver outside the lock. A send costs one push per receiver, a
// receive the same whatever the number of receivers or of values held.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet::runtime {

/// A receiver had no room for the `count` values sent at this place.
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

/// What the channel tells its observer of one receiver's want of room.
struct Overflow {
    enum class Phase : std::uint8_t {
        /// A value found no room with it.
        Full,
        /// It has taken half of what it may hold since; the counts are those
        /// of the time it was full.
        Drained,
    };
    Phase phase = Phase::Full;
    /// The receiver's number, from 1 in the order of subscription.
    std::uint64_t receiver = 0;
    std::size_t capacity = 0;
    /// Values `send` could not queue for it.
    std::uint64_t lost = 0;
    /// `try_send` calls it held back.
    std::uint64_t held_back = 0;
    friend bool operator==(const Overflow&, const Overflow&) = default;
};

/// Called from any thread that sends or receives; it must not use the
/// channel.
using OverflowObserver = std::function<void(const Overflow&)>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity, OverflowObserver observer = {});

namespace detail {

template <class T>
class BroadcastChannel {
    static_assert(std::is_copy_constructible_v<T>, "broadcast values are copied to each receiver");

    struct Waiter {
        explicit Waiter(const Executor& executor) : signal(executor) {}
        WaitSignal signal;
    };
    using Waiters = std::vector<std::shared_ptr<Waiter>>;
    using Reports = std::vector<Overflow>;

public:
    // One subscription's queue, guarded by the channel's mutex.
    class Queue {
    public:
        std::uint64_t number() const noexcept { return number_; }

    private:
        friend class BroadcastChannel;
        struct Entry {
            std::shared_ptr<const T> value;
            std::uint64_t lost_before = 0;  // lost just before this value
        };
        std::uint64_t number_ = 0;
        std::deque<Entry> entries_;
        std::uint64_t lost_after_ = 0;  // lost after the last value queued
        Waiters waiters_;
        // A value taken by `receive_held` is out: nothing more is taken.
        bool held_ = false;
        // Since the last Full report.
        bool full_ = false;
        std::uint64_t lost_ = 0;
        std::uint64_t held_back_ = 0;
    };

    BroadcastChannel(std::size_t capacity, OverflowObserver observer)
        : capacity_(std::max<std::size_t>(capacity, 1)), observer_(std::move(observer)) {}
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return queues_.size();
    }

    /// Coroutines suspended in receive() now (for diagnostics).
    std::size_t waiting_receivers() const {
        std::lock_guard lock(mutex_);
        std::size_t waiting = 0;
        for (const Queue* q : queues_) waiting += q->waiters_.size();
        return waiting;
    }

    /// Values held now, over all receivers.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        std::size_t held = 0;
        for (const Queue* q : queues_) held += q->entries_.size();
        return held;
    }

    std::size_t send(T value) {
        Waiters woken;
        Reports reports;
        std::size_t queued = 0;
        {
            std::lock_guard lock(mutex_);
            if (queues_.empty()) return 0;
            auto shared = std::make_shared<const T>(std::move(value));
            for (Queue* q : queues_) {
                if (has_room(*q)) {
                    push(*q, shared, woken);
                    ++queued;
                } else {
                    ++q->lost_after_;
                    ++q->lost_;
                    became_full(*q, reports);
                }
            }
        }
        wake(woken);
        report(reports);
        return queued;
    }

    bool try_send(T value) {
        Waiters woken;
        Reports reports;
        bool room = true;
        {
            std::lock_guard lock(mutex_);
            for (Queue* q : queues_) {
                if (has_room(*q)) continue;
                room = false;
                ++q->held_back_;
                became_full(*q, reports);
            }
            if (room && !queues_.empty()) {
                auto shared = std::make_shared<const T>(std::move(value));
                for (Queue* q : queues_) push(*q, shared, woken);
            }
        }
        wake(woken);
        report(reports);
        return room;
    }

    /// Registers `queue`, which must stay put until `unsubscribe`.
    void subscribe(Queue& queue) {
        std::lock_guard lock(mutex_);
        queue.number_ = ++subscribed_;
        queues_.push_back(&queue);
    }

    void unsubscribe(Queue& queue) {
        Reports reports;
        std::deque<typename Queue::Entry> released;
        {
            std::lock_guard lock(mutex_);
            std::erase(queues_, &queue);
            if (queue.full_) reports.push_back(drained(queue));
            // The values go after the lock: their destructors may use other
            // channels.
            released.swap(queue.entries_);
        }
        report(reports);
    }

    void close() {
        Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            for (Queue* q : queues_) take_waiters(*q, woken);
        }
        wake(woken);
    }

    /// The next result for `queue` if one is ready: nothing when the
    /// receiver has taken every value and a sender remains.
    std::optional<BroadcastResult<T>> try_receive(Queue& queue) {
        std::shared_ptr<const T> value;
        Reports reports;
        std::optional<BroadcastResult<T>> settled;
        {
            std::lock_guard lock(mutex_);
            settled = take(queue, value, reports);
        }
        report(reports);
        if (settled || !value) return settled;
        return BroadcastResult<T>(std::in_place_index<0>, *value);
    }

    /// Ends the hold of a value taken by `receive_held`; `value`, when
    /// given, goes back to the front of the queue.
    void release(Queue& queue, std::optional<T> value) {
        Waiters woken;
        {
            std::lock_guard lock(mutex_);
            if (value) queue.entries_.push_front({std::make_shared<const T>(std::move(*value)), 0});
            queue.held_ = false;
            take_waiters(queue, woken);
        }
        wake(woken);
    }

    /// `holder` keeps the subscription of `queue` alive while the receive
    /// is in progress.
    static boost::asio::awaitable<BroadcastResult<T>> receive_on(std::shared_ptr<BroadcastChannel> self, Queue& queue,
                                                                 [[maybe_unused]] std::shared_ptr<const void> holder,
                                                                 bool hold) {
        const Executor executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Waiter> w;
            {
                std::shared_ptr<const T> value;
                Reports reports;
                std::optional<BroadcastResult<T>> settled;
                {
                    std::lock_guard lock(self->mutex_);
                    settled = self->take(queue, value, reports);
                    if (value && hold) queue.held_ = true;
                    if (!settled && !value) {
                        w = std::make_shared<Waiter>(executor);
                        queue.waiters_.push_back(w);
                    }
                }
                self->report(reports);
                if (settled) co_return std::move(*settled);
                if (value) co_return BroadcastResult<T>(std::in_place_index<0>, *value);
            }
            const bool notified = co_await w->signal.wait();
            if (!notified) {
                // Nothing was taken: a value leaves the queue only when it
                // is returned, so the next receive sees it.
                {
                    std::lock_guard lock(self->mutex_);
                    std::erase(queue.waiters_, w);
                }
                throw_cancelled();
            }
        }
    }

private:
    // With the mutex held, as every function below.
    bool has_room(const Queue& q) const noexcept { return q.entries_.size() < capacity_; }

    void push(Queue& q, const std::shared_ptr<const T>& value, Waiters& woken) {
        q.entries_.push_back({value, std::exchange(q.lost_after_, 0)});
        take_waiters(q, woken);
    }

    static void take_waiters(Queue& q, Waiters& woken) {
        if (q.waiters_.empty()) return;
        if (woken.empty()) {
            woken.swap(q.waiters_);
            return;
        }
        woken.insert(woken.end(), q.waiters_.begin(), q.waiters_.end());
        q.waiters_.clear();
    }

    void became_full(Queue& q, Reports& reports) {
        if (q.full_) return;
        q.full_ = true;
        if (observer_) reports.push_back({Overflow::Phase::Full, q.number_, capacity_, q.lost_, q.held_back_});
    }

    Overflow drained(Queue& q) {
        Overflow report{Overflow::Phase::Drained, q.number_, capacity_, q.lost_, q.held_back_};
        q.full_ = false;
        q.lost_ = 0;
        q.held_back_ = 0;
        return report;
    }

    // A lag or the closed end comes back at once; a value comes back in
    // `value`, to be copied after the lock is released.
    std::optional<BroadcastResult<T>> take(Queue& q, std::shared_ptr<const T>& value, Reports& reports) {
        if (q.held_) return std::nullopt;
        if (!q.entries_.empty()) {
            auto& front = q.entries_.front();
            if (front.lost_before > 0) {
                return BroadcastResult<T>(std::in_place_index<1>, Lagged{std::exchange(front.lost_before, 0)});
            }
            value = std::move(front.value);
            q.entries_.pop_front();
            if (q.full_ && q.entries_.size() <= capacity_ / 2) {
                Overflow report = drained(q);
                if (observer_) reports.push_back(report);
            }
            return std::nullopt;
        }
        if (q.lost_after_ > 0) return BroadcastResult<T>(std::in_place_index<1>, Lagged{std::exchange(q.lost_after_, 0)});
        if (closed_) return BroadcastResult<T>(std::in_place_index<2>, Closed{});
        return std::nullopt;
    }

    // Without the mutex.
    static void wake(Waiters& woken) {
        for (auto& w : woken) w->signal.notify();
    }

    void report(const Reports& reports) const {
        for (const Overflow& r : reports) observer_(r);
    }

    const std::size_t capacity_;
    const OverflowObserver observer_;
    mutable std::mutex mutex_;
    std::vector<Queue*> queues_;
    std::uint64_t subscribed_ = 0;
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
        channel->subscribe(queue);
    }
    BroadcastSubscription(const BroadcastSubscription&) = delete;
    BroadcastSubscription& operator=(const BroadcastSubscription&) = delete;
    ~BroadcastSubscription() { channel->unsubscribe(queue); }
    std::shared_ptr<BroadcastChannel<T>> channel;
    typename BroadcastChannel<T>::Queue queue;
};

}  // namespace detail

/// The sending end. Copies share the channel; when the last copy is gone the
/// channel closes.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;

    /// Queues `value` for every current receiver with room, never waiting.
    /// Returns the number of receivers that have it; the others lost it.
    std::size_t send(T value) const { return end_->channel->send(std::move(value)); }

    /// Queues `value` for every current receiver when each has room, and
    /// returns true (also with no receiver); otherwise queues it for none
    /// and returns false.
    bool try_send(T value) const { return end_->channel->try_send(std::move(value)); }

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
    friend BroadcastSender<U> make_broadcast(std::size_t capacity, OverflowObserver observer);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastSenderEnd<T>> end) : end_(std::move(end)) {}

    std::shared_ptr<detail::BroadcastSenderEnd<T>> end_;
};

/// One subscription. It can be moved, not copied: its queue is its own.
/// Several coroutines may receive on it at once: they share the queue,
/// taken from only under the channel's lock, so each value goes to one of
/// them. Dropping it releases what it held.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;

    /// The next value, waiting for one; `Lagged` when values were lost, and
    /// `Closed` once every sender is gone and everything was seen. Throws
    /// operation_aborted when cancelled (nothing taken).
    boost::asio::awaitable<BroadcastResult<T>> receive() const {
        return detail::BroadcastChannel<T>::receive_on(sub_->channel, sub_->queue, sub_, false);
    }

    /// As `receive`, and a value it gives is held: no receive of this
    /// receiver gives anything more until `release` is called, with the
    /// value when it could not be handed on, which then comes next.
    boost::asio::awaitable<BroadcastResult<T>> receive_held() const {
        return detail::BroadcastChannel<T>::receive_on(sub_->channel, sub_->queue, sub_, true);
    }
    void release(std::optional<T> unused = std::nullopt) const {
        sub_->channel->release(sub_->queue, std::move(unused));
    }

    /// The next result if one is ready now; nothing while the receiver has
    /// seen every value and a sender remains.
    std::optional<BroadcastResult<T>> try_receive() const { return sub_->channel->try_receive(sub_->queue); }

    /// Its number in the channel, from 1 in the order of subscription.
    std::uint64_t number() const noexcept { return sub_->queue.number(); }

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

/// A new broadcast channel whose receivers each hold up to `capacity` values
/// (0 counts as 1), and its sender; `observer`, when given, hears of
/// receivers without room. It has no receiver until `subscribe` is called.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity, OverflowObserver observer) {
    auto channel = std::make_shared<detail::BroadcastChannel<T>>(capacity, std::move(observer));
    return BroadcastSender<T>(std::make_shared<detail::BroadcastSenderEnd<T>>(std::move(channel)));
}

}  // namespace bacnet::runtime
