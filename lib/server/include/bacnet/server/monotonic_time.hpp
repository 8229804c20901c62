// The server's monotonic time, which a test may replace with its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace bacnet {

/// The server's monotonic time: elapsed since its start instant, and a wait
/// for a point of it. The objects read `now` through the database's
/// monotonic clock, the binary lighting task waits on it.
class MonotonicTimeSource {
public:
    virtual ~MonotonicTimeSource() = default;
    /// Time since the start instant; never negative.
    virtual std::chrono::nanoseconds now() const = 0;
    /// Completes once `now()` has reached `at` (at once when it has).
    virtual boost::asio::awaitable<void> wait_until(std::chrono::nanoseconds at) = 0;
};

/// The run time's steady clock counted from `start`.
std::shared_ptr<MonotonicTimeSource> steady_monotonic_time(std::chrono::steady_clock::time_point start);

}  // namespace bacnet
