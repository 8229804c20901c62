#include "bacnet/server/confirmed_response.hpp"

#include <algorithm>
#include <array>

namespace bacnet {

namespace {
using enum ServiceLock;
using enum SuccessReply;

constexpr std::array<ConfirmedServiceEntry, 24> served_services{{
    {0, "AcknowledgeAlarm", Write, false, SimpleAck},
    {3, "GetAlarmSummary", Read, false, ComplexAck},
    {4, "GetEnrollmentSummary", Read, false, ComplexAck},
    {5, "SubscribeCOV", Read, true, SimpleAck},
    {6, "AtomicReadFile", Read, false, ComplexAck},
    {7, "AtomicWriteFile", Write, false, ComplexAck},
    {8, "AddListElement", Write, false, SimpleAck},
    {9, "RemoveListElement", Write, false, SimpleAck},
    {10, "CreateObject", Write, false, ComplexAck},
    // The COV table is locked after the handler, to drop the subscriptions.
    {11, "DeleteObject", Write, false, SimpleAck},
    {12, "ReadProperty", Read, false, ComplexAck},
    {14, "ReadPropertyMultiple", Read, false, ComplexAck},
    {15, "WriteProperty", Write, false, SimpleAck},
    {16, "WritePropertyMultiple", Write, false, SimpleAck},
    {17, "DeviceCommunicationControl", None, false, SimpleAck},
    {19, "ConfirmedTextMessage", None, false, SimpleAck},
    {20, "ReinitializeDevice", None, false, SimpleAck},
    {26, "ReadRange", Read, false, ComplexAck},
    {27, "LifeSafetyOperation", ReadThenWrite, false, SimpleAck},
    {28, "SubscribeCOVProperty", Read, true, SimpleAck},
    {29, "GetEventInformation", Read, false, ComplexAck},
    {30, "SubscribeCOVPropertyMultiple", Read, true, SimpleAck},
    {32, "ConfirmedAuditNotification", Write, false, SimpleAck},
    {33, "AuditLogQuery", Read, false, ComplexAck},
}};

constexpr std::uint8_t device_communication_control = ConfirmedServiceChoice::DEVICE_COMMUNICATION_CONTROL.value;
constexpr std::uint8_t reinitialize_device = ConfirmedServiceChoice::REINITIALIZE_DEVICE.value;
}  // namespace

const ConfirmedServiceEntry* find_confirmed_service(std::uint8_t choice) noexcept {
    auto it = std::ranges::find(served_services, choice, &ConfirmedServiceEntry::choice);
    return it == served_services.end() ? nullptr : &*it;
}

bool confirmed_request_admitted(CommunicationState state, std::uint8_t choice) noexcept {
    return state != CommunicationState::Disable || choice == device_communication_control ||
           choice == reinitialize_device;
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
