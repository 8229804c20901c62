// The tasks a running server keeps besides its receive task: each wakes at
// its period and works on the shared state, until stop aborts it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace bacnet {

struct ServerConfig;
struct ServerState;

/// The tasks of a running server, in the order stop aborts them.
enum class ServerTask : std::uint8_t {
    FaultDetection,
    EventEnrollment,
    TrendLog,
    Schedule,
    IntrinsicReporting,
    BinaryLighting,
    CovPurge,
    Receive,
};
inline constexpr std::size_t server_task_count = 8;

/// One periodic task: started when `enabled` says so, its tick run at once
/// and then every `period`. A task that keeps state of its own or also wakes
/// between ticks brings its own loop in `run`, started instead. A task
/// without either is not started.
struct PeriodicTaskSpec {
    ServerTask task;
    bool (*enabled)(const ServerConfig&);
    std::chrono::milliseconds (*period)(const ServerConfig&);
    boost::asio::awaitable<void> (*tick)(ServerState&);
    boost::asio::awaitable<void> (*run)(std::shared_ptr<ServerState>, std::chrono::milliseconds) = nullptr;
};

/// The periodic tasks in the order start spawns them (after the receive
/// task).
std::span<const PeriodicTaskSpec> periodic_tasks();

/// Runs `tick` at once and then every `period`, each tick awaited before the
/// next is timed; a late tick is followed by the next one a full period
/// later, not by a burst. Ends only when aborted.
boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> tick);

}  // namespace bacnet
