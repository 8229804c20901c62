// The service operations of the client: one awaitable call for every BACnet
// service it sends, by address or by device instance, and the fan-outs that
// run one property service against many devices at once.
//
//     auto ack = co_await read_property(*client, mac, {ObjectType::DEVICE, 7},
//                                       PropertyIdentifier::OBJECT_NAME, std::nullopt);
//
// Each operation encodes its request, hands it to the client's confirmed or
// unconfirmed send and turns the reply into its result; transactions,
// segmentation, retries and time-outs are the client's. A confirmed failure
// (an Error, Reject or Abort PDU, a time-out) comes back as the client
// reported it. The operations keep no state between calls.
//
// The octet strings and records passed by reference must outlive the
// operation: await it where it is made. Name a request record before the
// co_await rather than passing a braced temporary: g++ 12 destroys such a
// temporary twice when it lives across the suspension.
#pragma once

#include "bacnet/client/client.hpp"
#include "bacnet/client/device_table.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/services/acknowledge_alarm.hpp"
#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/audit_notification_service.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/device_communication_control.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "bacnet/services/get_event_information.hpp"
#include "bacnet/services/life_safety_operation.hpp"
#include "bacnet/services/list_element.hpp"
#include "bacnet/services/private_transfer.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/read_range.hpp"
#include "bacnet/services/reinitialize_device.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/services/text_message.hpp"
#include "bacnet/services/time_synchronization.hpp"
#include "bacnet/services/virtual_terminal.hpp"
#include "bacnet/services/who_has.hpp"
#include "bacnet/services/write_group.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

using ServiceOctets = std::span<const std::uint8_t>;

/// How many per-device operations a fan-out runs at once unless told.
inline constexpr std::size_t default_max_concurrent = 32;

/// How long `discover` listens for I-Am answers unless told.
inline constexpr std::chrono::milliseconds default_discover_timeout{3000};

// ---------------------------------------------------------------------------
// Fan-out records: one request and one result per device.

struct DeviceReadRequest {
    std::uint32_t device_instance = 0;
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
};

struct DeviceReadResult {
    std::uint32_t device_instance = 0;
    Result<ReadPropertyACK> result;
};

struct DeviceWriteRequest {
    std::uint32_t device_instance = 0;
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    /// The value as application-tagged octets.
    std::vector<std::uint8_t> value;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> array_index;
};

struct DeviceWriteResult {
    std::uint32_t device_instance = 0;
    Result<void> result;
};

struct DeviceRpmRequest {
    std::uint32_t device_instance = 0;
    std::vector<ReadAccessSpecification> read_access_specs;
};

struct DeviceRpmResult {
    std::uint32_t device_instance = 0;
    Result<ReadPropertyMultipleACK> result;
};

/// Where a device of the device table is reached: at `mac` on the local
/// network, or, with a `route`, on the remote network `route->network` at
/// `route->mac`, through the router at `mac`.
struct ResolvedDeviceAddress {
    SmallOctets mac;
    std::optional<RoutedSource> route;

    /// The destination of a confirmed request; borrows this record's octets.
    ConfirmedTarget target() const;

    friend bool operator==(const ResolvedDeviceAddress&, const ResolvedDeviceAddress&) = default;
};

// ---------------------------------------------------------------------------
// Property access to one address. Reads decode their acknowledgement; writes
// discard the reply.

boost::asio::awaitable<Result<ReadPropertyACK>> read_property(BACnetClient& client, ServiceOctets mac,
                                                              ObjectIdentifier object, PropertyIdentifier property,
                                                              std::optional<std::uint32_t> array_index);

/// ReadProperty to the device at `dadr` on network `dnet`, through the router
/// at `router_mac`.
boost::asio::awaitable<Result<ReadPropertyACK>> read_property_routed(BACnetClient& client, ServiceOctets router_mac,
                                                                     std::uint16_t dnet, ServiceOctets dadr,
                                                                     ObjectIdentifier object,
                                                                     PropertyIdentifier property,
                                                                     std::optional<std::uint32_t> array_index);

/// `value` is the application-tagged encoding of the value to write.
boost::asio::awaitable<Result<void>> write_property(BACnetClient& client, ServiceOctets mac, ObjectIdentifier object,
                                                    PropertyIdentifier property, ServiceOctets value,
                                                    std::optional<std::uint8_t> priority,
                                                    std::optional<std::uint32_t> array_index);

boost::asio::awaitable<Result<ReadPropertyMultipleACK>> read_property_multiple(
    BACnetClient& client, ServiceOctets mac, std::vector<ReadAccessSpecification> read_access_specs);

boost::asio::awaitable<Result<void>> write_property_multiple(BACnetClient& client, ServiceOctets mac,
                                                             std::vector<WriteAccessSpecification> write_access_specs);

/// ReadRange: the acknowledgement, once `validate_read_range_ack` accepts it.
/// Not `read_range`: that names the ReadRange field readers.
boost::asio::awaitable<Result<ReadRangeAck>> read_range_from(BACnetClient& client, ServiceOctets mac,
                                                             ReadRangeRequest request);

/// Whether `ack` answers `request`: the same object, property and array
/// index, and a first sequence number as the kind of range requires. A
/// mismatch is a `Decoding` error at offset 0.
Result<void> validate_read_range_ack(const ReadRangeRequest& request, const ReadRangeAck& ack);

// ---------------------------------------------------------------------------
// Property access by device instance: the address comes from the device
// table, and a device heard through a router is reached through it. An
// instance the table does not hold fails with "device {} not in device
// table" before anything is sent.

boost::asio::awaitable<Result<ReadPropertyACK>> read_property_from_device(BACnetClient& client,
                                                                          std::uint32_t device_instance,
                                                                          ObjectIdentifier object,
                                                                          PropertyIdentifier property,
                                                                          std::optional<std::uint32_t> array_index);

boost::asio::awaitable<Result<void>> write_property_to_device(BACnetClient& client, std::uint32_t device_instance,
                                                              ObjectIdentifier object, PropertyIdentifier property,
                                                              ServiceOctets value,
                                                              std::optional<std::uint8_t> priority,
                                                              std::optional<std::uint32_t> array_index);

boost::asio::awaitable<Result<ReadPropertyMultipleACK>> read_property_multiple_from_device(
    BACnetClient& client, std::uint32_t device_instance, std::vector<ReadAccessSpecification> read_access_specs);

boost::asio::awaitable<Result<void>> write_property_multiple_to_device(
    BACnetClient& client, std::uint32_t device_instance, std::vector<WriteAccessSpecification> write_access_specs);

// ---------------------------------------------------------------------------
// Fan-outs. The per-device operations run concurrently inside the awaiting
// coroutine, at most `max_concurrent` at a time (32 when absent), started in
// list order. Results are listed in completion order, one per request; one
// device's failure is its own result and stops no other. A limit of 0 fails
// with "max_concurrent must be at least 1".

boost::asio::awaitable<Result<std::vector<DeviceReadResult>>> read_property_from_devices(
    BACnetClient& client, std::vector<DeviceReadRequest> requests,
    std::optional<std::size_t> max_concurrent = std::nullopt);

boost::asio::awaitable<Result<std::vector<DeviceWriteResult>>> write_property_to_devices(
    BACnetClient& client, std::vector<DeviceWriteRequest> requests,
    std::optional<std::size_t> max_concurrent = std::nullopt);

boost::asio::awaitable<Result<std::vector<DeviceRpmResult>>> read_property_multiple_from_devices(
    BACnetClient& client, std::vector<DeviceRpmRequest> requests,
    std::optional<std::size_t> max_concurrent = std::nullopt);

// ---------------------------------------------------------------------------
// Discovery and the device table. I-Am answers reach the table through the
// client's receive task, not through these calls.

/// A global Who-Is (DNET 0xFFFF). The limits go out only when both are given.
boost::asio::awaitable<Result<void>> who_is(BACnetClient& client, std::optional<std::uint32_t> low_limit,
                                            std::optional<std::uint32_t> high_limit);

/// A Who-Is to one address.
boost::asio::awaitable<Result<void>> who_is_directed(BACnetClient& client, ServiceOctets mac,
                                                     std::optional<std::uint32_t> low_limit,
                                                     std::optional<std::uint32_t> high_limit);

/// A local broadcast Who-Has; each limit that is given goes out.
boost::asio::awaitable<Result<void>> who_has(BACnetClient& client, std::optional<std::uint32_t> low_limit,
                                             std::optional<std::uint32_t> high_limit, WhoHasObject object);

/// A local broadcast Who-Am-I, without service data.
boost::asio::awaitable<Result<void>> who_am_i(BACnetClient& client);

/// `who_is`, a wait of `timeout`, then every device the table holds: also
/// those heard before and not yet purged.
boost::asio::awaitable<Result<std::vector<DiscoveredDevice>>> discover(
    BACnetClient& client, std::optional<std::uint32_t> low_limit, std::optional<std::uint32_t> high_limit,
    std::chrono::milliseconds timeout = default_discover_timeout);

/// Every device of the table, in no particular order.
boost::asio::awaitable<std::vector<DiscoveredDevice>> discovered_devices(BACnetClient& client);

boost::asio::awaitable<std::optional<DiscoveredDevice>> get_device(BACnetClient& client,
                                                                   std::uint32_t device_instance);

boost::asio::awaitable<void> clear_devices(BACnetClient& client);

/// Puts a device at local `mac` into the table by hand, over any entry of
/// that instance. `OutOfRange` for an instance above 4194303, and for a new
/// instance when the table already holds its 4096 devices ("the device table
/// is full (4096 devices): device {} not added").
boost::asio::awaitable<Result<void>> add_device(BACnetClient& client, std::uint32_t device_instance,
                                                ServiceOctets mac);

/// The address of a device of the table, or "device {} not in device table".
boost::asio::awaitable<Result<ResolvedDeviceAddress>> resolve_device(BACnetClient& client,
                                                                     std::uint32_t device_instance);

// ---------------------------------------------------------------------------
// Change of value. Notifications arrive on the client's COV channel.

/// `lifetime` in seconds; absent subscribes for good.
boost::asio::awaitable<Result<void>> subscribe_cov(BACnetClient& client, ServiceOctets mac,
                                                   std::uint32_t subscriber_process_identifier,
                                                   ObjectIdentifier monitored_object, bool issue_confirmed,
                                                   std::optional<std::uint32_t> lifetime);

/// A SubscribeCOV without flag and lifetime: the subscription is cancelled.
boost::asio::awaitable<Result<void>> unsubscribe_cov(BACnetClient& client, ServiceOctets mac,
                                                     std::uint32_t subscriber_process_identifier,
                                                     ObjectIdentifier monitored_object);

/// SubscribeCOV to any destination, local or behind a router.
boost::asio::awaitable<Result<void>> send_subscribe_cov_request(BACnetClient& client, const ConfirmedTarget& target,
                                                                const SubscribeCOVRequest& request);

boost::asio::awaitable<Result<void>> subscribe_cov_property_multiple(
    BACnetClient& client, ServiceOctets mac, const SubscribeCOVPropertyMultipleRequest& request);

// ---------------------------------------------------------------------------
// Alarms and events.

boost::asio::awaitable<Result<void>> acknowledge_alarm_request(BACnetClient& client, ServiceOctets mac,
                                                               const AcknowledgeAlarmRequest& request);

/// Both time stamps are sent as sequence number 0; a caller that holds the
/// notification's time stamp uses `acknowledge_alarm_request`.
boost::asio::awaitable<Result<void>> acknowledge_alarm(BACnetClient& client, ServiceOctets mac,
                                                       std::uint32_t acknowledging_process_identifier,
                                                       ObjectIdentifier event_object,
                                                       EventState event_state_acknowledged,
                                                       std::string acknowledgment_source);

/// The acknowledgement's service data, undecoded.
boost::asio::awaitable<Result<Bytes>> get_event_information(
    BACnetClient& client, ServiceOctets mac, std::optional<ObjectIdentifier> last_received_object_identifier);

boost::asio::awaitable<Result<GetAlarmSummaryAck>> get_alarm_summary(BACnetClient& client, ServiceOctets mac);

boost::asio::awaitable<Result<GetEnrollmentSummaryAck>> get_enrollment_summary(
    BACnetClient& client, ServiceOctets mac, const GetEnrollmentSummaryRequest& request);

boost::asio::awaitable<Result<void>> life_safety_operation(BACnetClient& client, ServiceOctets mac,
                                                           const LifeSafetyOperationRequest& request);

// ---------------------------------------------------------------------------
// Objects, devices, files and lists.

/// The acknowledgement's service data (the new object's identifier), undecoded.
boost::asio::awaitable<Result<Bytes>> create_object(BACnetClient& client, ServiceOctets mac,
                                                    const CreateObjectRequest& request);

boost::asio::awaitable<Result<void>> delete_object(BACnetClient& client, ServiceOctets mac, ObjectIdentifier object);

boost::asio::awaitable<Result<void>> reinitialize_device(BACnetClient& client, ServiceOctets mac,
                                                         ReinitializedState state,
                                                         std::optional<std::string> password);

/// `time_duration` in minutes; absent disables or enables until told
/// otherwise.
boost::asio::awaitable<Result<void>> device_communication_control(BACnetClient& client, ServiceOctets mac,
                                                                  EnableDisable enable_disable,
                                                                  std::optional<std::uint16_t> time_duration,
                                                                  std::optional<std::string> password);

boost::asio::awaitable<Result<void>> time_synchronization(BACnetClient& client, ServiceOctets mac, Date date,
                                                          Time time);

boost::asio::awaitable<Result<void>> utc_time_synchronization(BACnetClient& client, ServiceOctets mac, Date date,
                                                              Time time);

/// The acknowledgement's service data, undecoded.
boost::asio::awaitable<Result<Bytes>> atomic_read_file(BACnetClient& client, ServiceOctets mac,
                                                       const AtomicReadFileRequest& request);

/// The acknowledgement's service data, undecoded.
boost::asio::awaitable<Result<Bytes>> atomic_write_file(BACnetClient& client, ServiceOctets mac,
                                                        const AtomicWriteFileRequest& request);

boost::asio::awaitable<Result<void>> add_list_element(BACnetClient& client, ServiceOctets mac,
                                                      const ListElementRequest& request);

boost::asio::awaitable<Result<void>> remove_list_element(BACnetClient& client, ServiceOctets mac,
                                                         const ListElementRequest& request);

// ---------------------------------------------------------------------------
// Audit.

boost::asio::awaitable<Result<AuditLogQueryAck>> audit_log_query(BACnetClient& client, ServiceOctets mac,
                                                                 const AuditLogQueryRequest& request);

/// AuditLogQuery with service data the caller encoded; the acknowledgement's
/// service data, undecoded.
boost::asio::awaitable<Result<Bytes>> audit_log_query_raw(BACnetClient& client, ServiceOctets mac,
                                                          ServiceOctets service_data);

boost::asio::awaitable<Result<void>> confirmed_audit_notification(BACnetClient& client, ServiceOctets mac,
                                                                  const AuditNotificationRequest& request);

boost::asio::awaitable<Result<void>> unconfirmed_audit_notification(BACnetClient& client, ServiceOctets mac,
                                                                    const AuditNotificationRequest& request);

/// UnconfirmedAuditNotification with service data the caller encoded.
boost::asio::awaitable<Result<void>> unconfirmed_audit_notification_raw(BACnetClient& client, ServiceOctets mac,
                                                                        ServiceOctets service_data);

// ---------------------------------------------------------------------------
// Messages, private transfers, virtual terminals and groups.

boost::asio::awaitable<Result<void>> confirmed_text_message(BACnetClient& client, ServiceOctets mac,
                                                            const TextMessageRequest& request);

boost::asio::awaitable<Result<void>> unconfirmed_text_message(BACnetClient& client, ServiceOctets mac,
                                                              const TextMessageRequest& request);

boost::asio::awaitable<Result<PrivateTransferAck>> confirmed_private_transfer(BACnetClient& client,
                                                                              ServiceOctets mac,
                                                                              const PrivateTransferRequest& request);

boost::asio::awaitable<Result<void>> unconfirmed_private_transfer(BACnetClient& client, ServiceOctets mac,
                                                                  const PrivateTransferRequest& request);

boost::asio::awaitable<Result<VTOpenAck>> vt_open(BACnetClient& client, ServiceOctets mac,
                                                  const VTOpenRequest& request);

boost::asio::awaitable<Result<void>> vt_close(BACnetClient& client, ServiceOctets mac, const VTCloseRequest& request);

boost::asio::awaitable<Result<VTDataAck>> vt_data(BACnetClient& client, ServiceOctets mac,
                                                  const VTDataRequest& request);

boost::asio::awaitable<Result<void>> write_group(BACnetClient& client, ServiceOctets mac,
                                                 const WriteGroupRequest& request);

}  // namespace bacnet
