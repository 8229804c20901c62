#include "bacnet/runtime/runtime.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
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
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value == 0 || value > max_workers) return std::nullopt;
    return value;
}

std::size_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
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
    std::size_t workers = configured_worker_count();
    boost::asio::thread_pool pool{workers};
};

// Never joined or destroyed, like the I/O thread: destroying the pool at
// exit would destroy the coroutine frames still parked in it, whose
// destructors then signal waits that the shutdown has already torn down.
Pool& the_pool() {
    static auto* instance = new Pool();
    return *instance;
}
}  // namespace

boost::asio::thread_pool& pool() { return the_pool().pool; }

Executor executor() { return pool().get_executor(); }

std::size_t worker_count() { return the_pool().workers; }

namespace {
// One thread runs the context; it holds work so that it never runs dry.
// Never joined or destroyed: at exit the process ends it where it waits.
struct IoThread {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;

    IoThread() : thread([this] { context.run(); }) { thread.detach(); }
};

std::atomic<boost::asio::io_context*> io_context_made{nullptr};

IoThread& the_io_thread() {
    static auto* instance = [] {
        auto* made = new IoThread();
        io_context_made.store(&made->context, std::memory_order_release);
        return made;
    }();
    return *instance;
}
}  // namespace

Executor io_executor() { return the_io_thread().context.get_executor(); }

boost::asio::io_context& io_thread_context() { return the_io_thread().context; }

bool on_io_thread() noexcept {
    auto* context = io_context_made.load(std::memory_order_acquire);
    return context != nullptr && context->get_executor().running_in_this_thread();
}

bool is_io_executor(const Executor& executor) noexcept {
    const auto* inner = executor.target<boost::asio::io_context::executor_type>();
    return inner != nullptr && &inner->context() == io_context_made.load(std::memory_order_acquire);
}

Executor base_executor(const Executor& executor) {
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::thread_pool::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) return base_executor(strand->get_inner_executor());
    return executor;
}

}  // namespace bacnet::runtime
