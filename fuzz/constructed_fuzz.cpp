// Constructed values from arbitrary octets: the first octet picks the
// decoder, the rest is its input.
// Invariants: nothing crashes; a decoder that takes an offset gives the same
// value behind a prefix, its end moved by the prefix; a decoded value
// encodes to octets that decode to the same value; where the input is in
// the encoder's own form (integers without leading zero octets, padding
// bits clear, booleans written 0x10 or 0x11) the encoding is exactly the
// octets decoded. Parameter lists that validate as extended parameters also
// validate as plain tagged sequences.
#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/fault_parameters.hpp"
#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/property_states.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/stage_limit_value.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/testing/read_at.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace bacnet;
using Span = std::span<const std::uint8_t>;

constexpr std::string_view name = "fuzz";
constexpr std::size_t prefix = 3;

void check(bool condition) {
    if (!condition) std::abort();
}

bool same_octets(Span a, Span b) { return std::ranges::equal(a, b); }

std::vector<std::uint8_t> behind_prefix(Span body) {
    std::vector<std::uint8_t> shifted(prefix, 0xFF);
    shifted.insert(shifted.end(), body.begin(), body.end());
    return shifted;
}

// The unsigned element at `at` has no leading zero octet; `next` is set past it.
bool minimal_unsigned_at(Span data, std::size_t at, std::size_t& next) {
    auto header = reading::read_at(data, at, reading::read_tag);
    check(header && header.next + header.value().lvt <= data.size());
    next = header.next + header.value().lvt;
    return header.value().lvt == 1 || data[header.next] != 0;
}

// [0] object identifier (five octets), [1] and optional [2] unsigned.
bool canonical_reference(Span data, std::size_t at, bool has_index) {
    std::size_t next = 0;
    if (!minimal_unsigned_at(data, at + 5, next)) return false;
    return !has_index || minimal_unsigned_at(data, next, next);
}

bool canonical_recipient(Span data, std::size_t at, const BACnetRecipient& recipient) {
    std::size_t next = 0;
    return recipient.as<BACnetRecipient::Device>() != nullptr || minimal_unsigned_at(data, at + 1, next);
}

bool canonical_destinations(Span data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto destination = reading::read_at(data, pos, decode_destination);
        check(destination.has_value());
        // Valid days 0x82 0x01 xx, two times of five octets, the recipient.
        if ((data[pos + 2] & 0x01) != 0) return false;
        const std::size_t recipient_at = pos + 13;
        auto recipient = reading::read_at(data, recipient_at, decode_recipient);
        check(recipient.has_value());
        if (!canonical_recipient(data, recipient_at, recipient.value())) return false;
        std::size_t flag_at = 0;
        if (!minimal_unsigned_at(data, recipient.next, flag_at)) return false;
        if (data[flag_at] != 0x10 && data[flag_at] != 0x11) return false;
        // Transitions 0x82 0x05 xx.
        if ((data[flag_at + 3] & 0x1F) != 0) return false;
        pos = destination.next;
    }
    return true;
}

void dopr_body(Span body) {
    auto decoded = reading::read_at(body, 0, decode_dopr_body, name);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_dopr_body, name);
    check(moved && moved.value() == decoded.value() && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_dopr_body(encoded, decoded.value()).has_value());
    if (canonical_reference(body, 0, decoded.value().property_array_index.has_value())) {
        check(same_octets(encoded.span(), body.first(decoded.next)));
    }
    auto round = reading::read_at(encoded.span(), 0, decode_dopr_body, name);
    check(round && round.value() == decoded.value() && round.next == encoded.size());
}

void object_property_reference(Span body) {
    auto decoded = decode_object_property_reference(body);
    if (!decoded) return;
    ByteBuffer encoded;
    check(encode_object_property_reference(encoded, *decoded).has_value());
    if (canonical_reference(body, 0, decoded->property_array_index.has_value())) {
        check(same_octets(encoded.span(), body));
    }
    auto round = decode_object_property_reference(encoded.span());
    check(round && *round == *decoded);
}

void setpoint_reference(Span body) {
    auto decoded = decode_setpoint_reference(body);
    if (!decoded) return;
    ByteBuffer encoded;
    encode_opening_tag(encoded, 0);
    if (decoded->reference) check(encode_object_property_reference(encoded, *decoded->reference).has_value());
    encode_closing_tag(encoded, 0);
    if (!decoded->reference || canonical_reference(body, 1, decoded->reference->property_array_index.has_value())) {
        check(same_octets(encoded.span(), body));
    }
    auto round = decode_setpoint_reference(encoded.span());
    check(round && *round == *decoded);
}

void device_object_reference(Span body) {
    auto decoded = reading::read_at(body, 0, decode_device_object_reference);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_device_object_reference);
    check(moved && moved.value() == decoded.value() && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_device_object_reference(encoded, decoded.value()).has_value());
    check(same_octets(encoded.span(), body.first(decoded.next)));
}

void recipient(Span body) {
    auto decoded = reading::read_at(body, 0, decode_recipient);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_recipient);
    check(moved && moved.value() == decoded.value() && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_recipient(encoded, decoded.value()).has_value());
    if (canonical_recipient(body, 0, decoded.value())) check(same_octets(encoded.span(), body.first(decoded.next)));
    auto round = reading::read_at(encoded.span(), 0, decode_recipient);
    check(round && round.value() == decoded.value() && round.next == encoded.size());
}

void destination_list(Span body) {
    auto decoded = decode_destination_list(body);
    if (!decoded) return;
    ByteBuffer encoded;
    check(encode_destination_list(encoded, *decoded).has_value());
    if (canonical_destinations(body)) check(same_octets(encoded.span(), body));
    auto round = decode_destination_list(encoded.span());
    check(round && *round == *decoded);
    for (const auto& destination : *decoded) check(destination_list_contains(*round, destination));
}

void stage_limit_value(Span body) {
    auto decoded = reading::read_at(body, 0, decode_stage_limit_value);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_stage_limit_value);
    check(moved && moved.next == decoded.next + prefix && moved.value().values == decoded.value().values);

    // Every accepted form is the encoder's; the limit and deadband compare
    // by their octets, NaNs included.
    ByteBuffer encoded;
    encode_stage_limit_value(encoded, decoded.value());
    check(same_octets(encoded.span(), body.first(decoded.next)));
}

void extended_parameters(Span body) {
    if (validate_extended_parameters(body, name)) check(validate_tlv_sequence(body, name).has_value());
}

// Numbers may arrive with leading zero octets, so the encoding is checked by
// decoding it again rather than against the input.
void property_state(Span body) {
    auto decoded = reading::read_at(body, 0, decode_property_state);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_property_state);
    check(moved && moved.value() == decoded.value() && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_property_state(encoded, decoded.value()).has_value());
    auto round = reading::read_at(encoded.span(), 0, decode_property_state);
    check(round && round.value() == decoded.value() && round.next == encoded.size());
}

// Values carry no equality, so the encoding stands in for the value: the
// encoding decodes whole to a value that encodes to the same octets.
void event_parameter(Span body) {
    auto decoded = reading::read_at(body, 0, decode_event_parameter);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_event_parameter);
    check(moved && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_event_parameter(encoded, decoded.value()).has_value());
    ByteBuffer moved_encoded;
    check(encode_event_parameter(moved_encoded, moved.value()).has_value());
    check(same_octets(encoded.span(), moved_encoded.span()));
    auto round = reading::read_at(encoded.span(), 0, decode_event_parameter);
    check(round && round.next == encoded.size());
    ByteBuffer again;
    check(encode_event_parameter(again, round.value()).has_value());
    check(same_octets(again.span(), encoded.span()));
}

// As for event parameters; out-of-range normal values of any numeric form
// re-encode as Doubles, so the encoding is compared with itself.
void fault_parameters(Span body) {
    auto decoded = reading::read_at(body, 0, decode_fault_parameters);
    if (!decoded) return;
    const auto shifted = behind_prefix(body);
    auto moved = reading::read_at(shifted, prefix, decode_fault_parameters);
    check(moved && moved.next == decoded.next + prefix);

    ByteBuffer encoded;
    check(encode_fault_parameters(encoded, decoded.value()).has_value());
    ByteBuffer moved_encoded;
    check(encode_fault_parameters(moved_encoded, moved.value()).has_value());
    check(same_octets(encoded.span(), moved_encoded.span()));
    auto round = reading::read_at(encoded.span(), 0, decode_fault_parameters);
    check(round && round.next == encoded.size());
    ByteBuffer again;
    check(encode_fault_parameters(again, round.value()).has_value());
    check(same_octets(again.span(), encoded.span()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    if (size == 0) return 0;
    const Span body(octets + 1, size - 1);
    switch (octets[0] % 12) {
        case 0: dopr_body(body); break;
        case 1: object_property_reference(body); break;
        case 2: setpoint_reference(body); break;
        case 3: device_object_reference(body); break;
        case 4: recipient(body); break;
        case 5: destination_list(body); break;
        case 6: stage_limit_value(body); break;
        case 7: (void)validate_tlv_sequence(body, name); break;
        case 8: extended_parameters(body); break;
        case 9: property_state(body); break;
        case 10: event_parameter(body); break;
        default: fault_parameters(body); break;
    }
    return 0;
}
