// The run time's one wake-up primitive and what cancelled waits throw.
// Asio's channel headers are included here only, not in the public headers.
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace bacnet::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using Slot = asio::experimental::concurrent_channel<void(error_code)>;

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
    Slot channel;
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

}  // namespace bacnet::runtime
