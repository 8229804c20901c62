// Alarm, object, device, file, list, audit, message, private transfer,
// virtual terminal and group services.
#include "bacnet/client/services.hpp"

#include "services_support.hpp"

#include <utility>

namespace bacnet {

using boost::asio::awaitable;
using namespace services_detail;

// ---------------------------------------------------------------------------
// Alarms and events.

awaitable<Result<void>> acknowledge_alarm_request(BACnetClient& client, ServiceOctets mac,
                                                  const AcknowledgeAlarmRequest& request) {
    // Success here means that an acknowledgement came back; discarded drops its service data. The
    // request is held by reference while the coroutine is suspended, so the caller has to keep it
    // alive until the awaited call ends.
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::ACKNOWLEDGE_ALARM, request));
}

awaitable<Result<void>> acknowledge_alarm(BACnetClient& client, ServiceOctets mac,
                                          std::uint32_t acknowledging_process_identifier,
                                          ObjectIdentifier event_object, EventState event_state_acknowledged,
                                          std::string acknowledgment_source) {
    // The zero is spelled as std::uint16_t so that BACnetTimeStamp is built from exactly that type
    // rather than from an int. The same value fills both time stamp fields of the request; a
    // caller with real time stamps builds an AcknowledgeAlarmRequest and calls
    // acknowledge_alarm_request instead.
    const BACnetTimeStamp sequence_zero{std::uint16_t{0}};
    const AcknowledgeAlarmRequest request{acknowledging_process_identifier, event_object, event_state_acknowledged,
                                          sequence_zero, std::move(acknowledgment_source), sequence_zero};
    // The request is a local passed by reference. Awaiting here keeps this coroutine frame, and so
    // the request, alive until the nested call has finished.
    co_return co_await acknowledge_alarm_request(client, mac, request);
}

awaitable<Result<Bytes>> get_event_information(BACnetClient& client, ServiceOctets mac,
                                               std::optional<ObjectIdentifier> last_received_object_identifier) {
    // An empty identifier asks for the first batch of events. To continue a long list, pass the
    // last object identifier received in the previous reply.
    const GetEventInformationRequest request{last_received_object_identifier};
    // The acknowledgement goes back as undecoded service data, so success does not mean that its
    // contents are well formed. The caller has to decode it.
    co_return co_await confirmed(client, mac, ConfirmedServiceChoice::GET_EVENT_INFORMATION, request);
}

awaitable<Result<GetAlarmSummaryAck>> get_alarm_summary(BACnetClient& client, ServiceOctets mac) {
    // This service has no request parameters, hence no record to encode: it goes straight to
    // confirmed_request with empty service data instead of through the confirmed helper.
    co_return decoded<GetAlarmSummaryAck>(
        co_await client.confirmed_request(mac, ConfirmedServiceChoice::GET_ALARM_SUMMARY, {}));
}

awaitable<Result<GetEnrollmentSummaryAck>> get_enrollment_summary(BACnetClient& client, ServiceOctets mac,
                                                                  const GetEnrollmentSummaryRequest& request) {
    // An error can come from three places: the encoder before anything is sent, the request
    // itself, or GetEnrollmentSummaryAck::decode on a reply that arrived. The caller sees them
    // through the same Result.
    co_return decoded<GetEnrollmentSummaryAck>(
        co_await confirmed(client, mac, ConfirmedServiceChoice::GET_ENROLLMENT_SUMMARY, request));
}

awaitable<Result<void>> life_safety_operation(BACnetClient& client, ServiceOctets mac,
                                              const LifeSafetyOperationRequest& request) {
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::LIFE_SAFETY_OPERATION, request));
}

// ---------------------------------------------------------------------------
// Objects, devices, files and lists.

awaitable<Result<Bytes>> create_object(BACnetClient& client, ServiceOctets mac, const CreateObjectRequest& request) {
    // The reply is passed on undecoded; a caller that let the device choose the instance number
    // has to decode the new object identifier from these octets.
    co_return co_await confirmed(client, mac, ConfirmedServiceChoice::CREATE_OBJECT, request);
}

awaitable<Result<void>> delete_object(BACnetClient& client, ServiceOctets mac, ObjectIdentifier object) {
    const DeleteObjectRequest request{object};
    // A device that refuses the deletion shows up as the error of the confirmed request, which
    // discarded passes on unchanged.
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::DELETE_OBJECT, request));
}

awaitable<Result<void>> reinitialize_device(BACnetClient& client, ServiceOctets mac, ReinitializedState state,
                                            std::optional<std::string> password) {
    // The password is moved into the request, which lives in this frame until the reply arrives.
    // An absent password stays absent and is not turned into an empty string.
    const ReinitializeDeviceRequest request{state, std::move(password)};
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::REINITIALIZE_DEVICE, request));
}

awaitable<Result<void>> device_communication_control(BACnetClient& client, ServiceOctets mac,
                                                     EnableDisable enable_disable,
                                                     std::optional<std::uint16_t> time_duration,
                                                     std::optional<std::string> password) {
    // The record takes the duration before the enable/disable state, the reverse of this
    // function's parameters. Keep the two orders apart when adding a field.
    const DeviceCommunicationControlRequest request{time_duration, enable_disable, std::move(password)};
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::DEVICE_COMMUNICATION_CONTROL, request));
}

awaitable<Result<void>> time_synchronization(BACnetClient& client, ServiceOctets mac, Date date, Time time) {
    const TimeSynchronizationRequest request{date, time};
    // No device answers this service, so success says no more than that the client accepted the
    // request for sending. It does not show that a clock was set.
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::TIME_SYNCHRONIZATION, request);
}

awaitable<Result<void>> utc_time_synchronization(BACnetClient& client, ServiceOctets mac, Date date, Time time) {
    const TimeSynchronizationRequest request{date, time};
    // Local and UTC synchronization share one record type, and the service choice alone tells them
    // apart. Nothing is converted here: the caller must pass a date and time already in UTC, or
    // the receiver's clock ends up off by the zone offset.
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::UTC_TIME_SYNCHRONIZATION, request);
}

awaitable<Result<Bytes>> atomic_read_file(BACnetClient& client, ServiceOctets mac,
                                          const AtomicReadFileRequest& request) {
    // The file data stays inside the returned acknowledgement octets. Stream and record access
    // share this path, so the caller decodes the reply according to the access it asked for.
    co_return co_await confirmed(client, mac, ConfirmedServiceChoice::ATOMIC_READ_FILE, request);
}

awaitable<Result<Bytes>> atomic_write_file(BACnetClient& client, ServiceOctets mac,
                                           const AtomicWriteFileRequest& request) {
    // The acknowledgement is returned rather than discarded because it reports where the write
    // started, which an appending caller cannot know beforehand.
    co_return co_await confirmed(client, mac, ConfirmedServiceChoice::ATOMIC_WRITE_FILE, request);
}

awaitable<Result<void>> add_list_element(BACnetClient& client, ServiceOctets mac, const ListElementRequest& request) {
    // Adding and removing take the same ListElementRequest, so the compiler cannot catch a mix-up:
    // the service choice is the whole difference between this function and remove_list_element.
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::ADD_LIST_ELEMENT, request));
}

awaitable<Result<void>> remove_list_element(BACnetClient& client, ServiceOctets mac,
                                            const ListElementRequest& request) {
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::REMOVE_LIST_ELEMENT, request));
}

// ---------------------------------------------------------------------------
// Audit.

awaitable<Result<AuditLogQueryAck>> audit_log_query(BACnetClient& client, ServiceOctets mac,
                                                    const AuditLogQueryRequest& request) {
    // The query is typed at both ends: the record is encoded before sending and the reply decoded
    // after. Use audit_log_query_raw where either side has to stay as octets.
    co_return decoded<AuditLogQueryAck>(
        co_await confirmed(client, mac, ConfirmedServiceChoice::AUDIT_LOG_QUERY, request));
}

awaitable<Result<Bytes>> audit_log_query_raw(BACnetClient& client, ServiceOctets mac, ServiceOctets service_data) {
    // The octets are sent as given, with no encoder to refuse a malformed query, and the reply
    // comes back undecoded. The caller answers for both formats and keeps service_data valid until
    // the call ends.
    co_return co_await client.confirmed_request(mac, ConfirmedServiceChoice::AUDIT_LOG_QUERY, service_data);
}

awaitable<Result<void>> confirmed_audit_notification(BACnetClient& client, ServiceOctets mac,
                                                     const AuditNotificationRequest& request) {
    // This form waits for the receiver's acknowledgement, so a lost or refused notification is
    // reported as an error. The unconfirmed form takes the same record but gives no such report.
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::CONFIRMED_AUDIT_NOTIFICATION, request));
}

awaitable<Result<void>> unconfirmed_audit_notification(BACnetClient& client, ServiceOctets mac,
                                                       const AuditNotificationRequest& request) {
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::UNCONFIRMED_AUDIT_NOTIFICATION, request);
}

awaitable<Result<void>> unconfirmed_audit_notification_raw(BACnetClient& client, ServiceOctets mac,
                                                           ServiceOctets service_data) {
    // The caller supplies finished service data, which bypasses encode_request and whatever checks
    // the AuditNotificationRequest encoder makes.
    co_return co_await client.unconfirmed_request(mac, UnconfirmedServiceChoice::UNCONFIRMED_AUDIT_NOTIFICATION,
                                                  service_data);
}

// ---------------------------------------------------------------------------
// Messages, private transfers, virtual terminals and groups.

awaitable<Result<void>> confirmed_text_message(BACnetClient& client, ServiceOctets mac,
                                               const TextMessageRequest& request) {
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::CONFIRMED_TEXT_MESSAGE, request));
}

awaitable<Result<void>> unconfirmed_text_message(BACnetClient& client, ServiceOctets mac,
                                                 const TextMessageRequest& request) {
    // The same record serves both kinds of text message. Here success tells nothing about
    // delivery; a message that must be known to have arrived belongs in confirmed_text_message.
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::UNCONFIRMED_TEXT_MESSAGE, request);
}

awaitable<Result<PrivateTransferAck>> confirmed_private_transfer(BACnetClient& client, ServiceOctets mac,
                                                                 const PrivateTransferRequest& request) {
    // Decoding covers the PrivateTransferAck record. Any vendor-specific result block within it is
    // for the caller to interpret.
    co_return decoded<PrivateTransferAck>(
        co_await confirmed(client, mac, ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER, request));
}

awaitable<Result<void>> unconfirmed_private_transfer(BACnetClient& client, ServiceOctets mac,
                                                     const PrivateTransferRequest& request) {
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::UNCONFIRMED_PRIVATE_TRANSFER, request);
}

awaitable<Result<VTOpenAck>> vt_open(BACnetClient& client, ServiceOctets mac, const VTOpenRequest& request) {
    // The acknowledgement is decoded rather than discarded because it carries the remote session
    // identifier, which later virtual terminal traffic needs.
    co_return decoded<VTOpenAck>(co_await confirmed(client, mac, ConfirmedServiceChoice::VT_OPEN, request));
}

awaitable<Result<void>> vt_close(BACnetClient& client, ServiceOctets mac, const VTCloseRequest& request) {
    co_return discarded(co_await confirmed(client, mac, ConfirmedServiceChoice::VT_CLOSE, request));
}

awaitable<Result<VTDataAck>> vt_data(BACnetClient& client, ServiceOctets mac, const VTDataRequest& request) {
    // A successful Result means that the acknowledgement was decoded, not that the peer took all
    // the data; check the returned VTDataAck before sending more.
    co_return decoded<VTDataAck>(co_await confirmed(client, mac, ConfirmedServiceChoice::VT_DATA, request));
}

awaitable<Result<void>> write_group(BACnetClient& client, ServiceOctets mac, const WriteGroupRequest& request) {
    // Group writes have no confirmed form, so a caller that needs to know whether the values were
    // applied has to read them back.
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::WRITE_GROUP, request);
}

}  // namespace bacnet
