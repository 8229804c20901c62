// Locks for coroutines: waiting for them suspends the coroutine, not the
// thread. Hold them across synchronous work only, never across a network wait.
//
// A cancelled lock() / read() / write() throws
// boost::system::system_error(operation_aborted) and holds nothing. Guards
// release on destruction, on every path. A lock must outlive its guards.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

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

/// A readers-writer lock: readers share it, a writer has it alone. A waiting
/// writer stops new readers from entering, so writers are not starved.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { unlock(); }

        void unlock() noexcept;
        bool owns_lock() const noexcept { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&&) noexcept = default;

        void unlock() noexcept {
            room_.unlock();
            turnstile_.unlock();
        }
        bool owns_lock() const noexcept { return room_.owns_lock(); }

    private:
        friend class AsyncRwLock;
        WriteGuard(AsyncMutex::Guard turnstile, AsyncMutex::Guard room) noexcept
            : turnstile_(std::move(turnstile)), room_(std::move(room)) {}
        // Declared first, released last: new readers stay out until the room is free.
        AsyncMutex::Guard turnstile_;
        AsyncMutex::Guard room_;
    };

    AsyncRwLock();
    explicit AsyncRwLock(const Executor& executor);
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read();
    boost::asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    /// Readers holding the lock now.
    std::size_t readers() const;

private:
    void leave_reader() noexcept;

    // A writer holds the turnstile from the moment it asks, so readers that
    // arrive later queue behind it. The room is held by the writer, or by the
    // readers as a group (taken by the first, released by the last). Entry
    // serialises readers while the first of a group waits for the room.
    AsyncMutex turnstile_;
    AsyncMutex entry_;
    AsyncMutex room_;
    mutable std::mutex state_mutex_;
    std::size_t readers_ = 0;
    std::optional<AsyncMutex::Guard> readers_room_;
};

}  // namespace bacnet::runtime
