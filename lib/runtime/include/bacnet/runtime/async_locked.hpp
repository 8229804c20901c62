// A value behind an asynchronous mutex: the only way to reach it is through
// a guard, so it cannot be touched unlocked by mistake.
//
//     AsyncLocked<Table> table;
//     auto locked = co_await table.lock();
//     locked->insert(...);
#pragma once

#include "bacnet/runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace bacnet::runtime {

template <class T>
class AsyncLocked {
public:
    class Guard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        /// Releases early; the guard must not be used afterwards.
        void unlock() noexcept { guard_.unlock(); }

    private:
        friend class AsyncLocked;
        Guard(AsyncMutex::Guard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}

        AsyncMutex::Guard guard_;
        T* value_;
    };

    template <class... Args>
    explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncLocked(const AsyncLocked&) = delete;
    AsyncLocked& operator=(const AsyncLocked&) = delete;

    boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

    /// The guard when the lock is free at once.
    std::optional<Guard> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Guard(std::move(*guard), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace bacnet::runtime
