// Coroutines spawned on the pool, each with its own cancellation signal.
//
//     TaskHandle reader = spawn(executor(), read_loop(socket));
//     ...
//     reader.abort();          // returns at once
//     co_await reader.join();  // waits for the end
//
// Each task runs on its own strand of the pool (or on the I/O thread or a
// driven context, which are one thread already), so abort() can deliver the cancellation safely
// from any thread.
//
// abort() emits every cancellation type (terminal, partial, total). The task
// sees it at its current or next wait point, however deeply that wait is
// nested in awaited coroutines: the wait throws
// boost::system::system_error(operation_aborted). Tasks the body itself
// spawned are not cancelled with it.
//
// Dropping a handle does NOT cancel the task: it runs on, detached. Owners
// that want "gone with me" keep a ScopedTask.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace bacnet::runtime {

namespace detail {
struct TaskState;
}

class TaskHandle {
public:
    /// Refers to no task: finished() is true, join() returns at once.
    TaskHandle() = default;

    /// Requests cancellation and returns at once; no effect once finished.
    void abort() const;

    /// Waits for the task to end, however it ends. Throws operation_aborted
    /// only when the joining coroutine itself is cancelled.
    boost::asio::awaitable<void> join() const;

    /// Blocks the calling thread until the task ends. Never call it from a
    /// pool thread: with every worker blocked, nothing runs the task.
    void join_blocking() const;

    bool finished() const noexcept;

    /// What the body ended with: null when it returned, else its exception
    /// (operation_aborted when it ended by cancellation). Valid once finished.
    std::exception_ptr exception() const;

    /// True when the body ended with operation_aborted.
    bool cancelled() const;

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend TaskHandle spawn(const Executor& executor, boost::asio::awaitable<void> body);
    friend TaskHandle spawn_on(const Executor& strand, boost::asio::awaitable<void> body);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

/// Starts `body` on its own strand of `executor`'s pool, or on the I/O thread
/// or driven context when `executor` is (a strand of) one of them. An exception other than
/// cancellation that escapes the body is logged and kept in the handle.
TaskHandle spawn(const Executor& executor, boost::asio::awaitable<void> body);

/// Starts `body` on `strand` itself, a strand the caller made and keeps:
/// the tasks started on one strand run one at a time, so they share what
/// the strand owns without a lock.
TaskHandle spawn_on(const Executor& strand, boost::asio::awaitable<void> body);

/// Starts `body` on the pool.
inline TaskHandle spawn(boost::asio::awaitable<void> body) { return spawn(executor(), std::move(body)); }

/// A task that is aborted when its owner goes away (abort only: it does not
/// wait for the end; call join() first for that).
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(TaskHandle handle) noexcept : handle_(std::move(handle)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::move(other.handle_);
            other.handle_ = TaskHandle{};
        }
        return *this;
    }
    ScopedTask(const ScopedTask&) = delete;
    ScopedTask& operator=(const ScopedTask&) = delete;
    ~ScopedTask() { handle_.abort(); }

    const TaskHandle& handle() const noexcept { return handle_; }
    /// Gives the task up without aborting it.
    TaskHandle release() noexcept { return std::exchange(handle_, TaskHandle{}); }

private:
    TaskHandle handle_;
};

/// Runs `op` on the pool and blocks the calling thread for its result,
/// rethrowing what it throws. For threads outside the pool only (tests, the
/// Python bridge); from a pool thread it can deadlock.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    TaskHandle task = spawn([](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
        result.emplace(co_await std::move(inner));
    }(std::move(op), out));
    task.join_blocking();
    if (std::exception_ptr e = task.exception()) std::rethrow_exception(e);
    return std::move(*out);
}

inline void block_on(boost::asio::awaitable<void> op) {
    TaskHandle task = spawn(std::move(op));
    task.join_blocking();
    if (std::exception_ptr e = task.exception()) std::rethrow_exception(e);
}

}  // namespace bacnet::runtime
