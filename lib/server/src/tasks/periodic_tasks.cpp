/*
 * Holds the table of the server's periodic tasks and the plain loop that repeats a tick. A row
 * joins a task to a test of the configuration, a function that gives its period, and either a tick
 * or a loop of its own that does its own waiting. Callers read the rows through periodic_tasks.
 */
#include "bacnet/server/periodic_tasks.hpp"

#include "bacnet/server/binary_lighting_task.hpp"
#include "events/event_enrollment_evaluation.hpp"
#include "events/fault_detection.hpp"
#include "events/intrinsic_reporting.hpp"
#include "tasks/schedule_task.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/server/trend_log_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace bacnet {
namespace {

using std::chrono::milliseconds;

bool always(const ServerConfig&) { return true; }
bool fault_detection_enabled(const ServerConfig& config) { return config.enable_fault_detection; }
bool event_enrollment_enabled(const ServerConfig& config) { return config.enable_event_enrollment; }

// The period is a template argument so that each instance is a plain function, whose address can
// stand in the constexpr table.
template <int Millis>
milliseconds every(const ServerConfig&) {
    return milliseconds(Millis);
}

milliseconds event_enrollment_every(const ServerConfig& config) {
    return event_enrollment_period(config.event_enrollment_interval_secs);
}

// Spawn order. The tick of each task is the work of the object types and
// services it serves; a row without one (or a loop of its own) starts
// nothing.
constexpr std::array<PeriodicTaskSpec, 7> table{{
    {ServerTask::CovPurge, always, every<30'000>, purge_cov_subscriptions},
    {ServerTask::FaultDetection, fault_detection_enabled, every<10'000>, nullptr, run_fault_detection_task},
    {ServerTask::EventEnrollment, event_enrollment_enabled, event_enrollment_every, tick_event_enrollments},
    {ServerTask::TrendLog, always, every<1'000>, poll_trend_logs},
    {ServerTask::Schedule, always, every<60'000>, tick_schedules_with_life_safety_cov},
    {ServerTask::IntrinsicReporting, always, every<1'000>, tick_intrinsic_reporting},
    {ServerTask::BinaryLighting, always, every<1'000>, nullptr, run_binary_lighting_task},
}};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const PeriodicTaskSpec> periodic_tasks() { return table; }

boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> tick) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The tick comes before the wait, so the first one is immediate. The period counts from
        // the end of a tick: one that takes 2 s with a 10 s period starts every 12 s, and two
        // ticks of one loop do not overlap.
        co_await tick();
        timer.expires_after(period);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace bacnet
