// The handlers the service registry lists, each in the file named for its
// service (read_property.cpp, who_is.cpp, ...). The database readers and
// writers the rows name directly (handle_read_property, handle_create_object,
// ...) are declared with their families in the headers beside them.
// What a family of services shares is declared here, and defined with one
// of them or beside the handlers: what the alarm queries read in
// alarm_queries.cpp, the subscription table edits in cov/cov_services.cpp, the
// list edits in list_elements.cpp.
#pragma once

#include "handlers/property_access.hpp"
#include "service_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

// Database services whose own function takes other arguments than a row's.
Result<void> read_alarm_summary(const ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack);
ElementResult write_atomic_file(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack);
ElementResult add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack);
ElementResult remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack);

// Confirmed services served against the whole server.

/// The acknowledgement under the database's exclusive lock; the
/// acknowledgment notification it calls for is owed after the reply.
boost::asio::awaitable<Apdu> serve_acknowledge_alarm(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_subscribe_cov(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_delete_object(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_write_property(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_write_property_multiple(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_device_communication_control(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_confirmed_text_message(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_reinitialize_device(ConfirmedServiceCall& call);
/// The properties the operation changed are owed their notifications after
/// the reply.
boost::asio::awaitable<Apdu> serve_life_safety_operation(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_subscribe_cov_property(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_get_event_information(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_subscribe_cov_property_multiple(ConfirmedServiceCall& call);
boost::asio::awaitable<Apdu> serve_confirmed_audit_notification(ConfirmedServiceCall& call);

// Shared by the handlers of the subscription services: what a request
// subscribed is owed its first notification after the reply, one for each
// subscription or (`multiple`) one for them all.
Apdu subscribed_reply(ConfirmedServiceCall& call, Result<std::vector<CovSubscription>> subscribed, bool multiple);

// Shared by GetAlarmSummary, GetEnrollmentSummary and GetEventInformation:
// what they read from an event-reporting object. A read that fails gives
// the reason, which fails the whole request.
using ProjectionReason = std::string;
template <class T>
using Projected = std::expected<T, ProjectionReason>;
/// Logs the failed projection of `object`; the error the request gets.
Error operational_problem(std::string_view message, ObjectIdentifier object, std::string_view reason);
bool lists(const std::vector<PropertyIdentifier>& properties, PropertyIdentifier property);
Projected<PropertyValue> read_required(const BACnetObject& object, PropertyIdentifier property);
Projected<std::uint32_t> read_enumerated(const BACnetObject& object, PropertyIdentifier property);
Projected<std::uint32_t> read_unsigned_u32(const BACnetObject& object, PropertyIdentifier property);
/// One data octet, five unused bits, and those bits zero: the three flags
/// as a transition set.
std::optional<std::uint8_t> canonical_transition_set(const PropertyValue& value);
Projected<std::uint8_t> read_transition_bits(const BACnetObject& object, PropertyIdentifier property);
/// True unless the object has an Event_Detection_Enable that reads false.
Projected<bool> event_detection_enabled(const BACnetObject& object, const std::vector<PropertyIdentifier>& listed);

// Shared by ReadProperty and ReadPropertyMultiple: the Device object's
// wildcard instance as the database's Device object.
ObjectIdentifier resolve_device_wildcard(const ObjectDatabase& database, ObjectIdentifier identifier);

// Shared by WriteProperty and WritePropertyMultiple: checks and carries out
// one write.
Result<void> write_one(ObjectDatabase& database, ObjectIdentifier identifier, PropertyIdentifier property,
                       std::optional<std::uint32_t> index, std::span<const std::uint8_t> octets,
                       std::optional<std::uint8_t> priority, const CaptureBeforeWrite* capture_before_write);

// Shared by Who-Is and Who-Has: the instance of the database's Device
// object, if it has one, and an Unconfirmed-Request APDU around `service`
// (empty only on a fault).
std::optional<std::uint32_t> device_instance(const ObjectDatabase& database);
Bytes unconfirmed_apdu(UnconfirmedServiceChoice choice, ByteBuffer service);

// Shared by TimeSynchronization and UTCTimeSynchronization: sets the device
// clock; a refusal is only logged.
void apply_time_synchronization(ServerState& state, const Bytes& data, bool is_utc);

// Unconfirmed services.
boost::asio::awaitable<void> serve_i_am(ServerState& state, const Requester& requester, const Bytes& data);
boost::asio::awaitable<void> serve_unconfirmed_text_message(ServerState& state, const Requester& requester,
                                                            const Bytes& data);
boost::asio::awaitable<void> serve_time_synchronization(ServerState& state, const Requester& requester,
                                                        const Bytes& data);
boost::asio::awaitable<void> serve_who_has(ServerState& state, const Requester& requester, const Bytes& data);
boost::asio::awaitable<void> serve_who_is(ServerState& state, const Requester& requester, const Bytes& data);
boost::asio::awaitable<void> serve_utc_time_synchronization(ServerState& state, const Requester& requester,
                                                            const Bytes& data);
/// A refusal is only logged.
boost::asio::awaitable<void> serve_unconfirmed_audit_notification(ServerState& state, const Requester& requester,
                                                                  const Bytes& data);

}  // namespace bacnet
