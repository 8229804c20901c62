// The process-wide run time every asynchronous library shares: one thread
// pool, created on first use, and the executor type coroutines run on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
