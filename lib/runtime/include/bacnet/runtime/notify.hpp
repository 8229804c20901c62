// A notification that wakes every coroutine waiting for it at once.
//
//     auto ticket = notify.prepare();   // register for the next notification
//     if (!done()) co_await ticket.wait();
//
// A ticket counts every notification made after `prepare`, whether it came
// before or during `wait`, so a notification between the check and the wait
// is not lost. Notifications are not stored for later tickets: one made
// before `prepare` wakes nobody who prepares afterwards.
//
// Cancellation: a waiting `wait` ends with operation_aborted; a notification
// that arrives in the same instant wins, and the wait then returns normally.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace bacnet::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
public:
    /// One registration for the next notification.
    class Ticket {
    public:
        /// Returns once a notification has been made since `prepare`, at once
        /// when one already was. Throws operation_aborted when cancelled
        /// first. The ticket may be waited on again; it stays notified.
        boost::asio::awaitable<void> wait() const;

        /// True once a notification has been made since `prepare`.
        bool notified() const;

    private:
        friend class Notify;
        Ticket(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation) noexcept
            : state_(std::move(state)), generation_(generation) {}

        std::shared_ptr<detail::NotifyState> state_;
        std::uint64_t generation_;
    };

    Notify();
    /// Wakes the coroutines still waiting, as `notify_waiters` does.
    ~Notify() noexcept;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Ticket prepare() const;

    /// Wakes every current waiter and notifies every ticket prepared so far.
    /// Callable from any thread.
    void notify_waiters() const noexcept;

    /// Coroutines suspended in `wait` now (for diagnostics and tests).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace bacnet::runtime
