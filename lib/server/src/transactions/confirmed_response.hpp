// How a confirmed request is admitted and answered: the communication-control
// gate, the kinds of reply the services give (their rows are in
// service_registry.hpp), the error rule that turns a handler's error into an
// Error or Reject PDU, and the choice between an unsegmented Complex-ACK, a
// segmented one and an Abort.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/server/communication_control.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace bacnet {

enum class SuccessReply : std::uint8_t { SimpleAck, ComplexAck };

/// What a service's request carries.
enum class RequestParameters : std::uint8_t {
    /// Nothing: any octet is an argument too many (GetAlarmSummary).
    None,
    /// Only optional parameters: an empty request is whole (GetEventInformation, Who-Is).
    Optional,
    /// At least one required parameter: an empty request lacks it.
    Required,
};

/// The refusal every request gets before its decoder runs, alike for all
/// services: an empty request of a service with required parameters is
/// MISSING_REQUIRED_PARAMETER, any octet for a service that takes none
/// TOO_MANY_ARGUMENTS. A confirmed request is answered with a Reject of
/// that reason, an unconfirmed one dropped. Octets left after the last
/// parameter are the decoders' to refuse, with TOO_MANY_ARGUMENTS too.
std::optional<RejectReason> request_parameters_refusal(RequestParameters parameters,
                                                       std::span<const std::uint8_t> service_data) noexcept;

/// Whether a confirmed request of `choice` is served in `state`: while
/// communication is disabled only the services whose rows say so are. A
/// request that is not is dropped without reply.
bool confirmed_request_admitted(CommunicationState state, ConfirmedServiceChoice choice) noexcept;

/// The class and code an error PDU carries for `error`: a protocol error's
/// own, the `otherwise` pair for any other error and for a protocol error
/// whose class or code is wider than the PDU's 16 bits.
std::pair<ErrorClass, ErrorCode> error_pdu_class_and_code(const Error& error,
                                                          ErrorClass otherwise_class = ErrorClass::SERVICES,
                                                          ErrorCode otherwise_code = ErrorCode::OTHER) noexcept;

/// A handler's error as the reply PDU: a protocol error as an Error PDU with
/// its class and code, a reject as a Reject PDU, any other error (a class or
/// code wider than 16 bits included) as the Error PDU (SERVICES, OTHER).
Apdu error_reply(const Error& error, std::uint8_t invoke_id, ConfirmedServiceChoice service_choice);
/// The reply to a choice nobody serves.
Apdu unrecognized_service_reply(std::uint8_t invoke_id);

/// The largest reply APDU this requester takes: the smaller of what it
/// accepts and what this device is configured for.
std::uint16_t response_limit(std::uint16_t requested_max_apdu, std::uint32_t configured_max_apdu) noexcept;
/// Replies may be segmented when this device transmits segments and the
/// requester accepts them.
bool segmented_reply_allowed(Segmentation configured, bool segmented_response_accepted) noexcept;

enum class ComplexAckDelivery : std::uint8_t {
    Unsegmented,
    Segmented,
    /// Too long, and segmentation is not allowed: Abort
    /// SEGMENTATION_NOT_SUPPORTED.
    Abort,
};

ComplexAckDelivery complex_ack_delivery(std::size_t encoded_length, std::uint16_t limit,
                                        bool segmented_allowed) noexcept;

}  // namespace bacnet
