/*
 * Checks that a built server rewrites its Device object to match its own configuration, and that
 * its background tasks start and stop as the periodic task table says. The server tests build a
 * server over one end of a loopback pair, inspect its state directly and then stop it. The table
 * and the periodic loop are also tested without a server, the loop by aborting it during a long
 * wait.
 */
#include "bacnet/server/periodic_tasks.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/transport/loopback_transport.hpp"
#include "server_state.hpp"

#include "bacnet/objects/device.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "transport_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace bacnet::server_tasks_test {
namespace {

using namespace std::chrono_literals;
using test::run;

// Gives the stop a result, so a test can run it to completion and check it with EXPECT_TRUE. The
// server is held by reference and must outlive the run.
boost::asio::awaitable<bool> stopped(BACnetServer& server) {
    co_await server.stop();
    co_return true;
}

// Keeps both ends of the link alive for the test. Members are destroyed in reverse order, so the
// server goes before its peer. A null server means the build failed, hence the ASSERT_TRUE in each
// caller.
struct Built {
    std::unique_ptr<LoopbackTransport> peer;
    std::unique_ptr<BACnetServer> server;
};

// Device 12, configured to announce itself differently from the server.
Built build_server(ServerConfig config) {
    auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 16);
    Built out{std::make_unique<LoopbackTransport>(std::move(theirs)), nullptr};
    // These values must differ from those a test configures: 1476 octets here against 1024 there,
    // vendor 0 against 260, NONE against BOTH. Otherwise the test would pass even if the build
    // left the Device untouched.
    DeviceConfig device;
    device.instance = 12;
    device.max_apdu_length_accepted = 1476;
    device.vendor_identifier = 0;
    device.segmentation_supported = Segmentation::NONE;
    ObjectDatabase database;
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*DeviceObject::create(device)))));
    ServerBuilder builder;
    builder.transport(std::make_unique<LoopbackTransport>(std::move(ours))).database(std::move(database)).config(std::move(config));
    auto built = run(builder.build());
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    if (built) out.server = std::move(*built);
    return out;
}

TEST(ServerStart, TheDeviceObjectShowsWhatIAmCarriesAndTheOfferedServices) {
    ServerConfig config;
    config.max_apdu_length = 1024;
    config.vendor_id = 260;
    config.segmentation_supported = Segmentation::BOTH;
    auto [peer, server] = build_server(config);
    ASSERT_TRUE(server);
    const auto device_id = *ObjectIdentifier::create(ObjectType::DEVICE, 12);
    // The database was moved into the builder, so the Device is looked up in the server's state.
    // The pointer is used only before the stop.
    const BACnetObject* device = server->state()->database.get(device_id);
    ASSERT_NE(device, nullptr);
    using P = PropertyIdentifier;
    EXPECT_EQ(device->read_property(P::MAX_APDU_LENGTH_ACCEPTED, std::nullopt),
              PropertyValue(PropertyValue::Unsigned{1024}));
    EXPECT_EQ(device->read_property(P::VENDOR_IDENTIFIER, std::nullopt), PropertyValue(PropertyValue::Unsigned{260}));
    EXPECT_EQ(device->read_property(P::SEGMENTATION_SUPPORTED, std::nullopt),
              PropertyValue(PropertyValue::Enumerated{Segmentation::BOTH.value}));
    // The offered services; without a clock, not the time synchronizations.
    const PropertyValue::BitString services{
        7, {0b1001'1111, 0b1111'1011, 0b1101'1000, 0b0000'0001, 0b0111'0111, 0b0100'1110, 0b0000'0000}};
    // Seven octets less 7 unused bits leave 49 services, counted from the highest bit of the first
    // octet. Bits 32 and 36, the time synchronizations, are clear.
    EXPECT_EQ(device->read_property(P::PROTOCOL_SERVICES_SUPPORTED, std::nullopt), PropertyValue(services));
    EXPECT_TRUE(run(stopped(*server)));
}

TEST(ServerStart, OnlyTasksWithWorkRunAndStopEndsThemAll) {
    ServerConfig config;
    config.enable_fault_detection = true;
    auto [peer, server] = build_server(config);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->task(ServerTask::Receive).finished());
    for (const PeriodicTaskSpec& spec : periodic_tasks()) {
        // With fault detection switched on above, a handle is expected exactly where the entry has
        // a tick or a run function; an entry with neither leaves its handle empty.
        EXPECT_EQ(static_cast<bool>(server->task(spec.task)), spec.tick != nullptr || spec.run != nullptr);
    }
    EXPECT_TRUE(run(stopped(*server)));
    for (std::size_t i = 0; i < server_task_count; ++i) EXPECT_FALSE(server->task(static_cast<ServerTask>(i)));
}

TEST(PeriodicTasks, TheSpawnOrderAndTheStopOrderFollowTheTable) {
    // Spawned after the receive task in this order; stop goes by ServerTask.
    const ServerTask expected[] = {ServerTask::CovPurge,   ServerTask::FaultDetection,    ServerTask::EventEnrollment,
                                   ServerTask::TrendLog,   ServerTask::Schedule,          ServerTask::IntrinsicReporting,
                                   ServerTask::BinaryLighting};
    const auto table = periodic_tasks();
    // Fatal on a mismatch, because the fixed indexes below rely on the table's size.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].task, expected[i]) << i;

    ServerConfig config;
    EXPECT_FALSE(table[1].enabled(config)) << "fault detection is off by default";
    EXPECT_TRUE(table[2].enabled(config)) << "Event Enrollment is on by default";
    config.event_enrollment_interval_secs = 0;
    // An interval of 0 is raised to one second, so the task never loops without a pause.
    EXPECT_EQ(table[2].period(config), 1s);
    EXPECT_EQ(table[0].period(config), 30s);
    EXPECT_EQ(table[4].period(config), 60s);
}

boost::asio::awaitable<int> ticks_before_abort() {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // A period far longer than the test: only the first tick, at once.
    auto task = runtime::spawn(runtime::io_executor(), run_periodic(1h, [ticks]() -> boost::asio::awaitable<void> {
                                   ticks->fetch_add(1);
                                   co_return;
                               }));
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 50ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    // Joining before the load means no tick can still be counted. It also shows that abort cuts
    // the wait short: otherwise the join would last the rest of the hour.
    task.abort();
    co_await task.join();
    co_return ticks->load();
}

TEST(PeriodicTasks, TheFirstTickRunsAtOnceAndAbortEndsTheWait) { EXPECT_EQ(run(ticks_before_abort()), 1); }

}  // namespace
}  // namespace bacnet::server_tasks_test
