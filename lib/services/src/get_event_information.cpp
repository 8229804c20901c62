/*
 * Writes the optional starting point of a GetEventInformation request and reads it back, and
 * writes the acknowledgement with its event summaries. An absent identifier and an empty body
 * stand for each other in both directions. The acknowledgement goes out in two passes, identifiers
 * checked first and octets written second, so a refused identifier late in the list leaves the
 * buffer as it was.
 */
#include "bacnet/services/get_event_information.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/services/common.hpp"

#include <array>
#include <utility>

namespace bacnet {

namespace {

// The set's bit 0 (to-offnormal) becomes the most significant bit of the
// bit string's data octet.
std::uint8_t transition_bits(std::uint8_t set) {
    std::uint8_t octet = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        // Mirrors the octet: bit 0 moves to 0x80 and bit 2 to 0x20, so a set of 0x05 becomes 0xA0.
        if ((set & (1U << bit)) != 0) octet = static_cast<std::uint8_t>(octet | (0x80U >> bit));
    }
    return octet;
}

void encode_transitions(ByteBuffer& buffer, std::uint8_t number, std::uint8_t set) {
    const std::array<std::uint8_t, 1> octet{transition_bits(set)};
    // The 5 is the bit string's count of unused bits, which leaves the top three bits of the octet
    // for the transitions. Bits 3 to 7 of the set would land in the unused part.
    encode_ctx_bit_string(buffer, number, 5, octet);
}

}  // namespace

Result<void> GetEventInformationRequest::encode(const GetEventInformationRequest& request, ByteBuffer& buffer) {
    if (!request.last_received_object_identifier) return {};
    return encode_ctx_object_id(buffer, 0, *request.last_received_object_identifier);
}

Result<GetEventInformationRequest> GetEventInformationRequest::decode(std::span<const std::uint8_t> data) {
    if (data.empty()) return GetEventInformationRequest{};
    TagReader reader(data);
    auto field = decode_context(reader, 0, "GetEventInformation last-received-object-identifier");
    if (!field) return fail(std::move(field.error()));
    // Surplus data is refused before the identifier is decoded, so it is the error reported when
    // both are wrong.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    auto id = ObjectIdentifier::decode(*field);
    if (!id) return fail(std::move(id.error()));
    return GetEventInformationRequest{*id};
}

Result<void> GetEventInformationAck::encode(const GetEventInformationAck& ack, ByteBuffer& buffer) {
    for (const EventSummary& summary : ack.list_of_event_summaries) {
        if (auto checked = check_object_identifier(summary.object_id); !checked) return checked;
    }
    // An empty list still gets its opening and closing tag.
    encode_opening_tag(buffer, 0);
    for (const EventSummary& summary : ack.list_of_event_summaries) {
        if (auto written = encode_ctx_object_id(buffer, 0, summary.object_id); !written) return written;
        encode_ctx_enumerated(buffer, 1, summary.event_state.value);
        encode_transitions(buffer, 2, summary.acknowledged_transitions);
        encode_opening_tag(buffer, 3);
        for (const BACnetTimeStamp& stamp : summary.event_time_stamps) encode_timestamp_choice(buffer, stamp);
        encode_closing_tag(buffer, 3);
        encode_ctx_enumerated(buffer, 4, summary.notify_type);
        encode_transitions(buffer, 5, summary.event_enable);
        encode_opening_tag(buffer, 6);
        for (const std::uint32_t priority : summary.event_priorities) encode_app_unsigned(buffer, priority);
        encode_closing_tag(buffer, 6);
    }
    encode_closing_tag(buffer, 0);
    // Stands after the list's closing tag, so its number 1 cannot be confused with the event
    // state's tag 1 inside a summary.
    encode_ctx_boolean(buffer, 1, ack.more_events);
    return {};
}

}  // namespace bacnet
