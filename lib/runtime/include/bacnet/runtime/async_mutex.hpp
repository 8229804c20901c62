// Locks for coroutines: waiting for them suspends the coroutine, not the
// thread. Hold them across synchronous work only, never across a network wait.
//
// A cancelled lock() throws
// boost::system::system_error(operation_aborted) and holds nothing. Guards
// release on destruction, on every path. A lock must outlive its guards.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace bacnet::runtime {

/// A mutual-exclusion lock granted in the order it was asked for.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        /// Releases early; the guard then holds nothing.
        void unlock() noexcept;
        bool owns_lock() const noexcept { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    /// Wake-ups of waiters are scheduled on each waiter's own executor; the
    /// executor given here is only a fallback (the pool's by default).
    AsyncMutex();
    explicit AsyncMutex(const Executor& executor);
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void release() noexcept;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bacnet::runtime
