// Helpers shared by the datalink and network-layer tests: running a
// coroutine from the test thread with a bound, waiting for a queue entry
// with a bound, and recording the diagnostic events.
#pragma once

#include "bacnet/log.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/types/error.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::test {

using namespace std::chrono_literals;

/// Runs `op` on `where`; aborts it (and so fails the test with
/// operation_aborted) when it takes longer than `limit`.
template <class T>
T run_on(const runtime::Executor& where, boost::asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    std::optional<T> out;
    runtime::TaskHandle task = runtime::spawn(
        where, [](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
            result.emplace(co_await std::move(inner));
        }(std::move(op), out));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!task.finished()) {
        ADD_FAILURE() << "operation did not finish within " << limit.count() << " ms";
        task.abort();
    }
    task.join_blocking();
    if (std::exception_ptr e = task.exception()) std::rethrow_exception(e);
    return std::move(*out);
}

/// `run_on` the pool.
template <class T>
T run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    return run_on(runtime::executor(), std::move(op), limit);
}

/// The next entry of `queue`, or nothing when none came within `limit`.
template <class T>
std::optional<T> receive_within(const runtime::Receiver<T>& queue, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto entry = queue.try_receive()) return entry;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

/// Waits until `done()` holds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct RecordedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) return v;
        }
        return {};
    }
};

/// The one sink the process installs while a test's sink is attached: it
/// hands each event to the sink attached now, under its lock. A task that
/// outlives its test (a redial, a hub's connection winding down) and logs
/// once the test's sink is gone finds none, instead of writing into an
/// object that no longer exists.
class SinkGate final : public log::Sink {
public:
    static SinkGate& instance() {
        static SinkGate* const gate = new SinkGate;  // never destroyed: late events may still come
        return *gate;
    }

    void attach(log::Sink* sink) {
        std::lock_guard lock(mutex_);
        attached_ = sink;
        open_.store(true, std::memory_order_relaxed);
        log::set_sink(this);
    }
    void detach(const log::Sink* sink) {
        std::lock_guard lock(mutex_);
        if (attached_ != sink) return;
        attached_ = nullptr;
        open_.store(false, std::memory_order_relaxed);
        log::set_sink(nullptr);
    }

    bool enabled(log::Level, std::string_view) const noexcept override {
        return open_.load(std::memory_order_relaxed);
    }
    void write(const log::Event& event) noexcept override {
        std::lock_guard lock(mutex_);
        if (attached_ != nullptr) attached_->write(event);
    }

private:
    SinkGate() = default;
    std::mutex mutex_;
    log::Sink* attached_ = nullptr;
    std::atomic<bool> open_{false};
};

/// Records every event while attached.
class RecordingSink final : public log::Sink {
public:
    RecordingSink() { SinkGate::instance().attach(this); }
    ~RecordingSink() override { SinkGate::instance().detach(this); }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    void write(const log::Event& event) noexcept override {
        RecordedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
        for (const log::Field& f : event.fields) copy.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(copy));
    }

    std::vector<RecordedEvent> with_message(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        std::ranges::copy_if(events_, std::back_inserter(out), [&](const auto& e) { return e.message == message; });
        return out;
    }
    std::size_t count(std::string_view message) const { return with_message(message).size(); }
    /// Every event recorded so far.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    bool wait_for(std::string_view message, std::chrono::milliseconds limit = 5s) const {
        return eventually([&] { return count(message) > 0; }, limit);
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

/// The receive buffer of a socket that asks for none, as Linux reports it
/// (net.core.rmem_default). One that asks is reported twice what it was
/// granted, so any request reads larger.
inline long system_receive_buffer() {
    long size = 0;
    std::ifstream("/proc/sys/net/core/rmem_default") >> size;
    return size;
}

inline Error not_started() {
    return Error::transport(std::make_error_code(std::errc::not_connected), "Transport not started");
}

}  // namespace bacnet::test
