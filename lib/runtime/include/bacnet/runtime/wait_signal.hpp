// The one wake-up primitive the channel, the oneshot and task joins share.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace bacnet::runtime::detail {

/// A single wake-up for one waiting coroutine. `notify` may come from any
/// thread, before or during the wait; a notify before the wait is kept.
class WaitSignal {
public:
    explicit WaitSignal(const Executor& executor);
    ~WaitSignal();
    WaitSignal(const WaitSignal&) = delete;
    WaitSignal& operator=(const WaitSignal&) = delete;

    void notify() noexcept;

    /// True once notified; false when the waiting coroutine was cancelled
    /// first. Never throws for cancellation: the caller settles its own state
    /// and then calls `throw_cancelled`.
    boost::asio::awaitable<bool> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Throws boost::system::system_error(boost::asio::error::operation_aborted),
/// the exception every cancelled wait of the run time ends with.
[[noreturn]] void throw_cancelled();

/// True when `e` is the exception of a cancelled wait.
bool is_cancellation(const std::exception_ptr& e) noexcept;

}  // namespace bacnet::runtime::detail
