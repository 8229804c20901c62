// The process-wide run time every asynchronous library shares: one thread
// pool, created on first use, and the executor type coroutines run on.
//
// Beside the pool runs one I/O thread for the clients' road: a request sent,
// its reply read, decoded and matched, its timers fired, all on that thread,
// so that a round trip crosses no thread of the pool. The BACnet/SC hub
// relays on it too, on a strand of its own. Servers and periodic engines use
// the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace bacnet::runtime {

using Executor = boost::asio::any_io_executor;

/// The name of the environment variable that overrides the worker count.
inline constexpr std::string_view worker_threads_variable = "VARNO_BACNET_WORKER_THREADS";

/// The pool, created on first use with `configured_worker_count()` workers.
/// It lives until the process exits; its destructor stops and joins it.
boost::asio::thread_pool& pool();

/// The pool's executor.
Executor executor();

/// The executor of the I/O thread, created on first use; it runs until the
/// process exits. Work on it must never block.
Executor io_executor();

/// The I/O thread's context (created on first use).
boost::asio::io_context& io_thread_context();

/// True on the I/O thread.
bool on_io_thread() noexcept;

/// True for the I/O thread's executor itself (not a strand of it).
bool is_io_executor(const Executor& executor) noexcept;

/// The executor a task started from `executor` runs on: the pool's or the
/// I/O thread's, never a strand of them.
Executor base_executor(const Executor& executor);

/// The number of workers `pool()` has (creating it if needed).
std::size_t worker_count();

/// The number of workers a pool created now would get: the value of
/// VARNO_BACNET_WORKER_THREADS when it is a positive integer (at most 1024),
/// else one per processor this process may run on.
std::size_t configured_worker_count();

/// Parses a VARNO_BACNET_WORKER_THREADS value; nothing for anything but a
/// positive decimal integer of at most 1024.
std::optional<std::size_t> parse_worker_threads(std::string_view text) noexcept;

/// Processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors() noexcept;

}  // namespace bacnet::runtime
