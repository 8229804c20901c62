/*
 * Turns received octets into the PDU variants of `Apdu` and back. `decode_apdu` picks the PDU kind
 * from the high nibble of octet 0, and `encode_apdu` picks the `encode` overload from the
 * variant's alternative. An Error PDU is the involved case: for a service listed in `formal_forms`
 * both directions first try the body as a formal one, and otherwise use the classic pair of class
 * and code. The functions share no state besides constant tables. Encoders append as they go and
 * check some values midway, so after a failure the buffer can end in part of a PDU.
 */
#include "bacnet/encoding/apdu.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/enumerations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The index is the code sent on the wire, so 480 has code 3. Lookups in both directions use this
// table, and reordering it would change the encoding.
constexpr std::array<std::uint16_t, 6> max_apdu_lengths = {50, 128, 206, 480, 1024, largest_max_apdu_length};
constexpr std::uint8_t enumerated_tag = 9;

// The flag bits of octet 0.
constexpr std::uint8_t flag_segmented = 0x08;
constexpr std::uint8_t flag_more_follows = 0x04;
constexpr std::uint8_t flag_segmented_response_accepted = 0x02;
// Shares bit 0x02 with `flag_segmented_response_accepted`. The PDU type decides which meaning
// applies: this one for a SegmentAck, the other for a ConfirmedRequest.
constexpr std::uint8_t flag_negative_ack = 0x02;
constexpr std::uint8_t flag_sent_by_server = 0x01;

// Returns the bit itself rather than 1, so results can be or-ed onto a type nibble: 0x30 | 0x08 |
// 0x04 = 0x3C starts a segmented ComplexAck with more to follow.
std::uint8_t flag(bool set, std::uint8_t bit) noexcept { return set ? bit : 0; }

// Classic Error PDU: an application Enumerated of at most 16 bits at the
// reader, the class or the code (`what`: "class" or "code").
template <class Enumeration>
Result<Enumeration> read_classic_enumerated(TagReader& reader, const char* what) {
    const std::size_t offset = reader.offset();
    auto tag = reader.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->is_application(enumerated_tag)) {
        return fail(
            Error::decoding(offset, fmt::format("ErrorPDU error {}: expected application-tagged enumerated", what)));
    }
    // From here errors point at the contents, while the tag mismatch above points at the header.
    // `tag` does not check that the announced length fits, so `take` has to.
    const std::size_t start = reader.offset();
    auto contents = reader.take(tag->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("ErrorPDU truncated at error {}", what)));
    auto value = decode_unsigned(*contents);
    if (!value) return fail(std::move(value.error()));
    // The range is checked before the cast below, which would otherwise cut 0x10002 down to 2 and
    // report a different error class or code.
    if (*value > 0xFFFF) {
        return fail(Error::decoding(start, fmt::format("ErrorPDU error {} {} exceeds u16", what, *value)));
    }
    return Enumeration{static_cast<std::uint16_t>(*value)};
}

// The formal error bodies: [0] error-type { class, code } and what follows it,
// which depends on the service.
enum class FormalTail : std::uint8_t {
    /// WritePropertyMultiple: [1] { first-failed-write-attempt reference }.
    FailedWrite,
    /// CreateObject and AddListElement / RemoveListElement: [1] Unsigned
    /// first-failed-element-number.
    FailedElement,
    /// ConfirmedPrivateTransfer: [1] vendorID, [2] serviceNumber and an
    /// optional [3] { errorParameters }.
    PrivateTransfer,
    /// VT-Close: an optional [1] { listOfVTSessionIdentifiers }.
    VtSessions,
    /// SubscribeCOVPropertyMultiple: [1] { firstFailedSubscription }.
    FailedSubscription,
};

// Picks how the part after the error-type is read. Several services can share a tail, as
// CreateObject and the two list services do, while `name` still tells them apart in messages.
struct FormalForm {
    FormalTail tail;
    /// Names the form in decoding messages.
    const char* name;
};

struct ServiceFormalForm {
    ConfirmedServiceChoice service;
    FormalForm form;
};

// The services whose errors have a formal form.
constexpr ServiceFormalForm formal_forms[] = {
    {ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE, {FormalTail::FailedWrite, "WPM"}},
    {ConfirmedServiceChoice::CREATE_OBJECT, {FormalTail::FailedElement, "CreateObject"}},
    {ConfirmedServiceChoice::ADD_LIST_ELEMENT, {FormalTail::FailedElement, "ChangeList"}},
    {ConfirmedServiceChoice::REMOVE_LIST_ELEMENT, {FormalTail::FailedElement, "ChangeList"}},
    {ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER, {FormalTail::PrivateTransfer, "ConfirmedPrivateTransfer"}},
    {ConfirmedServiceChoice::VT_CLOSE, {FormalTail::VtSessions, "VTClose"}},
    {ConfirmedServiceChoice::SUBSCRIBE_COV_PROPERTY_MULTIPLE,
     {FormalTail::FailedSubscription, "SubscribeCOVPropertyMultiple"}},
};

// The formal form of the service's errors, if it has one.
std::optional<FormalForm> formal_form(ConfirmedServiceChoice service_choice) noexcept {
    // Services without a row get nothing, which sends both the decoder and the encoder straight to
    // the classic form.
    const auto* row = std::ranges::find(formal_forms, service_choice, &ServiceFormalForm::service);
    if (row == std::end(formal_forms)) return std::nullopt;
    return row->form;
}

// A number field of a formal body: its name in messages and the largest
// value it may hold.
struct NumberField {
    const char* name;
    // A field given by name alone, such as `{"service-number"}`, accepts the full 64-bit range.
    // When `max` is set, `width` has to be set with it, or the refusal would still say u64.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    /// Names `max` in the refusal of a larger value.
    const char* width = "u64";
};

constexpr NumberField error_class_field{"error-class", 0xFFFF, "u16"};
constexpr NumberField error_code_field{"error-code", 0xFFFF, "u16"};

// The contents of the primitive element whose header `tag` was just read,
// as an Unsigned or Enumerated value of `field`.
Result<std::uint64_t> read_number(TagReader& reader, const Tag& tag, const NumberField& field) {
    // The reader must stand right after the header, on the first octet of the contents. On success
    // it stands after them, ready for the next element.
    const std::size_t start = reader.offset();
    auto contents = reader.take(tag.lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} payload is truncated", field.name)));
    auto value = decode_unsigned(*contents);
    if (!value) return fail(std::move(value.error()));
    if (*value > field.max) return fail(Error::decoding(start, fmt::format("{} exceeds {}", field.name, field.width)));
    return *value;
}

// An application Enumerated (tag 9) or Unsigned (tag 2) at the reader.
Result<std::uint64_t> read_application_number(TagReader& reader, std::uint8_t tag_number, const FormalForm& form,
                                              const NumberField& field) {
    const std::size_t offset = reader.offset();
    auto tag = reader.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->is_application(tag_number)) {
        // The message knows two kinds: tag 9 is called Enumerated and another number Unsigned. A
        // call with a further tag number would need its name added here.
        return fail(Error::decoding(offset, fmt::format("formal {} Error {} expected application {}", form.name,
                                                        field.name,
                                                        tag_number == enumerated_tag ? "Enumerated" : "Unsigned")));
    }
    return read_number(reader, *tag, field);
}

// The header at the reader when `accepts` takes it; otherwise, also when the
// data ends there, "formal {form} Error expected {what}" at its offset.
template <class Accepts>
Result<Tag> formal_header(TagReader& reader, const FormalForm& form, Accepts accepts, std::string_view what) {
    const std::size_t offset = reader.offset();
    const auto refusal = [&] {
        return Error::decoding(offset, fmt::format("formal {} Error expected {}", form.name, what));
    };
    // Tested before `tag` is called, so a body that ends too early is reported as the missing
    // field by name and not as a tag that could not be read.
    if (reader.at_end()) return fail(refusal());
    auto tag = reader.tag();
    if (!tag) return fail(std::move(tag.error()));
    // The reader has already moved past the header when it is refused, so a caller cannot try
    // another element after this failure. Optional elements are therefore probed with
    // `skip_opening` or `at_end` first.
    if (!accepts(*tag)) return fail(refusal());
    return tag;
}

// A primitive context tag `number` at the reader, holding a number.
Result<std::uint64_t> read_context_number(TagReader& reader, std::uint8_t number, const FormalForm& form,
                                          const NumberField& field) {
    auto tag = formal_header(
        reader, form, [number](const Tag& t) { return t.is_context(number); }, fmt::format("context tag {}", number));
    if (!tag) return fail(std::move(tag.error()));
    return read_number(reader, *tag, field);
}

// Opening tag `number` at the reader: what it encloses; the reader follows
// its closing tag.
Result<Span> read_enclosed(TagReader& reader, std::uint8_t number, const FormalForm& form) {
    // `enclosed` expects the reader just after the opening tag, which is where `formal_header`
    // leaves it.
    auto open = formal_header(
        reader, form, [number](const Tag& t) { return t.is_opening_of(number); },
        fmt::format("opening tag {}", number));
    if (!open) return fail(std::move(open.error()));
    return reader.enclosed(number);
}

// What is kept of a formal body. The service-specific tail is checked but not stored here; its
// octets survive in `ErrorPdu::error_data`.
struct FormalBody {
    ErrorClass error_class;
    ErrorCode error_code;
};

// The contents of an error-type, enclosed in tag `number`: the class and the
// code, nothing more. Offsets count from the start of `inner`.
Result<FormalBody> read_error_type(Span inner, std::uint8_t number, const FormalForm& form) {
    TagReader reader(inner);
    auto error_class = read_application_number(reader, enumerated_tag, form, error_class_field);
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = read_application_number(reader, enumerated_tag, form, error_code_field);
    if (!error_code) return fail(std::move(error_code.error()));
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(),
                                    fmt::format("formal {} Error [{}] has extra fields", form.name, number)));
    }
    // The casts lose nothing, as both fields were limited to 0xFFFF when they were read.
    return FormalBody{ErrorClass{static_cast<std::uint16_t>(*error_class)},
                      ErrorCode{static_cast<std::uint16_t>(*error_code)}};
}

// [1] of WritePropertyMultiple-Error: the reference, checked and dropped.
Result<void> read_failed_write(TagReader& body, const FormalForm& form) {
    auto attempt = read_enclosed(body, 1, form);
    if (!attempt) return fail(std::move(attempt.error()));
    // The decoder takes its whole input as one reference, so a further element inside [1] fails
    // here as well.
    if (auto reference = decode_object_property_reference(*attempt); !reference) {
        return fail(std::move(reference.error()));
    }
    return {};
}

// [1] first-failed-element-number, checked and dropped.
Result<void> read_failed_element(TagReader& body, const FormalForm& form) {
    auto number = read_context_number(body, 1, form, {"first-failed-element-number"});
    if (!number) return fail(std::move(number.error()));
    return {};
}

// [1] vendorID, [2] serviceNumber and an optional [3] { errorParameters },
// whose contents need only be well formed.
Result<void> read_private_transfer(TagReader& body, const FormalForm& form) {
    auto vendor = read_context_number(body, 1, form, {"vendor-id", 0xFFFF, "u16"});
    if (!vendor) return fail(std::move(vendor.error()));
    auto service = read_context_number(body, 2, form, {"service-number"});
    if (!service) return fail(std::move(service.error()));
    auto parameters = body.skip_opening(3);
    if (!parameters) return fail(std::move(parameters.error()));
    // Without opening tag 3 the body is accepted as it stands. If some other element is there, the
    // reader has not moved, and `read_formal_body` then refuses it as trailing content.
    if (!*parameters) return {};
    if (auto enclosed = body.enclosed(3); !enclosed) return fail(std::move(enclosed.error()));
    return {};
}

// An optional [1] { application Unsigned8 ... }, the sessions the device
// could not close.
Result<void> read_vt_sessions(TagReader& body, const FormalForm& form) {
    auto open = body.skip_opening(1);
    if (!open) return fail(std::move(open.error()));
    if (!*open) return {};
    auto sessions = body.enclosed(1);
    if (!sessions) return fail(std::move(sessions.error()));
    // An empty list passes, as the loop body does not run. With 1E 21 05 1F the enclosed part is
    // 21 05, one Unsigned holding session 5, and the loop ends after it.
    for (TagReader list(*sessions); !list.at_end();) {
        auto session = read_application_number(list, 2, form, {"vt-session-identifier", 0xFF, "u8"});
        if (!session) return fail(std::move(session.error()));
    }
    return {};
}

// [1] { [0] object, [1] { property reference }, [2] { error-type } }, the
// subscription that failed, checked and dropped. Offsets inside count from
// the start of each enclosed part.
Result<void> read_failed_subscription(TagReader& body, const FormalForm& form) {
    auto subscription = read_enclosed(body, 1, form);
    if (!subscription) return fail(std::move(subscription.error()));
    TagReader inner(*subscription);

    // Only the header is read here. Requiring a length of exactly 4 is what makes the fixed step
    // of 4 octets below land on the next element; the identifier itself is not decoded.
    auto object = formal_header(
        inner, form, [](const Tag& t) { return t.is_context(0) && t.lvt == 4; },
        "[0] monitored-object-identifier (4 octets)");
    if (!object) return fail(std::move(object.error()));
    // The enclosing tag's extraction saw its four octets.
    inner.seek(inner.offset() + 4);
    auto reference = read_enclosed(inner, 1, form);
    if (!reference) return fail(std::move(reference.error()));
    TagReader members(*reference);
    constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();
    auto property = read_context_number(members, 0, form, {"property-identifier", max_u32, "u32"});
    if (!property) return fail(std::move(property.error()));
    // The array index is recognised by there being data left, not by its tag. Whatever follows the
    // property identifier must therefore be context tag 1, and nothing may follow that.
    if (!members.at_end()) {
        auto index = read_context_number(members, 1, form, {"property-array-index", max_u32, "u32"});
        if (!index) return fail(std::move(index.error()));
        if (!members.at_end()) {
            return fail(Error::decoding(
                members.offset(), fmt::format("formal {} Error property reference has extra fields", form.name)));
        }
    }

    auto error_type = read_enclosed(inner, 2, form);
    if (!error_type) return fail(std::move(error_type.error()));
    if (auto error = read_error_type(*error_type, 2, form); !error) return fail(std::move(error.error()));
    // Checks the inside of [1]. Content after its closing tag is left to the caller, which tests
    // the outer reader.
    if (!inner.at_end()) {
        return fail(Error::decoding(inner.offset(), fmt::format("formal {} Error [1] has extra fields", form.name)));
    }
    return {};
}

// Called with the reader just after closing tag 0. Each enumerator has its case, so the return
// after the switch is reached only for a value outside the enumeration; a new form needs a case
// here and a row in `formal_forms`.
Result<void> read_tail(TagReader& body, const FormalForm& form) {
    switch (form.tail) {
        case FormalTail::FailedWrite:
            return read_failed_write(body, form);
        case FormalTail::FailedElement:
            return read_failed_element(body, form);
        case FormalTail::PrivateTransfer:
            return read_private_transfer(body, form);
        case FormalTail::VtSessions:
            return read_vt_sessions(body, form);
        case FormalTail::FailedSubscription:
            return read_failed_subscription(body, form);
    }
    return fail(Error::decoding(body.offset(), "unknown formal error form"));
}

// A formal error body of `form`. Nothing means the body is not in this form
// at all and the classic form applies; an error means it starts like it but
// is malformed.
Result<std::optional<FormalBody>> read_formal_body(Span body, const FormalForm& form) {
    if (body.empty()) return std::nullopt;
    TagReader reader(body);
    const auto first = reader.tag();
    // This is the point of commitment. A classic body starts with an application Enumerated such
    // as 0x91 and leaves here as nothing; one starting with 0x0E, opening tag 0, has to be a
    // complete formal body, and later failures are errors with no return to the classic form.
    if (!first || !first->is_opening_of(0)) return std::nullopt;

    // For CreateObject, 0E 91 02 91 20 0F 19 01 encloses 91 02 91 20, giving class 2 and code 32.
    // The reader then stands at 19 01, which the tail reads as failed element number 1.
    auto error_type = reader.enclosed(0);
    if (!error_type) return fail(std::move(error_type.error()));
    auto error = read_error_type(*error_type, 0, form);
    if (!error) return fail(std::move(error.error()));

    if (auto tail = read_tail(reader, form); !tail) return fail(std::move(tail.error()));
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), fmt::format("formal {} Error has trailing content", form.name)));
    }
    return *error;
}

// Octet 0 holds the flags, octet 1 the two size limits and octet 2 the invoke id. A segmented
// request puts sequence number and window size next, which moves the service choice from octet 3
// to octet 5. The minimum of 4 octets covers the unsegmented header, so the segmented one needs
// its own check.
Result<Apdu> decode_confirmed_request(const Bytes& octets) {
    const std::size_t size = octets.size();
    if (size < 4) return fail(Error::buffer_too_short(4, size));
    ConfirmedRequest request;
    request.segmented = (octets[0] & flag_segmented) != 0;
    request.more_follows = (octets[0] & flag_more_follows) != 0;
    request.segmented_response_accepted = (octets[0] & flag_segmented_response_accepted) != 0;

    // The low nibble is the APDU length code and the three bits above it the segments code; the
    // top bit is ignored. 0x54 gives length code 4, which is 1024, and segments code 5, which is
    // 32. Length codes 6 to 15 are refused.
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
    request.service_choice = ConfirmedServiceChoice{octets[pos]};
    // When nothing follows the service choice, `pos` + 1 equals the size and the service data is
    // empty.
    request.service_request = octets.slice_from(pos + 1);
    return request;
}

// Laid out like a confirmed request without the limits octet: the service choice is octet 2, or
// octet 4 after a sequence number and window size. Those two fields stay unset in an unsegmented
// ack.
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
    ack.service_choice = ConfirmedServiceChoice{octets[pos]};
    ack.service_ack = octets.slice_from(pos + 1);
    return ack;
}

// What `error_data` holds depends on the form found. For a formal body it is the whole body from
// octet 3, class and code included; for a classic one it is just what follows the code. The
// encoder relies on this difference to rebuild the same PDU.
Result<Apdu> decode_error_pdu(const Bytes& octets) {
    const std::size_t size = octets.size();
    if (size < 5) return fail(Error::buffer_too_short(5, size));
    ErrorPdu error;
    error.invoke_id = octets[1];
    error.service_choice = ConfirmedServiceChoice{octets[2]};

    if (const auto form = formal_form(error.service_choice)) {
        auto formal = read_formal_body(octets.span().subspan(3), *form);
        if (!formal) return fail(std::move(formal.error()));
        // Two layers are tested: the result above says whether the body was malformed, this one
        // whether it is formal at all. If it is not, decoding goes on with the classic form.
        if (*formal) {
            error.error_class = (*formal)->error_class;
            error.error_code = (*formal)->error_code;
            error.error_data = octets.slice_from(3);
            return error;
        }
    }

    // The reader gets the full PDU and starts at 3, so offsets in classic errors count from octet
    // 0 of the PDU.
    TagReader reader(octets.span(), 3);
    auto error_class = read_classic_enumerated<ErrorClass>(reader, "class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = read_classic_enumerated<ErrorCode>(reader, "code");
    if (!error_code) return fail(std::move(error_code.error()));
    error.error_class = *error_class;
    error.error_code = *error_code;
    error.error_data = octets.slice_from(reader.offset());
    return error;
}

// An absent window is sent as 1, the smallest valid size. The check comes before the append, so a
// refused size is not written, though the caller's earlier octets are.
Result<void> put_proposed_window(ByteBuffer& buffer, std::optional<std::uint8_t> window, const char* pdu) {
    const std::uint8_t size = window.value_or(1);
    if (!valid_window_size(size)) {
        return fail(Error::encoding(fmt::format("{} proposed-window-size {} outside BACnet range 1..=127", pdu, size)));
    }
    buffer.put_u8(size);
    return {};
}

// Both limits are validated before anything is appended. The length check also guarantees that the
// code dereferenced below exists. This PDU's type nibble is 0, so octet 0 consists of flags alone.
Result<void> encode(ByteBuffer& buffer, const ConfirmedRequest& request) {
    if (auto valid = validate_max_segments(request.max_segments); !valid) return valid;
    if (auto valid = validate_max_apdu_length(request.max_apdu_length); !valid) return valid;
    buffer.put_u8(flag(request.segmented, flag_segmented) | flag(request.more_follows, flag_more_follows) |
                  flag(request.segmented_response_accepted, flag_segmented_response_accepted));
    const std::uint8_t apdu_code = *max_apdu_length_code(request.max_apdu_length);
    // A limit of 32 segments has code 5 and a length of 1476 code 5, giving 0x55. A count between
    // powers of two is rounded down: 20 is sent as code 4, meaning 16.
    buffer.put_u8(static_cast<std::uint8_t>((max_segments_code(request.max_segments) << 4) | apdu_code));
    buffer.put_u8(request.invoke_id);
    // Sequence number and window size go out only for a segmented request; otherwise values set in
    // them are ignored, because the decoder would take them for the service choice.
    if (request.segmented) {
        buffer.put_u8(request.sequence_number.value_or(0));
        if (auto put = put_proposed_window(buffer, request.proposed_window_size, "ConfirmedRequest"); !put) return put;
    }
    buffer.put_u8(request.service_choice.value);
    buffer.append(request.service_request);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const UnconfirmedRequest& request) {
    buffer.put_u8(0x10);
    buffer.put_u8(request.service_choice.value);
    buffer.append(request.service_request);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const SimpleAck& ack) {
    buffer.put_u8(0x20);
    buffer.put_u8(ack.invoke_id);
    buffer.put_u8(ack.service_choice.value);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const ComplexAck& ack) {
    buffer.put_u8(0x30 | flag(ack.segmented, flag_segmented) | flag(ack.more_follows, flag_more_follows));
    buffer.put_u8(ack.invoke_id);
    if (ack.segmented) {
        buffer.put_u8(ack.sequence_number.value_or(0));
        if (auto put = put_proposed_window(buffer, ack.proposed_window_size, "ComplexAck"); !put) return put;
    }
    buffer.put_u8(ack.service_choice.value);
    buffer.append(ack.service_ack);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const SegmentAck& ack) {
    // A negative acknowledgement from a server gives 0x40 | 0x02 | 0x01 = 0x43.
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
            // A formal body is sent as it stands, with its own class and code, so differing values
            // in the struct would be lost without notice. The mismatch is refused before anything
            // is appended.
            if ((*formal)->error_class != error.error_class || (*formal)->error_code != error.error_code) {
                return fail(Error::encoding(
                    fmt::format("formal {} Error body disagrees with ErrorPdu class/code", form->name)));
            }
            buffer.put_u8(0x50);
            buffer.put_u8(error.invoke_id);
            buffer.put_u8(error.service_choice.value);
            buffer.append(error.error_data);
            return {};
        }
    }
    // Reached for services without a formal form and for data that is empty, classic or malformed
    // as a formal body. Class 2 and code 32 become 91 02 91 20 after the three header octets, and
    // `error_data` follows them.
    buffer.put_u8(0x50);
    buffer.put_u8(error.invoke_id);
    buffer.put_u8(error.service_choice.value);
    encode_app_enumerated(buffer, error.error_class);
    encode_app_enumerated(buffer, error.error_code);
    buffer.append(error.error_data);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const Reject& reject) {
    buffer.put_u8(0x60);
    buffer.put_u8(reject.invoke_id);
    buffer.put_u8(reject.reject_reason.value);
    return {};
}

Result<void> encode(ByteBuffer& buffer, const Abort& abort) {
    buffer.put_u8(0x70 | flag(abort.sent_by_server, flag_sent_by_server));
    buffer.put_u8(abort.invoke_id);
    buffer.put_u8(abort.abort_reason.value);
    return {};
}

}  // namespace

Result<Apdu> decode_apdu(const Bytes& octets) {
    // Has to come before the type is read from octet 0. The decoders called below check their own
    // minimum sizes.
    if (octets.empty()) return fail(Error::decoding(0, "APDU data is empty"));
    const std::size_t size = octets.size();
    const std::uint8_t type = octets[0] >> 4;
    // The low nibble is left to the branches that define flags in it. The sizes tested are
    // minimums: octets after the fixed fields of a SimpleAck, SegmentAck, Reject or Abort are
    // ignored. Types 8 to 15 are refused.
    switch (type) {
        case 0:
            return decode_confirmed_request(octets);
        case 1:
            if (size < 2) return fail(Error::buffer_too_short(2, size));
            return UnconfirmedRequest{UnconfirmedServiceChoice{octets[1]}, octets.slice_from(2)};
        case 2:
            if (size < 3) return fail(Error::buffer_too_short(3, size));
            return SimpleAck{octets[1], ConfirmedServiceChoice{octets[2]}};
        case 3:
            return decode_complex_ack(octets);
        case 4: {
            if (size < 4) return fail(Error::buffer_too_short(4, size));
            const std::uint8_t window = octets[3];
            // A window of 0 or above 127 is refused here, so a decoded SegmentAck carries a size
            // from 1 to 127, the same range its encoder accepts.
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
            return Reject{octets[1], RejectReason{octets[2]}};
        case 7:
            if (size < 3) return fail(Error::buffer_too_short(3, size));
            return Abort{(octets[0] & flag_sent_by_server) != 0, octets[1], AbortReason{octets[2]}};
        default:
            return fail(Error::decoding(0, fmt::format("unknown PDU type nibble: {:#x}", type)));
    }
}

Result<void> encode_apdu(ByteBuffer& buffer, const Apdu& apdu) {
    // The overload is chosen at compile time for each alternative of `Apdu`, so a PDU kind added
    // to the variant needs an `encode` overload before this compiles.
    return std::visit([&buffer](const auto& kind) { return encode(buffer, kind); }, apdu);
}

Result<void> validate_max_segments(std::optional<std::uint8_t> max_segments) {
    // Absent is valid and means unspecified. 0 and 1 are refused because `max_segments_code` maps
    // both to code 0, and the peer would read the limit as unspecified.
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

// The limit as the peer will understand it, found by a round trip through the wire code: 20
// becomes code 4 and returns as 16, 64 stays 64. Nothing is returned when the code names no exact
// count, which is the case for absent, below 2 and above 64.
std::optional<std::uint8_t> advertised_max_segments(std::optional<std::uint8_t> max_segments) {
    if (!max_segments || *max_segments < 2 || *max_segments > 64) return std::nullopt;
    return max_segments_from_code(max_segments_code(max_segments));
}

std::optional<std::uint16_t> max_apdu_length_from_code(std::uint8_t code) noexcept {
    if (code >= max_apdu_lengths.size()) return std::nullopt;
    return max_apdu_lengths[code];
}

std::optional<std::uint8_t> max_apdu_length_code(std::uint16_t length) noexcept {
    // The length must match an entry exactly: 480 gives 3, while 500 gives nothing and is not
    // rounded down.
    for (std::size_t code = 0; code < max_apdu_lengths.size(); ++code) {
        if (max_apdu_lengths[code] == length) return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

std::optional<std::uint8_t> max_segments_from_code(std::uint8_t code) noexcept {
    if (code == 0) return std::nullopt;
    // Code 7 stands for more than 64 segments and is held as 255. Codes 1 to 6 are powers of two,
    // from 2 to 64.
    if (code >= 7) return 255;
    return static_cast<std::uint8_t>(1U << code);
}

std::uint8_t max_segments_code(std::optional<std::uint8_t> count) noexcept {
    // Counts below 2 share code 0 with an absent count, so `validate_max_segments` has to run
    // first where that matters. Above 64 the code is 7, which the reverse function turns into 255.
    // In between, 20 has a bit width of 5 and gives 4; 64 has 7 and gives 6.
    if (!count || *count < 2) return 0;
    if (*count > 64) return 7;
    // 2^code <= count < 2^(code + 1)
    return static_cast<std::uint8_t>(std::bit_width(static_cast<unsigned>(*count)) - 1);
}

}  // namespace bacnet
