// The hosted BACnet device: one datalink, the network layer over it, the
// object database and the receive task that answers the requests.
//
//     ServerBuilder builder;
//     builder.transport(std::make_unique<BipTransport>(...)).database(std::move(database));
//     auto server = co_await builder.build();   // Result<unique_ptr<BACnetServer>>
//     ...
//     co_await (*server)->stop();
//
// A server runs from build until stop; there is no second start of the same
// value. Releasing a server without stop aborts its tasks too.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/server/authorization.hpp"
#include "bacnet/server/communication_control.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/server/monotonic_time.hpp"
#include "bacnet/server/periodic_tasks.hpp"
#include "bacnet/server/time_synchronization.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet {

/// Fixed once the server is built.
struct ServerConfig {
    /// The password DeviceCommunicationControl must carry.
    std::optional<std::string> dcc_password;
    /// The password ReinitializeDevice must carry.
    std::optional<std::string> reinit_password;
    /// How long a confirmed notification waits for its acknowledgement.
    std::uint64_t apdu_timeout_ms = 3000;
    /// Told when a time synchronization request set the device clock.
    TimeSyncNotice time_sync_notice;
    /// Decide LifeSafetyOperation, ConfirmedAuditNotification and
    /// UnconfirmedAuditNotification requests; each refuses while absent.
    Authorization<LifeSafetyOperationAuthorizationContext> life_safety_operation_authorization;
    Authorization<AuditNotificationAuthorizationContext> audit_notification_authorization;
    Authorization<UnconfirmedAuditNotificationAuthorizationContext> unconfirmed_audit_notification_authorization;
    /// The Event Enrollment period; 0 runs it every second.
    std::uint64_t event_enrollment_interval_secs = 10;
    /// The Audit Log object that keeps received audit notifications; while
    /// absent they are refused.
    std::optional<ObjectIdentifier> audit_notification_log;
    /// Lowered to the datalink's maximum at build, then required to be one
    /// of 50, 128, 206, 480, 1024 and 1476.
    std::uint32_t max_apdu_length = 1476;
    /// Carried by I-Am; 0 draws a warning at build.
    std::uint16_t vendor_id = 0;
    bool enable_fault_detection = false;
    bool enable_event_enrollment = true;
    /// What this device declares: requests are reassembled for BOTH and
    /// RECEIVE, replies segmented for BOTH and TRANSMIT.
    Segmentation segmentation_supported = Segmentation::NONE;
};

/// The device clock's setting: UTC minus local standard time, in minutes,
/// and whether daylight saving is in force.
struct ClockMode {
    std::int16_t utc_offset_minutes = 0;
    bool daylight_saving = false;
};

/// The Event Enrollment period for `secs`: 0 is raised to one second, with a
/// warning.
std::chrono::seconds event_enrollment_period(std::uint64_t secs);

/// The configured maximum APDU length lowered to the datalink's and checked.
Result<std::uint16_t> server_max_apdu_length(std::uint32_t configured, std::uint16_t datalink_limit);

/// What the receive task and the request tasks share: the database, the
/// tables and the transactions, owned by the server's strand. Other
/// libraries hold it only by pointer.
struct ServerState;

/// Reads a property of the running device on its strand, from wherever it is
/// awaited: nothing when the object is not there.
boost::asio::awaitable<std::optional<Result<PropertyValue>>> read_local_property(
    std::shared_ptr<ServerState> state, ObjectIdentifier object, PropertyIdentifier property,
    std::optional<std::uint32_t> index);

/// What DeviceCommunicationControl last set; on any thread.
CommunicationState communication_state(const ServerState& state) noexcept;

class BACnetServer {
    struct Passkey {};

public:
    BACnetServer(Passkey, std::shared_ptr<ServerState> state, SmallOctets local_mac);
    /// Aborts its tasks without waiting for them.
    ~BACnetServer();
    BACnetServer(const BACnetServer&) = delete;
    BACnetServer& operator=(const BACnetServer&) = delete;

    /// Aborts the tasks one at a time, in the order of `ServerTask`, each
    /// awaited before the next, then stops the network layer (or, while
    /// request tasks still run, leaves it to the last of them). The datalink
    /// sends nothing on the way out: no BACnet/SC Disconnect-Request. Request
    /// tasks already running finish on their own. Never fails; a second call
    /// does nothing.
    boost::asio::awaitable<void> stop();

    /// The host's own write of a property or of a present value; it sets
    /// off what a remote write of the same value would. Runs on the
    /// server's strand, from wherever it is awaited.
    boost::asio::awaitable<Result<void>> write_local_as(ObjectIdentifier object, LocalWrite write,
                                                        PropertyValue value);
    /// Carries out Staging write plans as local writes, on the strand.
    boost::asio::awaitable<void> execute_staging_plans(std::vector<StagingWritePlan> plans);

    const ServerConfig& config() const noexcept;
    /// This device's datalink address.
    const SmallOctets& local_mac() const noexcept { return local_mac_; }
    /// That address as its datalink writes it (`TransportPort::mac_text`).
    Result<std::string> local_mac_text() const;
    /// One of the server's tasks; it refers to no task when the task was not
    /// started, and to none once stopped.
    const runtime::TaskHandle& task(ServerTask which) const noexcept {
        return tasks_[static_cast<std::size_t>(which)];
    }
    const runtime::TaskHandle& receive_task() const noexcept { return task(ServerTask::Receive); }
    const std::shared_ptr<ServerState>& state() const noexcept { return state_; }

private:
    friend class ServerBuilder;

    std::shared_ptr<ServerState> state_;
    SmallOctets local_mac_;
    std::array<runtime::TaskHandle, server_task_count> tasks_;
    bool stopped_ = false;
};

class ServerBuilder {
public:
    ServerBuilder() = default;

    /// Any datalink's port, unstarted.
    ServerBuilder& transport(std::unique_ptr<TransportPort> transport);
    /// Filled with the Device object and the other objects.
    ServerBuilder& database(ObjectDatabase database);
    ServerBuilder& config(ServerConfig config);
    /// Without it the server runs without a device clock.
    ServerBuilder& clock_mode(std::optional<ClockMode> mode);
    ServerBuilder& enable_event_enrollment(bool enabled);
    /// Bindings that never expire; checked against the datalink at build.
    ServerBuilder& device_bindings(std::vector<DeviceBinding> bindings);
    /// Replaces the steady clock counted from build as the monotonic time.
    ServerBuilder& monotonic_time(std::shared_ptr<MonotonicTimeSource> time);

    /// Checks the configuration and starts the server; the builder is spent.
    boost::asio::awaitable<Result<std::unique_ptr<BACnetServer>>> build();
    /// After a build that failed, the database it was given, its objects
    /// unchanged but for the clocks bound into them and the limits each
    /// Device shows; nothing in it refers to the server that did not start.
    ObjectDatabase take_database() { return std::move(database_); }

private:
    ServerConfig config_;
    std::unique_ptr<TransportPort> transport_;
    ObjectDatabase database_;
    std::optional<ClockMode> clock_mode_;
    std::vector<DeviceBinding> device_bindings_;
    std::shared_ptr<MonotonicTimeSource> monotonic_time_;
};

}  // namespace bacnet
