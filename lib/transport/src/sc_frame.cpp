/*
 * Converts BACnet/SC messages to and from octets and decides what to do with faulty ones. A frame
 * is a function octet, a control octet and a two-octet message id, then the VMACs and option lists
 * that the control octet announces, then the payload. `decode_message` checks only that framing;
 * payloads are checked by `decode_sc_bvlc_result` and `connect_message_error`. The `validate_`
 * functions admit a message, drop it or reject it with a ready-encoded NAK, and need the raw
 * octets because a NAK for a header option quotes that option's marker.
 */
#include "bacnet/transport/sc_frame.hpp"

#include "bacnet/encoding/octet_cursor.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace bacnet {

namespace {

// In the order of the enumerators in `ScFunction`, since `text` indexes by value. Unknown has no
// row and is handled before the lookup.
constexpr std::array<std::string_view, 13> function_names{
    "Result",        "EncapsulatedNpdu",          "AddressResolution", "AddressResolutionAck",
    "Advertisement", "AdvertisementSolicitation", "ConnectRequest",    "ConnectAccept",
    "DisconnectRequest", "DisconnectAck",         "HeartbeatRequest",  "HeartbeatAck",
    "ProprietaryMessage",
};

ScVmac read_vmac(OctetCursor& cursor) noexcept { return cursor.array<sc_vmac_size>(); }

bool is_control_function(ScFunction function) noexcept {
    switch (function.name()) {
        case ScFunction::DisconnectRequest:
        case ScFunction::DisconnectAck:
        case ScFunction::HeartbeatRequest:
        case ScFunction::HeartbeatAck:
            return true;
        default:
            return false;
    }
}

bool has_must_understand(std::span<const ScOption> options) noexcept {
    return std::ranges::any_of(options, &ScOption::must_understand);
}

/// The encoded NAK of an admission check: class COMMUNICATION, no details,
/// addressed to the offending message's originating VMAC.
ScAdmission reject_with(const ScMessage& message, ScFunction result_for, std::uint8_t marker, ErrorCode code) {
    // A message without an originating VMAC gets a NAK without a destination VMAC.
    return ScAdmission::reject(encode_sc_message(build_bvlc_result_nak(
        message.message_id, result_for, marker, message.originating_vmac, ErrorClass::COMMUNICATION, code)));
}

// Decodes each sequence to its code point, so that well-formed bits with a forbidden value are
// found as well. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and passes; ED A0 80 gives 0xD800, a
// surrogate, and fails. Empty input is valid.
bool is_valid_utf8(std::span<const std::uint8_t> octets) noexcept {
    std::size_t i = 0;
    while (i < octets.size()) {
        const std::uint8_t lead = octets[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only start overlong forms of values below
        // 0x80.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The remaining count includes the lead octet, so a sequence needs `extra` + 1 octets;
        // this keeps `octets[i + k]` in range.
        if (octets.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = octets[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<ScVmac> sc_vmac_from(std::span<const std::uint8_t> octets) noexcept {
    if (octets.size() != sc_vmac_size) return std::nullopt;
    ScVmac vmac{};
    std::ranges::copy(octets, vmac.begin());
    return vmac;
}

std::string ScFunction::text() const {
    if (name_ == Unknown) return fmt::format("Unknown({})", code_);
    return std::string(function_names[static_cast<std::size_t>(name_)]);
}

// Each option is a marker octet, then a two-octet length and the data if there is any.
// More-follows is set on all but the last. An empty list writes nothing, which the decoder cannot
// read as a list, so `encode_sc_message` leaves the control bit clear for it.
void encode_sc_options(ByteBuffer& buffer, std::span<const ScOption> options) {
    for (std::size_t i = 0; i < options.size(); ++i) {
        const ScOption& option = options[i];
        std::uint8_t marker = option.option_type & sc_marker::type_mask;
        if (i + 1 < options.size()) marker |= sc_marker::more_follows;
        if (option.must_understand) marker |= sc_marker::must_understand;
        if (!option.data.empty()) marker |= sc_marker::header_data;
        buffer.put_u8(marker);
        if (!option.data.empty()) {
            // Two octets hold lengths up to 65535; `to_data_options` enforces this limit for
            // attributes.
            buffer.put_u16(static_cast<std::uint16_t>(option.data.size()));
            buffer.append(option.data);
        }
    }
}

void encode_sc_message(ByteBuffer& buffer, const ScMessage& message) {
    // The control octet precedes everything it announces, so presence is settled first. The fields
    // below must keep their order, as `decode_message` finds them by position.
    std::uint8_t control = 0;
    if (message.originating_vmac) control |= sc_control::originating_vmac;
    if (message.destination_vmac) control |= sc_control::destination_vmac;
    if (!message.destination_options.empty()) control |= sc_control::destination_options;
    if (!message.data_options.empty()) control |= sc_control::data_options;
    buffer.put_u8(message.function.code());
    buffer.put_u8(control);
    buffer.put_u16(message.message_id);
    if (message.originating_vmac) buffer.append(*message.originating_vmac);
    if (message.destination_vmac) buffer.append(*message.destination_vmac);
    if (!message.destination_options.empty()) encode_sc_options(buffer, message.destination_options);
    if (!message.data_options.empty()) encode_sc_options(buffer, message.data_options);
    buffer.append(message.payload);
}

Bytes encode_sc_message(const ScMessage& message) {
    ByteBuffer buffer(sc_header_size + 2 * sc_vmac_size + message.payload.size());
    encode_sc_message(buffer, message);
    return std::move(buffer).freeze();
}

// Reads options from `offset` until one lacks the more-follows bit. At least one is required, so
// call it only when the control octet announces a list. `offset` moves past the list on success
// and is untouched on error.
Result<std::vector<ScOption>> decode_sc_options(std::span<const std::uint8_t> octets, std::size_t& offset) {
    OctetCursor cursor(octets, offset);
    std::vector<ScOption> options;
    while (true) {
        if (!cursor.has(1)) return fail(Error::decoding(cursor.offset(), "SC option truncated"));
        const std::size_t marker_at = cursor.offset();
        const std::uint8_t marker = cursor.u8();
        ScOption option{.option_type = static_cast<std::uint8_t>(marker & sc_marker::type_mask),
                        .must_understand = (marker & sc_marker::must_understand) != 0,
                        .data = {}};
        if (option.option_type == 0) return fail(Error::decoding(marker_at, "invalid SC option type 0"));
        if ((marker & sc_marker::header_data) != 0) {
            if (!cursor.has(2)) return fail(Error::decoding(marker_at + 1, "SC option length truncated"));
            const std::size_t length = cursor.u16();
            if (!cursor.has(length)) return fail(Error::decoding(marker_at + 3, "SC option data truncated"));
            const auto data = cursor.take(length);
            option.data.assign(data.begin(), data.end());
        }
        // Tested before adding, so exactly `sc_max_options` options are accepted and one more is
        // refused.
        if (options.size() == sc_max_options) return fail(Error::decoding(cursor.offset(), "too many SC options"));
        options.push_back(std::move(option));
        if ((marker & sc_marker::more_follows) == 0) break;
    }
    offset = cursor.offset();
    return options;
}

namespace {

// The message of `octets`; its payload a slice of `owner` when given (the
// buffer `octets` lies in), else a copy.
Result<ScMessage> decode_message(std::span<const std::uint8_t> octets, const Bytes* owner) {
    // Covers the function, control and id reads below, which have no check of their own.
    if (octets.size() < sc_header_size) return fail(Error::decoding(0, "BACnet/SC message too short"));
    OctetCursor cursor(octets);
    ScMessage message;
    message.function = ScFunction::from_code(cursor.u8());
    const std::uint8_t control = cursor.u8();
    if ((control & sc_control::reserved) != 0) return fail(Error::decoding(1, "reserved BACnet/SC control bits set"));
    message.message_id = cursor.u16();
    if ((control & sc_control::originating_vmac) != 0) {
        if (!cursor.has(sc_vmac_size)) return fail(Error::decoding(cursor.offset(), "truncated originating VMAC"));
        message.originating_vmac = read_vmac(cursor);
    }
    if ((control & sc_control::destination_vmac) != 0) {
        if (!cursor.has(sc_vmac_size)) return fail(Error::decoding(cursor.offset(), "truncated destination VMAC"));
        message.destination_vmac = read_vmac(cursor);
    }
    // `at` runs through both option lists: the first call leaves it at the start of the second
    // list, or at the payload. With both VMACs and no options the payload starts at 4 + 6 + 6 =
    // 16.
    std::size_t at = cursor.offset();
    if ((control & sc_control::destination_options) != 0) {
        auto options = decode_sc_options(octets, at);
        if (!options) return fail(std::move(options.error()));
        message.destination_options = std::move(*options);
    }
    if ((control & sc_control::data_options) != 0) {
        auto options = decode_sc_options(octets, at);
        if (!options) return fail(std::move(options.error()));
        message.data_options = std::move(*options);
    }
    // Whatever is left is the payload, possibly empty; the frame has no length field to compare it
    // with.
    OctetCursor payload(octets, at);
    message.payload = owner != nullptr ? owner->slice_of(payload.rest()) : Bytes::copy_from(payload.rest());
    return message;
}

}  // namespace

Result<ScMessage> decode_sc_message(std::span<const std::uint8_t> octets) { return decode_message(octets, nullptr); }

Result<ScMessage> decode_sc_message(const Bytes& octets) { return decode_message(octets.span(), &octets); }

// Finds the marker a NAK must quote by walking the raw octets, as decoded options no longer hold
// it. The whole octet is returned, flag bits included. A truncated list, a type of 0 or a list
// without such an option gives nothing.
std::optional<std::uint8_t> first_must_understand_destination_option_marker(
    std::span<const std::uint8_t> octets) noexcept {
    if (octets.size() < sc_header_size) return std::nullopt;
    const std::uint8_t control = octets[1];
    if ((control & (sc_control::reserved | sc_control::destination_options)) != sc_control::destination_options) {
        return std::nullopt;
    }
    std::size_t at = sc_header_size;
    if ((control & sc_control::originating_vmac) != 0) at += sc_vmac_size;
    if ((control & sc_control::destination_vmac) != 0) at += sc_vmac_size;
    while (at < octets.size()) {
        const std::uint8_t marker = octets[at];
        if ((marker & sc_marker::type_mask) == 0) return std::nullopt;
        std::size_t size = 1;
        if ((marker & sc_marker::header_data) != 0) {
            if (octets.size() - at < 3) return std::nullopt;
            // Marker, two length octets and the data: length octets 0x00 0x02 give 3 + 2 = 5, so
            // the next marker is 5 octets on.
            size = 3 + ((std::size_t{octets[at + 1]} << 8) | octets[at + 2]);
        }
        // Comes before the must-understand test, so an option whose data is cut off is never
        // quoted.
        if (octets.size() - at < size) return std::nullopt;
        if ((marker & sc_marker::must_understand) != 0) return marker;
        if ((marker & sc_marker::more_follows) == 0) return std::nullopt;
        at += size;
    }
    return std::nullopt;
}

// An ACK is exactly two octets, the function answered and the result code. A NAK adds a marker
// octet, class and code of two octets each, and optional details up to the end of the payload.
Result<ScBvlcResult> decode_sc_bvlc_result(const ScMessage& message) {
    if (message.function != ScFunction::Result) return fail(Error::decoding(0, "SC message is not BVLC-Result"));
    if (!message.data_options.empty()) {
        return fail(Error::decoding(4, "BVLC-Result shall not convey data options"));
    }
    OctetCursor cursor(message.payload);
    if (!cursor.has(2)) return fail(Error::decoding(0, "BVLC-Result payload too short"));
    const ScFunction result_for = ScFunction::from_code(cursor.u8());
    const std::uint8_t code = cursor.u8();
    if (code == static_cast<std::uint8_t>(ScResultCode::Ack)) {
        if (cursor.remaining() > 0) return fail(Error::decoding(2, "BVLC-Result ACK has trailing error fields"));
        return ScBvlcResult{ScBvlcResult::Ack{result_for}};
    }
    if (code != static_cast<std::uint8_t>(ScResultCode::Nak)) {
        return fail(Error::decoding(1, fmt::format("unknown BACnet/SC BVLC-Result code {:#04x}", code)));
    }
    // Two octets are already consumed; the five needed here are marker, class and code.
    if (!cursor.has(sc_nak_payload_size - 2)) return fail(Error::decoding(2, "BVLC-Result NAK payload too short"));
    ScBvlcResult::Nak nak{.result_for = result_for,
                          .error_header_marker = cursor.u8(),
                          .error_class = ErrorClass{0},
                          .error_code = ErrorCode{0},
                          .error_details = {}};
    nak.error_class = ErrorClass{cursor.u16()};
    nak.error_code = ErrorCode{cursor.u16()};
    const auto details = cursor.rest();
    // Checked before the details become a string, which `ScConnectError::message` puts into its
    // text. Empty details pass.
    if (!is_valid_utf8(details)) {
        return fail(Error::decoding(sc_nak_payload_size, "BVLC-Result error details are not UTF-8"));
    }
    nak.error_details.assign(details.begin(), details.end());
    return ScBvlcResult{std::move(nak)};
}

// Returns the first fault of a Connect-Request or Connect-Accept, as the code a NAK would carry.
// Nothing is returned both for a sound message and for any other function, so callers check the
// function themselves. The order decides which code is reported when several faults coincide.
std::optional<ErrorCode> connect_message_error(const ScMessage& message) {
    if (message.function != ScFunction::ConnectRequest && message.function != ScFunction::ConnectAccept) {
        return std::nullopt;
    }
    if (message.originating_vmac || message.destination_vmac || !message.data_options.empty()) {
        return ErrorCode::PARAMETER_OUT_OF_RANGE;
    }
    // A payload of the wrong size has three codes: with 26 octets expected, 0 give
    // PAYLOAD_EXPECTED, 25 give MESSAGE_INCOMPLETE and 27 give INCONSISTENT_PARAMETERS.
    if (message.payload.empty()) return ErrorCode::PAYLOAD_EXPECTED;
    if (message.payload.size() < sc_connect_payload_size) return ErrorCode::MESSAGE_INCOMPLETE;
    if (message.payload.size() > sc_connect_payload_size) return ErrorCode::INCONSISTENT_PARAMETERS;
    // The size tests above guarantee enough octets for a VMAC, so the optional is never empty.
    if (!is_valid_sc_vmac(*sc_vmac_from(message.payload.span().first(sc_vmac_size)))) {
        return ErrorCode::PARAMETER_OUT_OF_RANGE;
    }
    if (has_must_understand(message.destination_options)) return ErrorCode::HEADER_NOT_UNDERSTOOD;
    return std::nullopt;
}

// `octets` must be the frame that `message` was decoded from, since the marker quoted in a NAK is
// looked up there. Other functions are admitted unchecked.
ScAdmission validate_connect_request(const ScMessage& message, std::span<const std::uint8_t> octets) {
    if (message.function != ScFunction::ConnectRequest) return ScAdmission::admit();
    if (message.originating_vmac || message.destination_vmac) {
        // A broadcast is not answered, and an invalid originating VMAC leaves no address to answer
        // to, so both are dropped before a NAK is built.
        if (message.destination_vmac == sc_broadcast_vmac) return ScAdmission::drop();
        if (message.originating_vmac && !is_valid_sc_vmac(*message.originating_vmac)) return ScAdmission::drop();
        return reject_with(message, ScFunction::ConnectRequest, 0, ErrorCode::PARAMETER_OUT_OF_RANGE);
    }
    // Without header VMACs the structural check decides from its
    // data-options row onward.
    const std::optional<ErrorCode> fault = connect_message_error(message);
    if (!fault) return ScAdmission::admit();
    // Stays 0 unless a header option is at fault. If that option cannot be found in the octets, no
    // NAK is sent.
    std::uint8_t marker = 0;
    if (*fault == ErrorCode::HEADER_NOT_UNDERSTOOD) {
        const auto found = first_must_understand_destination_option_marker(octets);
        if (!found) return ScAdmission::drop();
        marker = *found;
    }
    return reject_with(message, ScFunction::ConnectRequest, marker, *fault);
}

// Checks disconnect and heartbeat messages, which may carry neither VMACs, data options nor
// payload. The first fault found sets the code, and the steps after it only decide whether a NAK
// may be sent at all.
ScAdmission validate_control(const ScMessage& message, std::span<const std::uint8_t> octets, bool hub_side) {
    if (!is_control_function(message.function)) return ScAdmission::admit();
    ErrorCode fault;
    if (message.originating_vmac || message.destination_vmac || !message.data_options.empty()) {
        fault = ErrorCode::PARAMETER_OUT_OF_RANGE;
    } else if (!message.payload.empty()) {
        fault = ErrorCode::INCONSISTENT_PARAMETERS;
    } else if (has_must_understand(message.destination_options)) {
        fault = ErrorCode::HEADER_NOT_UNDERSTOOD;
    } else {
        return ScAdmission::admit();
    }
    // Away from the hub side, a faulty message that names a destination is never answered; the hub
    // side goes on to the tests below.
    if (!hub_side && message.destination_vmac) return ScAdmission::drop();
    std::uint8_t marker = 0;
    if (fault == ErrorCode::HEADER_NOT_UNDERSTOOD) {
        const auto found = first_must_understand_destination_option_marker(octets);
        if (!found) return ScAdmission::drop();
        marker = *found;
    }
    // Acknowledgements are never answered.
    if (message.function == ScFunction::DisconnectAck || message.function == ScFunction::HeartbeatAck) {
        return ScAdmission::drop();
    }
    if (message.destination_vmac == sc_broadcast_vmac) return ScAdmission::drop();
    if (message.originating_vmac && !is_valid_sc_vmac(*message.originating_vmac)) return ScAdmission::drop();
    return reject_with(message, message.function, marker, fault);
}

// Turns attributes into options in the same order and refuses the whole set at the first bad one.
// An empty set gives an empty list.
Result<std::vector<ScOption>> to_data_options(std::span<const DataAttribute> attributes) {
    if (attributes.size() > sc_max_options) {
        return fail(Error::encoding(fmt::format("BACnet/SC Data Options exceed {} attributes", sc_max_options)));
    }
    constexpr auto secure_path = static_cast<std::uint8_t>(ScOptionType::SecurePath);
    std::vector<ScOption> options;
    options.reserve(attributes.size());
    for (const DataAttribute& attribute : attributes) {
        // Type 0 would be refused by `decode_sc_options`, and the encoder masks larger types: 33
        // would go out as 33 & 31 = 1.
        if (attribute.option_type == 0 || attribute.option_type > sc_marker::type_mask) {
            return fail(Error::encoding(
                fmt::format("BACnet/SC Data Option type must be 1..31, got {}", attribute.option_type)));
        }
        if (attribute.option_type == secure_path && !attribute.must_understand) {
            return fail(Error::encoding("BACnet/SC Secure Path Data Option must set Must Understand"));
        }
        if (attribute.option_type == secure_path && !attribute.header_data.empty()) {
            return fail(Error::encoding("BACnet/SC Secure Path Data Option must not contain Header Data"));
        }
        if (attribute.header_data.size() > sc_max_option_data) {
            return fail(Error::encoding(fmt::format("BACnet/SC Data Option type {} payload length {} exceeds 65535",
                                                    attribute.option_type, attribute.header_data.size())));
        }
        options.push_back(ScOption{.option_type = attribute.option_type,
                                   .must_understand = attribute.must_understand,
                                   .data = attribute.header_data});
    }
    return options;
}

// The reverse of `to_data_options`, without its checks; options read by `decode_sc_options`
// already have a non-zero type and a length that fits two octets.
std::vector<DataAttribute> from_data_options(const ScMessage& message) {
    std::vector<DataAttribute> attributes;
    attributes.reserve(message.data_options.size());
    for (const ScOption& option : message.data_options) {
        attributes.push_back(DataAttribute{.header_data = option.data,
                                           .must_understand = option.must_understand,
                                           .option_type = option.option_type});
    }
    return attributes;
}

// Writes 1 + 1 + 1 + 2 + 2 = 7 octets of payload in the order `decode_sc_bvlc_result` reads them,
// with no error details.
ScMessage build_bvlc_result_nak(std::uint16_t message_id, ScFunction result_for, std::uint8_t error_header_marker,
                                std::optional<ScVmac> destination_vmac, ErrorClass error_class,
                                ErrorCode error_code) {
    ByteBuffer payload(sc_nak_payload_size);
    payload.put_u8(result_for.code());
    payload.put_u8(static_cast<std::uint8_t>(ScResultCode::Nak));
    payload.put_u8(error_header_marker);
    payload.put_u16(error_class.value);
    payload.put_u16(error_code.value);
    return ScMessage{.function = ScFunction::Result,
                     .message_id = message_id,
                     .originating_vmac = std::nullopt,
                     .destination_vmac = destination_vmac,
                     .destination_options = {},
                     .data_options = {},
                     .payload = std::move(payload).freeze()};
}

// The result points into `message.destination_options`, so it lasts only as long as the message is
// kept unchanged. Null means there is nothing to object to, which includes every function other
// than EncapsulatedNpdu.
const ScOption* unsupported_must_understand_destination_option(const ScMessage& message) noexcept {
    if (message.function != ScFunction::EncapsulatedNpdu) return nullptr;
    const auto found = std::ranges::find_if(message.destination_options, &ScOption::must_understand);
    return found == message.destination_options.end() ? nullptr : &*found;
}

}  // namespace bacnet
