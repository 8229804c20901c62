/*
 * Sizes and holds the process-wide Asio thread pool: the first call to `pool`, `executor` or
 * `worker_count` reads the environment and starts the workers, and later changes to the variable
 * have no effect.
 */
#include "bacnet/runtime/runtime.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace bacnet::runtime {

namespace {
// More workers than this is a typo, not a configuration.
constexpr std::size_t max_workers = 1024;
}  // namespace

std::optional<std::size_t> parse_worker_threads(std::string_view text) noexcept {
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over, as in "8x", makes the whole value invalid, and so does overflow.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value == 0 || value > max_workers) return std::nullopt;
    return value;
}

std::size_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

std::size_t configured_worker_count() {
    if (const char* text = std::getenv(worker_threads_variable.data())) {
        if (auto count = parse_worker_threads(text)) return *count;
    }
    return available_processors();
}

namespace {
struct Pool {
    // Must stay declared before `pool`, whose initialiser reads it.
    std::size_t workers = configured_worker_count();
    boost::asio::thread_pool pool{workers};
};

Pool& the_pool() {
    static Pool instance;
    return instance;
}
}  // namespace

boost::asio::thread_pool& pool() { return the_pool().pool; }

Executor executor() { return pool().get_executor(); }

std::size_t worker_count() { return the_pool().workers; }

}  // namespace bacnet::runtime
