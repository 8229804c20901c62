/*
 * Stateless decisions about a confirmed request: whether it goes forward, which PDU refuses it,
 * and how a long acknowledgement travels. Callers pass in the state, lengths and limits. On the
 * reply side, response_limit and segmented_reply_allowed yield the two values that
 * complex_ack_delivery weighs against the encoded length.
 */
#include "transactions/confirmed_response.hpp"

#include "service_registry.hpp"

#include <algorithm>

namespace bacnet {

std::optional<RejectReason> request_parameters_refusal(RequestParameters parameters,
                                                       std::span<const std::uint8_t> service_data) noexcept {
    if (parameters == RequestParameters::Required && service_data.empty()) {
        return RejectReason::MISSING_REQUIRED_PARAMETER;
    }
    if (parameters == RequestParameters::None && !service_data.empty()) return RejectReason::TOO_MANY_ARGUMENTS;
    return std::nullopt;
}

bool confirmed_request_admitted(CommunicationState state, ConfirmedServiceChoice choice) noexcept {
    // Only Disable filters. In any other state even a choice without a registry row passes here,
    // so this result alone does not mean the service exists.
    if (state != CommunicationState::Disable) return true;
    const ConfirmedService* service = find_confirmed_service(choice);
    return service != nullptr && service->served_while_disabled;
}

std::pair<ErrorClass, ErrorCode> error_pdu_class_and_code(const Error& error, ErrorClass otherwise_class,
                                                          ErrorCode otherwise_code) noexcept {
    const auto* protocol = error.as<Error::Protocol>();
    const auto enumerations = protocol != nullptr ? protocol->enumerations() : std::nullopt;
    return enumerations.value_or(std::pair{otherwise_class, otherwise_code});
}

Apdu error_reply(const Error& error, std::uint8_t invoke_id, ConfirmedServiceChoice service_choice) {
    // Rejects are taken first: error_pdu_class_and_code knows only protocol errors and would turn
    // a reject into its fallback pair.
    if (const auto* reject = error.as<Error::Reject>()) return Reject{invoke_id, reject->reason};
    const auto [error_class, error_code] = error_pdu_class_and_code(error);
    return ErrorPdu{.invoke_id = invoke_id,
                    .service_choice = service_choice,
                    .error_class = error_class,
                    .error_code = error_code,
                    .error_data = {}};
}

Apdu unrecognized_service_reply(std::uint8_t invoke_id) {
    return Reject{invoke_id, RejectReason::UNRECOGNIZED_SERVICE};
}

std::uint16_t response_limit(std::uint16_t requested_max_apdu, std::uint32_t configured_max_apdu) noexcept {
    // Capped before narrowing, since a bare cast wraps: 70000 would become 4464 instead of 65535.
    const auto configured = static_cast<std::uint16_t>(std::min<std::uint32_t>(configured_max_apdu, UINT16_MAX));
    return std::min(requested_max_apdu, configured);
}

bool segmented_reply_allowed(Segmentation configured, bool segmented_response_accepted) noexcept {
    // Leans on the numeric order of BACnet segmentation values: both (0) and transmit (1) lie
    // below receive (2), none (3) above.
    return configured.value < Segmentation::RECEIVE.value && segmented_response_accepted;
}

ComplexAckDelivery complex_ack_delivery(std::size_t encoded_length, std::uint16_t limit,
                                        bool segmented_allowed) noexcept {
    // The limit itself still fits: with a limit of 480, 480 octets go unsegmented and 481 do not.
    if (encoded_length <= limit) return ComplexAckDelivery::Unsegmented;
    return segmented_allowed ? ComplexAckDelivery::Segmented : ComplexAckDelivery::Abort;
}

}  // namespace bacnet
