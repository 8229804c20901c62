// The run time's waiting primitives. Asio's channel headers are included
// here only, not in the public headers.
#include "bacnet/runtime/async_mutex.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace bacnet::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using Semaphore = asio::experimental::concurrent_channel<void(error_code)>;

namespace detail {

void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted ||
               error.code() == asio::experimental::error::channel_cancelled;
    } catch (...) {
    }
    return false;
}

struct WaitSignal::Impl {
    explicit Impl(const Executor& executor) : channel(executor, 1) {}
    Semaphore channel;
};

WaitSignal::WaitSignal(const Executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
WaitSignal::~WaitSignal() = default;

void WaitSignal::notify() noexcept { impl_->channel.try_send(error_code{}); }

asio::awaitable<bool> WaitSignal::wait() {
    try {
        auto [ec] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    } catch (const boost::system::system_error&) {
        // The coroutine was cancelled before the wait began.
    }
    co_return false;
}

}  // namespace detail

// The mutex is a one-slot channel: holding it is having a message queued.
// lock() sends (waiting while the slot is full), unlocking receives, and the
// channel hands the slot to the oldest waiting sender. A cancelled send
// queues nothing, so a cancelled lock() holds nothing.
struct AsyncMutex::Impl {
    explicit Impl(const Executor& executor) : slot(executor, 1) {}
    Semaphore slot;
};

AsyncMutex::AsyncMutex() : AsyncMutex(runtime::executor()) {}
AsyncMutex::AsyncMutex(const Executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // Free and nobody queued: taken at once, without a round through the
    // executor.
    if (impl_->slot.try_send(error_code{})) co_return Guard(this);
    error_code ec;
    try {
        std::tie(ec) = co_await impl_->slot.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        ec = asio::error::operation_aborted;
    }
    if (ec) detail::throw_cancelled();
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!impl_->slot.try_send(error_code{})) return std::nullopt;
    return Guard(this);
}

void AsyncMutex::release() noexcept { impl_->slot.try_receive([](error_code) {}); }

}  // namespace bacnet::runtime
