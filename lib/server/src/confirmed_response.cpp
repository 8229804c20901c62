#include "bacnet/server/confirmed_response.hpp"

#include <algorithm>
#include <array>

namespace bacnet {

namespace {
using enum ServiceLock;
using enum SuccessReply;
using C = ConfirmedServiceChoice;

constexpr std::array<ConfirmedServiceEntry, 24> served_services{{
    {C::ACKNOWLEDGE_ALARM.value, "AcknowledgeAlarm", Write, false, SimpleAck},
    {C::GET_ALARM_SUMMARY.value, "GetAlarmSummary", Read, false, ComplexAck, RequestParameters::None},
    {C::GET_ENROLLMENT_SUMMARY.value, "GetEnrollmentSummary", Read, false, ComplexAck},
    {C::SUBSCRIBE_COV.value, "SubscribeCOV", Read, true, SimpleAck},
    {C::ATOMIC_READ_FILE.value, "AtomicReadFile", Read, false, ComplexAck},
    {C::ATOMIC_WRITE_FILE.value, "AtomicWriteFile", Write, false, ComplexAck},
    {C::ADD_LIST_ELEMENT.value, "AddListElement", Write, false, SimpleAck},
    {C::REMOVE_LIST_ELEMENT.value, "RemoveListElement", Write, false, SimpleAck},
    {C::CREATE_OBJECT.value, "CreateObject", Write, false, ComplexAck},
    // The COV table is locked after the handler, to drop the subscriptions.
    {C::DELETE_OBJECT.value, "DeleteObject", Write, false, SimpleAck},
    {C::READ_PROPERTY.value, "ReadProperty", Read, false, ComplexAck},
    {C::READ_PROPERTY_MULTIPLE.value, "ReadPropertyMultiple", Read, false, ComplexAck},
    {C::WRITE_PROPERTY.value, "WriteProperty", Write, false, SimpleAck},
    {C::WRITE_PROPERTY_MULTIPLE.value, "WritePropertyMultiple", Write, false, SimpleAck},
    {C::DEVICE_COMMUNICATION_CONTROL.value, "DeviceCommunicationControl", None, false, SimpleAck},
    {C::CONFIRMED_TEXT_MESSAGE.value, "ConfirmedTextMessage", None, false, SimpleAck},
    {C::REINITIALIZE_DEVICE.value, "ReinitializeDevice", None, false, SimpleAck},
    {C::READ_RANGE.value, "ReadRange", Read, false, ComplexAck},
    {C::LIFE_SAFETY_OPERATION.value, "LifeSafetyOperation", ReadThenWrite, false, SimpleAck},
    {C::SUBSCRIBE_COV_PROPERTY.value, "SubscribeCOVProperty", Read, true, SimpleAck},
    {C::GET_EVENT_INFORMATION.value, "GetEventInformation", Read, false, ComplexAck, RequestParameters::Optional},
    {C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value, "SubscribeCOVPropertyMultiple", Read, true, SimpleAck},
    {C::CONFIRMED_AUDIT_NOTIFICATION.value, "ConfirmedAuditNotification", Write, false, SimpleAck},
    {C::AUDIT_LOG_QUERY.value, "AuditLogQuery", Read, false, ComplexAck},
}};

}  // namespace

const ConfirmedServiceEntry* find_confirmed_service(std::uint8_t choice) noexcept {
    auto it = std::ranges::find(served_services, choice, &ConfirmedServiceEntry::choice);
    return it == served_services.end() ? nullptr : &*it;
}

std::optional<RejectReason> request_parameters_refusal(RequestParameters parameters,
                                                       std::span<const std::uint8_t> service_data) noexcept {
    if (parameters == RequestParameters::Required && service_data.empty()) {
        return RejectReason::MISSING_REQUIRED_PARAMETER;
    }
    if (parameters == RequestParameters::None && !service_data.empty()) return RejectReason::TOO_MANY_ARGUMENTS;
    return std::nullopt;
}

bool confirmed_request_admitted(CommunicationState state, std::uint8_t choice) noexcept {
    return state != CommunicationState::Disable || choice == C::DEVICE_COMMUNICATION_CONTROL.value ||
           choice == C::REINITIALIZE_DEVICE.value;
}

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
    const auto configured = static_cast<std::uint16_t>(std::min<std::uint32_t>(configured_max_apdu, UINT16_MAX));
    return std::min(requested_max_apdu, configured);
}

bool segmented_reply_allowed(Segmentation configured, bool segmented_response_accepted) noexcept {
    return configured.value < Segmentation::RECEIVE.value && segmented_response_accepted;
}

ComplexAckDelivery complex_ack_delivery(std::size_t encoded_length, std::uint16_t limit,
                                        bool segmented_allowed) noexcept {
    if (encoded_length <= limit) return ComplexAckDelivery::Unsegmented;
    return segmented_allowed ? ComplexAckDelivery::Segmented : ComplexAckDelivery::Abort;
}

}  // namespace bacnet
