#include "bacnet/encoding/apdu.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/enumerations.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <span>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::array<std::uint16_t, 6> max_apdu_lengths = {50, 128, 206, 480, 1024, largest_max_apdu_length};
constexpr std::uint8_t enumerated_tag = 9;

// The flag bits of octet 0.
constexpr std::uint8_t flag_segmented = 0x08;
constexpr std::uint8_t flag_more_follows = 0x04;
constexpr std::uint8_t flag_segmented_response_accepted = 0x02;
constexpr std::uint8_t flag_negative_ack = 0x02;
constexpr std::uint8_t flag_sent_by_server = 0x01;

std::uint8_t flag(bool set, std::uint8_t bit) noexcept { return set ? bit : 0; }

// Where contents of `length` octets starting at `start` end relative to `data`.
enum class Extent { Fits, Overflows, PastEnd };
Extent contents_extent(Span data, std::size_t start, std::uint32_t length) noexcept {
    if (length > std::numeric_limits<std::size_t>::max() - start) return Extent::Overflows;
    return start + length > data.size() ? Extent::PastEnd : Extent::Fits;
}

// Classic Error PDU: an application Enumerated of at most 16 bits at `offset`
// (absolute); `what` is "class" or "code".
Result<Decoded<std::uint16_t>> read_classic_enumerated(Span data, std::size_t offset, const char* what) {
    auto tag = decode_tag(data, offset);
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->value.is_application(enumerated_tag)) {
        return fail(
            Error::decoding(offset, fmt::format("ErrorPDU error {}: expected application-tagged enumerated", what)));
    }
    const std::size_t start = tag->next;
    const std::uint32_t length = tag->value.lvt;
    switch (contents_extent(data, start, length)) {
        case Extent::Overflows:
            return fail(Error::decoding(start, fmt::format("ErrorPDU error {} length overflow", what)));
        case Extent::PastEnd:
            return fail(Error::decoding(start, fmt::format("ErrorPDU truncated at error {}", what)));
        case Extent::Fits:
            break;
    }
    auto value = decode_unsigned(data.subspan(start, length));
    if (!value) return fail(std::move(value.error()));
    if (*value > 0xFFFF) {
        return fail(Error::decoding(start, fmt::format("ErrorPDU error {} {} exceeds u16", what, *value)));
    }
    return Decoded<std::uint16_t>{static_cast<std::uint16_t>(*value), start + length};
}

// The formal error bodies: [0] error-type { class, code } and a [1] that
// depends on the service.
enum class FormalTail : std::uint8_t {
    /// WritePropertyMultiple: [1] { first-failed-write-attempt reference }.
    FailedWrite,
    /// CreateObject and AddListElement / RemoveListElement: [1] Unsigned
    /// first-failed-element-number.
    FailedElement,
};

struct FormalForm {
    FormalTail tail;
    /// Names the form in decoding messages.
    const char* name;
};

// The formal form of the service's errors, if it has one.
std::optional<FormalForm> formal_form(std::uint8_t service_choice) noexcept {
    using C = ConfirmedServiceChoice;
    switch (service_choice) {
        case C::WRITE_PROPERTY_MULTIPLE.value:
            return FormalForm{FormalTail::FailedWrite, "WPM"};
        case C::CREATE_OBJECT.value:
            return FormalForm{FormalTail::FailedElement, "CreateObject"};
        case C::ADD_LIST_ELEMENT.value:
        case C::REMOVE_LIST_ELEMENT.value:
            return FormalForm{FormalTail::FailedElement, "ChangeList"};
        default:
            return std::nullopt;
    }
}

// Inside [0] of the formal body; offsets count from the start of `inner`.
Result<Decoded<std::uint16_t>> read_formal_enumerated(Span inner, std::size_t offset, const FormalForm& form,
                                                      const char* name) {
    auto tag = decode_tag(inner, offset);
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->value.is_application(enumerated_tag)) {
        return fail(Error::decoding(
            offset, fmt::format("formal {} Error {} expected application Enumerated", form.name, name)));
    }
    const std::size_t start = tag->next;
    const std::uint32_t length = tag->value.lvt;
    if (contents_extent(inner, start, length) != Extent::Fits) {
        return fail(Error::decoding(start, fmt::format("{} payload is truncated", name)));
    }
    auto value = decode_unsigned(inner.subspan(start, length));
    if (!value) return fail(std::move(value.error()));
    if (*value > 0xFFFF) return fail(Error::decoding(start, fmt::format("{} exceeds u16", name)));
    return Decoded<std::uint16_t>{static_cast<std::uint16_t>(*value), start + length};
}

struct FormalBody {
    std::uint16_t error_class;
    std::uint16_t error_code;
};

// [1] of WritePropertyMultiple-Error at `offset`: the reference, checked and
// dropped; the offset after its closing tag.
Result<std::size_t> read_failed_write(Span body, std::size_t offset, const FormalForm& form) {
    if (offset >= body.size()) {
        return fail(Error::decoding(offset, fmt::format("formal {} Error expected opening tag 1", form.name)));
    }
    auto open_attempt = decode_tag(body, offset);
    if (!open_attempt) return fail(std::move(open_attempt.error()));
    if (!open_attempt->value.is_opening_of(1)) {
        return fail(Error::decoding(offset, fmt::format("formal {} Error expected opening tag 1", form.name)));
    }
    auto attempt = extract_context_value(body, open_attempt->next, 1);
    if (!attempt) return fail(std::move(attempt.error()));
    if (auto reference = decode_object_property_reference(attempt->value); !reference) {
        return fail(std::move(reference.error()));
    }
    return attempt->next;
}

// [1] first-failed-element-number at `offset`, checked and dropped; the
// offset after it.
Result<std::size_t> read_failed_element(Span body, std::size_t offset, const FormalForm& form) {
    if (offset >= body.size()) {
        return fail(Error::decoding(offset, fmt::format("formal {} Error expected context tag 1", form.name)));
    }
    auto tag = decode_tag(body, offset);
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->value.is_context(1)) {
        return fail(Error::decoding(offset, fmt::format("formal {} Error expected context tag 1", form.name)));
    }
    const std::size_t start = tag->next;
    const std::uint32_t length = tag->value.lvt;
    if (contents_extent(body, start, length) != Extent::Fits) {
        return fail(Error::decoding(start, "first-failed-element-number payload is truncated"));
    }
    if (auto number = decode_unsigned(body.subspan(start, length)); !number) return fail(std::move(number.error()));
    return start + length;
}

// A formal error body of `form`. Nothing means the body is not in this form
// at all and the classic form applies; an error means it starts like it but
// is malformed.
Result<std::optional<FormalBody>> read_formal_body(Span body, const FormalForm& form) {
    if (body.empty()) return std::nullopt;
    const auto first = decode_tag(body, 0);
    if (!first || !first->value.is_opening_of(0)) return std::nullopt;

    auto error_type = extract_context_value(body, first->next, 0);
    if (!error_type) return fail(std::move(error_type.error()));
    const Span inner = error_type->value;
    auto error_class = read_formal_enumerated(inner, 0, form, "error-class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = read_formal_enumerated(inner, error_class->next, form, "error-code");
    if (!error_code) return fail(std::move(error_code.error()));
    if (error_code->next != inner.size()) {
        return fail(Error::decoding(error_code->next, fmt::format("formal {} Error [0] has extra fields", form.name)));
    }

    auto end = form.tail == FormalTail::FailedWrite ? read_failed_write(body, error_type->next, form)
                                                    : read_failed_element(body, error_type->next, form);
    if (!end) return fail(std::move(end.error()));
    if (*end != body.size()) {
        return fail(Error::decoding(*end, fmt::format("formal {} Error has trailing content", form.name)));
    }
    return FormalBody{error_class->value, error_code->value};
}

Result<Apdu> decode_confirmed_request(const Bytes& octets) {
    const std::size_t size = octets.size();
    if (size < 4) return fail(Error::buffer_too_short(4, size));
    ConfirmedRequest request;
    request.segmented = (octets[0] & flag_segmented) != 0;
    request.more_follows = (octets[0] & flag_more_follows) != 0;
    request.segmented_response_accepted = (octets[0] & flag_segmented_response_accepted) != 0;

    const std::uint8_t apdu_code = octets[1] & 0x0F;
    const auto length = max_apdu_length_from_code(apdu_code);
    if (!length) return fail(Error::decoding(1, fmt::format("reserved max-APDU-length field value {}", apdu_code)));
    request.max_apdu_length = *length;
    request.max_segments = max_segments_from_code((octets[1] >> 4) & 0x07);
    request.invoke_id = octets[2];

    std::size_t pos = 3;
    if (request.segmented) {
        if (size < 6) {
            return fail(Error::decoding(3, "segmented ConfirmedRequest too short for sequence/window fields"));
        }
        request.sequence_number = octets[3];
        request.proposed_window_size = octets[4];
        pos = 5;
    }
    request.service_choice = octets[pos];
    request.service_request = octets.slice_from(pos + 1);
    return request;
}

Result<Apdu> decode_complex_ack(const Bytes& octets) {
    const std::size_t size = octets.size();
    if (size < 3) return fail(Error::buffer_too_short(3, size));
    ComplexAck ack;
    ack.segmented = (octets[0] & flag_segmented) != 0;
    ack.more_follows = (octets[0] & flag_more_follows) != 0;
    ack.invoke_id = octets[1];

    std::size_t pos = 2;
    if (ack.segmented) {
        if (size < 5) return fail(Error::decoding(2, "segmented ComplexAck too short for sequence/window fields"));
        ack.sequence_number = octets[2];
        ack.proposed_window_size = octets[3];
        pos = 4;
    }
    ack.service_choice = octets[pos];
    ack.service_ack = octets.slice_from(pos + 1);
    return ack;
}

Result<Apdu> decode_error_pdu(const Bytes& octets) {
    const std::size_t size = octets.size();
    if (size < 5) return fail(Error::buffer_too_short(5, size));
    ErrorPdu error;
    error.invoke_id = octets[1];
    error.service_choice = octets[2];

    if (const auto form = formal_form(error.service_choice)) {
        auto formal = read_formal_body(octets.span().subspan(3), *form);
        if (!formal) return fail(std::move(formal.error()));
        if (*formal) {
            error.error_class = (*formal)->error_class;
            error.error_code = (*formal)->error_code;
            error.error_data = octets.slice_from(3);
            return error;
        }
    }

    const Span data = octets.span();
    auto error_class = read_classic_enumerated(data, 3, "class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = read_classic_enumerated(data, error_class->next, "code");
    if (!error_code) return fail(std::move(error_code.error()));
    error.error_class = error_class->value;
    error.error_code = error_code->value;
    error.error_data = octets.slice_from(error_code->next);
    return error;
}

Result<void> put_proposed_window(ByteBuffer& buffer, std::optional<std::uint8_t> window, const char* pdu) {
    const std::uint8_t size = window.value_or(1);
    if (!valid_window_size(size)) {
        return fail(Error::encoding(fmt::format("{} proposed-window-size {} outside BACnet range 1..=127", pdu, size)));
    }
    buffer.put_u8(size);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const ConfirmedRequest& request) {
    if (auto valid = validate_max_segments(request.max_segments); !valid) return valid;
    if (auto valid = validate_max_apdu_length(request.max_apdu_length); !valid) return valid;
    buffer.put_u8(flag(request.segmented, flag_segmented) | flag(request.more_follows, flag_more_follows) |
                  flag(request.segmented_response_accepted, flag_segmented_response_accepted));
    const std::uint8_t apdu_code = *max_apdu_length_code(request.max_apdu_length);
    buffer.put_u8(static_cast<std::uint8_t>((max_segments_code(request.max_segments) << 4) | apdu_code));
    buffer.put_u8(request.invoke_id);
    if (request.segmented) {
        buffer.put_u8(request.sequence_number.value_or(0));
        if (auto put = put_proposed_window(buffer, request.proposed_window_size, "ConfirmedRequest"); !put) return put;
    }
    buffer.put_u8(request.service_choice);
    buffer.append(request.service_request);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const UnconfirmedRequest& request) {
    buffer.put_u8(0x10);
    buffer.put_u8(request.service_choice);
    buffer.append(request.service_request);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const SimpleAck& ack) {
    buffer.put_u8(0x20);
    buffer.put_u8(ack.invoke_id);
    buffer.put_u8(ack.service_choice);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const ComplexAck& ack) {
    buffer.put_u8(0x30 | flag(ack.segmented, flag_segmented) | flag(ack.more_follows, flag_more_follows));
    buffer.put_u8(ack.invoke_id);
    if (ack.segmented) {
        buffer.put_u8(ack.sequence_number.value_or(0));
        if (auto put = put_proposed_window(buffer, ack.proposed_window_size, "ComplexAck"); !put) return put;
    }
    buffer.put_u8(ack.service_choice);
    buffer.append(ack.service_ack);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const SegmentAck& ack) {
    buffer.put_u8(0x40 | flag(ack.negative_ack, flag_negative_ack) | flag(ack.sent_by_server, flag_sent_by_server));
    buffer.put_u8(ack.invoke_id);
    buffer.put_u8(ack.sequence_number);
    if (!valid_window_size(ack.actual_window_size)) {
        return fail(Error::encoding(
            fmt::format("SegmentACK actual-window-size {} outside BACnet range 1..=127", ack.actual_window_size)));
    }
    buffer.put_u8(ack.actual_window_size);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const ErrorPdu& error) {
    if (const auto form = formal_form(error.service_choice)) {
        // A malformed formal body is just classic error data here.
        const auto formal = read_formal_body(error.error_data, *form);
        if (formal && *formal) {
            if ((*formal)->error_class != error.error_class || (*formal)->error_code != error.error_code) {
                return fail(Error::encoding(
                    fmt::format("formal {} Error body disagrees with ErrorPdu class/code", form->name)));
            }
            buffer.put_u8(0x50);
            buffer.put_u8(error.invoke_id);
            buffer.put_u8(error.service_choice);
            buffer.append(error.error_data);
            return {};
        }
    }
    buffer.put_u8(0x50);
    buffer.put_u8(error.invoke_id);
    buffer.put_u8(error.service_choice);
    encode_app_enumerated(buffer, error.error_class);
    encode_app_enumerated(buffer, error.error_code);
    buffer.append(error.error_data);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const Reject& reject) {
    buffer.put_u8(0x60);
    buffer.put_u8(reject.invoke_id);
    buffer.put_u8(reject.reject_reason);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const Abort& abort) {
    buffer.put_u8(0x70 | flag(abort.sent_by_server, flag_sent_by_server));
    buffer.put_u8(abort.invoke_id);
    buffer.put_u8(abort.abort_reason);
    return {};
}

}  // namespace

Result<Apdu> decode_apdu(const Bytes& octets) {
    if (octets.empty()) return fail(Error::decoding(0, "APDU data is empty"));
    const std::size_t size = octets.size();
    const std::uint8_t type = octets[0] >> 4;
    switch (type) {
        case 0:
            return decode_confirmed_request(octets);
        case 1:
            if (size < 2) return fail(Error::buffer_too_short(2, size));
            return UnconfirmedRequest{octets[1], octets.slice_from(2)};
        case 2:
            if (size < 3) return fail(Error::buffer_too_short(3, size));
            return SimpleAck{octets[1], octets[2]};
        case 3:
            return decode_complex_ack(octets);
        case 4: {
            if (size < 4) return fail(Error::buffer_too_short(4, size));
            const std::uint8_t window = octets[3];
            if (!valid_window_size(window)) {
                return fail(Error::decoding(
                    3, fmt::format("SegmentACK actual-window-size {} outside range 1..=127", window)));
            }
            return SegmentAck{(octets[0] & flag_negative_ack) != 0, (octets[0] & flag_sent_by_server) != 0, octets[1],
                              octets[2], window};
        }
        case 5:
            return decode_error_pdu(octets);
        case 6:
            if (size < 3) return fail(Error::buffer_too_short(3, size));
            return Reject{octets[1], octets[2]};
        case 7:
            if (size < 3) return fail(Error::buffer_too_short(3, size));
            return Abort{(octets[0] & flag_sent_by_server) != 0, octets[1], octets[2]};
        default:
            return fail(Error::decoding(0, fmt::format("unknown PDU type nibble: {:#x}", type)));
    }
}

Result<void> encode_apdu(ByteBuffer& buffer, const Apdu& apdu) {
    return std::visit([&buffer](const auto& kind) { return encode(buffer, kind); }, apdu);
}

Result<void> validate_max_segments(std::optional<std::uint8_t> max_segments) {
    if (max_segments && *max_segments < 2) {
        return fail(Error::encoding(
            fmt::format("invalid max-segments-accepted {}; expected 2..=255 or unspecified", *max_segments)));
    }
    return {};
}

Result<void> validate_max_apdu_length(std::uint16_t length) {
    if (!max_apdu_length_code(length)) {
        return fail(Error::encoding(
            fmt::format("invalid max-APDU-length {}; expected one of 50, 128, 206, 480, 1024, 1476", length)));
    }
    return {};
}

std::optional<std::uint8_t> advertised_max_segments(std::optional<std::uint8_t> max_segments) {
    if (!max_segments || *max_segments < 2 || *max_segments > 64) return std::nullopt;
    return max_segments_from_code(max_segments_code(max_segments));
}

std::optional<std::uint16_t> max_apdu_length_from_code(std::uint8_t code) noexcept {
    if (code >= max_apdu_lengths.size()) return std::nullopt;
    return max_apdu_lengths[code];
}

std::optional<std::uint8_t> max_apdu_length_code(std::uint16_t length) noexcept {
    for (std::size_t code = 0; code < max_apdu_lengths.size(); ++code) {
        if (max_apdu_lengths[code] == length) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

std::optional<std::uint8_t> max_segments_from_code(std::uint8_t code) noexcept {
    if (code == 0) return std::nullopt;
    if (code >= 7) return 255;
    return static_cast<std::uint8_t>(1U << code);
}

std::uint8_t max_segments_code(std::optional<std::uint8_t> count) noexcept {
    if (!count || *count < 2) return 0;
    if (*count > 64) return 7;
    // 2^code <= count < 2^(code + 1)
    return static_cast<std::uint8_t>(std::bit_width(static_cast<unsigned>(*count)) - 1);
}

}  // namespace bacnet
