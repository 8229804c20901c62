/*
 * Lists the periodic tasks of the server and provides the loop that repeats one of them. A table
 * row joins a task with a condition and a period, both worked out from the configuration, and with
 * its tick.
 */
#include "bacnet/server/periodic_tasks.hpp"

#include "bacnet/server/server.hpp"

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

// A period given as a template argument yields a plain function with the signature the table
// needs, the same as that of event_enrollment_every().
template <int Millis>
milliseconds every(const ServerConfig&) {
    return milliseconds(Millis);
}

milliseconds event_enrollment_every(const ServerConfig& config) {
    return event_enrollment_period(config.event_enrollment_interval_secs);
}

// Spawn order. The tick of each task is the work of the object types and
// services it serves; a row without one starts nothing.
constexpr std::array<PeriodicTaskSpec, 7> table{{
    {ServerTask::CovPurge, always, every<30'000>, purge_cov_subscriptions},
    {ServerTask::FaultDetection, fault_detection_enabled, every<10'000>, nullptr},
    {ServerTask::EventEnrollment, event_enrollment_enabled, event_enrollment_every, nullptr},
    {ServerTask::TrendLog, always, every<1'000>, nullptr},
    {ServerTask::Schedule, always, every<60'000>, nullptr},
    {ServerTask::IntrinsicReporting, always, every<1'000>, nullptr},
    {ServerTask::BinaryLighting, always, every<1'000>, nullptr},
}};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const PeriodicTaskSpec> periodic_tasks() { return table; }

// The first tick runs at once, and the period counts from the end of a tick: a 2 s tick with a 10
// s period starts every 12 s, and ticks of one loop do not overlap. An exception from the tick or
// a cancelled wait ends the loop.
boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> tick) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        co_await tick();
        timer.expires_after(period);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace bacnet
