/*
 * Holds the decisions around answering a confirmed request: whether the service is served, whether
 * its parameters and the communication state permit it, which PDU reports a failure, and how a
 * long acknowledgement is delivered. The functions keep no state and send nothing; each returns
 * its verdict for the caller to act on. The service table is the one piece of data they share, and
 * it is constant.
 */
#include "bacnet/server/confirmed_response.hpp"

#include <algorithm>
#include <array>

namespace bacnet {

namespace {
using enum SuccessReply;
using C = ConfirmedServiceChoice;

// A further service needs the array size raised as well, or the initialiser does not compile. Rows
// without a fourth field take the default parameter rule of ConfirmedServiceEntry. Choices must
// stay unique, as the lookup stops at the first match.
constexpr std::array<ConfirmedServiceEntry, 24> served_services{{
    {C::ACKNOWLEDGE_ALARM.value, "AcknowledgeAlarm", SimpleAck},
    {C::GET_ALARM_SUMMARY.value, "GetAlarmSummary", ComplexAck, RequestParameters::None},
    {C::GET_ENROLLMENT_SUMMARY.value, "GetEnrollmentSummary", ComplexAck},
    {C::SUBSCRIBE_COV.value, "SubscribeCOV", SimpleAck},
    {C::ATOMIC_READ_FILE.value, "AtomicReadFile", ComplexAck},
    {C::ATOMIC_WRITE_FILE.value, "AtomicWriteFile", ComplexAck},
    {C::ADD_LIST_ELEMENT.value, "AddListElement", SimpleAck},
    {C::REMOVE_LIST_ELEMENT.value, "RemoveListElement", SimpleAck},
    {C::CREATE_OBJECT.value, "CreateObject", ComplexAck},
    {C::DELETE_OBJECT.value, "DeleteObject", SimpleAck},
    {C::READ_PROPERTY.value, "ReadProperty", ComplexAck},
    {C::READ_PROPERTY_MULTIPLE.value, "ReadPropertyMultiple", ComplexAck},
    {C::WRITE_PROPERTY.value, "WriteProperty", SimpleAck},
    {C::WRITE_PROPERTY_MULTIPLE.value, "WritePropertyMultiple", SimpleAck},
    {C::DEVICE_COMMUNICATION_CONTROL.value, "DeviceCommunicationControl", SimpleAck},
    {C::CONFIRMED_TEXT_MESSAGE.value, "ConfirmedTextMessage", SimpleAck},
    {C::REINITIALIZE_DEVICE.value, "ReinitializeDevice", SimpleAck},
    {C::READ_RANGE.value, "ReadRange", ComplexAck},
    {C::LIFE_SAFETY_OPERATION.value, "LifeSafetyOperation", SimpleAck},
    {C::SUBSCRIBE_COV_PROPERTY.value, "SubscribeCOVProperty", SimpleAck},
    {C::GET_EVENT_INFORMATION.value, "GetEventInformation", ComplexAck, RequestParameters::Optional},
    {C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value, "SubscribeCOVPropertyMultiple", SimpleAck},
    {C::CONFIRMED_AUDIT_NOTIFICATION.value, "ConfirmedAuditNotification", SimpleAck},
    {C::AUDIT_LOG_QUERY.value, "AuditLogQuery", ComplexAck},
}};

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// service is not served.
const ConfirmedServiceEntry* find_confirmed_service(std::uint8_t choice) noexcept {
    auto it = std::ranges::find(served_services, choice, &ConfirmedServiceEntry::choice);
    return it == served_services.end() ? nullptr : &*it;
}

// Looks only at whether there is any data, not at its content. Optional passes either way, and an
// empty result means no objection.
std::optional<RejectReason> request_parameters_refusal(RequestParameters parameters,
                                                       std::span<const std::uint8_t> service_data) noexcept {
    if (parameters == RequestParameters::Required && service_data.empty()) {
        return RejectReason::MISSING_REQUIRED_PARAMETER;
    }
    if (parameters == RequestParameters::None && !service_data.empty()) return RejectReason::TOO_MANY_ARGUMENTS;
    return std::nullopt;
}

// Even in the Disable state these two services get through, so that a peer can still enable
// communication again or restart the device. In the other states every choice is admitted.
bool confirmed_request_admitted(CommunicationState state, std::uint8_t choice) noexcept {
    return state != CommunicationState::Disable || choice == C::DEVICE_COMMUNICATION_CONTROL.value ||
           choice == C::REINITIALIZE_DEVICE.value;
}

// A Reject error becomes a Reject PDU, which carries no service choice. Everything else becomes an
// Error PDU, with (SERVICES, OTHER) standing unless a protocol error supplies its own pair.
Apdu error_reply(const Error& error, std::uint8_t invoke_id, std::uint8_t service_choice) {
    if (const auto* reject = error.as<Error::Reject>()) return Reject{invoke_id, reject->reason};
    ErrorPdu pdu{.invoke_id = invoke_id,
                 .service_choice = service_choice,
                 .error_class = ErrorClass::SERVICES.value,
                 .error_code = ErrorCode::OTHER.value,
                 .error_data = {}};
    if (const auto* protocol = error.as<Error::Protocol>()) {
        // Class and code are 16-bit on the wire; a wider value is no BACnet
        // error and falls back to (SERVICES, OTHER).
        if (protocol->error_class <= UINT16_MAX && protocol->error_code <= UINT16_MAX) {
            // Both values are taken or neither: class 2 with code 70000 keeps the default pair.
            pdu.error_class = static_cast<std::uint16_t>(protocol->error_class);
            pdu.error_code = static_cast<std::uint16_t>(protocol->error_code);
        }
    }
    return pdu;
}

Apdu unrecognized_service_reply(std::uint8_t invoke_id) {
    return Reject{invoke_id, RejectReason::UNRECOGNIZED_SERVICE.value};
}

std::uint16_t response_limit(std::uint16_t requested_max_apdu, std::uint32_t configured_max_apdu) noexcept {
    // Clamped before narrowing, because a plain cast would turn 65536 into 0. With 70000
    // configured and 480 requested, this gives 65535 and the limit is 480.
    const auto configured = static_cast<std::uint16_t>(std::min<std::uint32_t>(configured_max_apdu, UINT16_MAX));
    return std::min(requested_max_apdu, configured);
}

// Relies on the numeric order of the BACnet enumeration: the values below RECEIVE, both (0) and
// transmit (1), are those that can send segments. The requester must accept segments too.
bool segmented_reply_allowed(Segmentation configured, bool segmented_response_accepted) noexcept {
    return configured.value < Segmentation::RECEIVE.value && segmented_response_accepted;
}

// The limit is inclusive: at 480, a reply of 480 octets goes whole, while one of 481 is segmented
// or, where that is not allowed, aborted.
ComplexAckDelivery complex_ack_delivery(std::size_t encoded_length, std::uint16_t limit,
                                        bool segmented_allowed) noexcept {
    if (encoded_length <= limit) return ComplexAckDelivery::Unsegmented;
    return segmented_allowed ? ComplexAckDelivery::Segmented : ComplexAckDelivery::Abort;
}

}  // namespace bacnet
