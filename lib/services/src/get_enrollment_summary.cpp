/*
 * Encodes and decodes the enrollment summary request, made of context-tagged filters in ascending
 * tag order, and its acknowledgement, a flat run of application-tagged entries. The request
 * decoder walks one TagReader over the data; for each constructed filter it makes a second reader
 * that ends at the closing tag but keeps offsets counted from the start of the service data.
 * Errors come in two kinds: decoding errors with an offset for malformed structure, and Reject
 * errors for bad enumeration values or a reversed priority range. The request encoder refuses the
 * same bad values before it writes.
 */
#include "bacnet/services/get_enrollment_summary.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "summary_fields.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

constexpr std::uint8_t unsigned_tag = 2;
constexpr std::uint8_t enumerated_tag = 9;
constexpr std::uint8_t object_id_tag = 12;

// Both limits are 64 bits wide so they compare with the decoded number before it is narrowed.
constexpr std::uint64_t u8_max = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Where the contents `field`, just read, start.
std::size_t contents_start(const TagReader& reader, std::span<const std::uint8_t> field) {
    // Right only while the reader still stands directly after the field; call it before reading
    // anything else. A reader at 9 after a two-octet field gives 7.
    return reader.offset() - field.size();
}

// An enumerated filter value of at most `max`: a `Reject` for contents of no
// octet, of a non-minimal form or of an undefined value.
Result<std::uint32_t> filter_enumeration(std::span<const std::uint8_t> contents, std::uint8_t max) {
    if (contents.empty()) return fail(Error::reject(RejectReason::INVALID_DATA_ENCODING));
    // A leading zero means a longer form than needed, so 00 01 is an encoding fault. Otherwise the
    // value is at least 256, as in 01 00, which is above whatever an 8-bit max can allow, so it is
    // undefined without being decoded.
    if (contents.size() > 1) {
        return fail(Error::reject(contents[0] == 0 ? RejectReason::INVALID_DATA_ENCODING
                                                   : RejectReason::UNDEFINED_ENUMERATION));
    }
    if (contents[0] > max) return fail(Error::reject(RejectReason::UNDEFINED_ENUMERATION));
    return contents[0];
}

// An Unsigned field's value no larger than `max`, else `range` at `at`.
Result<std::uint64_t> bounded_unsigned(std::span<const std::uint8_t> contents, std::uint64_t max, std::size_t at,
                                       std::string_view range) {
    auto number = decode_unsigned(contents);
    if (!number) return fail(std::move(number.error()));
    // Callers cast the result to a narrower type, so this test is what keeps the cast from losing
    // bits: with a max of 255, contents 01 2C (300) fail here instead of becoming 44.
    if (*number > max) return fail(Error::decoding(at, std::string(range)));
    return *number;
}

// The reader is just after the opening tag 1, over the service data up to
// the closing tag 1.
Result<GetEnrollmentSummaryRequest::EnrollmentFilter> decode_enrollment_filter(TagReader& filter) {
    GetEnrollmentSummaryRequest::EnrollmentFilter result;
    // Noted before skip_opening so that a missing recipient is reported where its opening tag
    // should stand.
    const std::size_t offset = filter.offset();
    auto recipient_start = filter.skip_opening(0);
    if (!recipient_start) return fail(std::move(recipient_start.error()));
    if (!*recipient_start) return fail(Error::decoding(offset, "EnrollmentSummary expected recipient tag 0"));
    // Taken after the opening tag and before enclosed moves the reader past the closing tag; this
    // is the offset of the first recipient octet.
    const std::size_t recipient_at = filter.offset();
    auto recipient_octets = filter.enclosed(0);
    if (!recipient_octets) return fail(std::move(recipient_octets.error()));
    // The view is cut at the recipient's end but not at its start, so offsets in errors still
    // count from the start of the service data. With recipient_at 4 and 7 octets, it covers the
    // first 11 and reading begins at 4.
    TagReader recipient_reader(filter.data().first(recipient_at + recipient_octets->size()), recipient_at);
    auto recipient = decode_recipient(recipient_reader);
    if (!recipient) return fail(std::move(recipient.error()));
    // A recipient that decodes but stops short of its closing tag is refused, since the outer
    // reader has already moved past the leftover octets and would not see them.
    if (!recipient_reader.at_end()) {
        return fail(Error::decoding(recipient_reader.offset(), "EnrollmentSummary recipient has trailing data"));
    }
    result.recipient = std::move(*recipient);

    // The process identifier is mandatory, so a filter that ends after the recipient is reported
    // as lacking tag 1 before a read is tried.
    if (filter.at_end()) {
        return fail(Error::decoding(filter.offset(), "EnrollmentSummary expected processIdentifier tag 1"));
    }
    auto process = detail::summary_field(filter, false, 1, "EnrollmentSummary expected processIdentifier tag 1",
                                         "EnrollmentSummary truncated at processIdentifier");
    if (!process) return fail(std::move(process.error()));
    auto number = bounded_unsigned(*process, u32_max, contents_start(filter, *process),
                                   "EnrollmentSummary processIdentifier exceeds u32");
    if (!number) return fail(std::move(number.error()));
    result.process_identifier = static_cast<std::uint32_t>(*number);
    // The filter reader ends at closing tag 1, so octets left here are extra fields inside the
    // filter, not the next filter of the request.
    if (!filter.at_end()) {
        return fail(Error::decoding(filter.offset(), "EnrollmentSummary enrollmentFilter has trailing data"));
    }
    return result;
}

// The reader is just after the opening tag 4, over the service data up to
// the closing tag 4.
Result<GetEnrollmentSummaryRequest::PriorityFilter> decode_priority_filter(TagReader& filter) {
    struct Bound {
        std::uint8_t tag;
        std::string_view wrong_tag;
        std::string_view truncated;
        std::string_view range;
    };
    // The order is the wire order, and the loop index ties each row to its slot in values: row 0
    // fills the minimum and row 1 the maximum. Swapping rows would change both the format and the
    // result.
    static constexpr std::array<Bound, 2> bounds{
        Bound{0, "EnrollmentSummary expected minPriority tag 0", "EnrollmentSummary truncated at minPriority",
              "EnrollmentSummary minPriority exceeds u8"},
        Bound{1, "EnrollmentSummary expected maxPriority tag 1", "EnrollmentSummary truncated at maxPriority",
              "EnrollmentSummary maxPriority exceeds u8"}};
    std::array<std::uint8_t, 2> values{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Both bounds are required; a filter holding only the minimum ends up here on the second
        // round and reports the missing maximum.
        if (filter.at_end()) return fail(Error::decoding(filter.offset(), std::string(bounds[i].wrong_tag)));
        auto field = detail::summary_field(filter, false, bounds[i].tag, bounds[i].wrong_tag, bounds[i].truncated);
        if (!field) return fail(std::move(field.error()));
        auto number = bounded_unsigned(*field, u8_max, contents_start(filter, *field), bounds[i].range);
        if (!number) return fail(std::move(number.error()));
        values[i] = static_cast<std::uint8_t>(*number);
    }
    if (!filter.at_end()) {
        return fail(Error::decoding(filter.offset(), "EnrollmentSummary priorityFilter has trailing data"));
    }
    // Compared only once both bounds are known. Equal bounds such as 100 and 100 are a valid
    // range, while 200 and 100 give a Reject instead of a decoding error with an offset.
    if (values[0] > values[1]) return fail(Error::reject(RejectReason::INVALID_DATA_ENCODING));
    return GetEnrollmentSummaryRequest::PriorityFilter{values[0], values[1]};
}

// An optional primitive context Unsigned `tag`; `range` at the tag when it
// exceeds 32 bits.
Result<std::optional<std::uint32_t>> optional_u32(TagReader& reader, std::uint8_t tag, std::string_view range) {
    // Must be read before optional_context moves the reader, because the range error is placed at
    // the tag and not at the contents as elsewhere in these decoders.
    const std::size_t offset = reader.offset();
    auto field = reader.optional_context(tag);
    if (!field) return fail(std::move(field.error()));
    // Absence is a success with no value. The outer Result carries failure and the inner optional
    // carries presence, so callers have to test both.
    if (!*field) return std::nullopt;
    auto number = bounded_unsigned(**field, u32_max, offset, range);
    if (!number) return fail(std::move(number.error()));
    return static_cast<std::uint32_t>(*number);
}

// A filter enclosed in opening tag `number` when one is at the reader, read
// by `decode` over the data up to its closing tag; nothing otherwise.
template <class Decode>
auto optional_filter(TagReader& reader, std::uint8_t number, Decode decode)
    -> Result<std::optional<typename std::invoke_result_t<Decode, TagReader&>::value_type>> {
    // There are three outcomes: a failed read is passed on, a different tag gives an empty
    // optional so the caller can try its next field, and a match continues with the reader inside
    // the filter.
    auto opening = reader.skip_opening(number);
    if (!opening) return fail(std::move(opening.error()));
    if (!*opening) return std::nullopt;
    const std::size_t start = reader.offset();
    auto octets = reader.enclosed(number);
    if (!octets) return fail(std::move(octets.error()));
    // Cut at the filter's end with offsets kept from the start of the data, so decode can use
    // at_end to find the end of the filter. The main reader has already moved past the closing tag
    // and does not depend on how far decode gets.
    TagReader filter(reader.data().first(start + octets->size()), start);
    auto decoded = decode(filter);
    if (!decoded) return fail(std::move(decoded.error()));
    return std::move(*decoded);
}

// Reads object identifier, event type, event state and priority in that fixed order, then an
// optional notification class. Event type and state carry the same enumerated tag, so only their
// position tells them apart. On success the reader stands at the next entry or at the end of the
// data.
Result<EnrollmentSummaryEntry> decode_entry(TagReader& reader) {
    EnrollmentSummaryEntry entry;
    auto object = detail::summary_field(reader, true, object_id_tag,
                                        "EnrollmentSummaryAck expected object-id application tag",
                                        "EnrollmentSummaryAck truncated at object-id");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    entry.object_id = *id;

    auto type = detail::summary_field(reader, true, enumerated_tag,
                                      "EnrollmentSummaryAck expected eventType enumerated tag",
                                      "EnrollmentSummaryAck truncated at eventType");
    if (!type) return fail(std::move(type.error()));
    auto type_value = bounded_unsigned(*type, u32_max, contents_start(reader, *type),
                                       "EnrollmentSummaryAck eventType exceeds u32");
    if (!type_value) return fail(std::move(type_value.error()));
    entry.event_type = EventType{static_cast<std::uint32_t>(*type_value)};

    auto state = detail::summary_field(reader, true, enumerated_tag,
                                       "EnrollmentSummaryAck expected eventState enumerated tag",
                                       "EnrollmentSummaryAck truncated at eventState");
    if (!state) return fail(std::move(state.error()));
    auto state_value = bounded_unsigned(*state, u32_max, contents_start(reader, *state),
                                        "EnrollmentSummaryAck eventState exceeds u32");
    if (!state_value) return fail(std::move(state_value.error()));
    entry.event_state = EventState{static_cast<std::uint32_t>(*state_value)};

    auto priority = detail::summary_field(reader, true, unsigned_tag,
                                          "EnrollmentSummaryAck expected priority unsigned tag",
                                          "EnrollmentSummaryAck truncated at priority");
    if (!priority) return fail(std::move(priority.error()));
    auto priority_value = bounded_unsigned(*priority, u8_max, contents_start(reader, *priority),
                                           "EnrollmentSummaryAck priority exceeds u8");
    if (!priority_value) return fail(std::move(priority_value.error()));
    entry.priority = static_cast<std::uint8_t>(*priority_value);

    // The last entry may end right after its priority, so the end is tested before looking for
    // another tag.
    if (!reader.at_end()) {
        auto header = reader.peek();
        if (!header) return fail(std::move(header.error()));
        // An entry has no closing mark, so the next tag decides: an application Unsigned is this
        // entry's notification class, while a following entry starts with an object identifier.
        // Peeking leaves that tag unread for the next call. After priority 100, a tag 2 belongs
        // here and a tag 12 starts a new entry.
        if (header->is_application(unsigned_tag)) {
            auto klass = detail::summary_field(reader, true, unsigned_tag, "",
                                               "EnrollmentSummaryAck truncated at notificationClass");
            if (!klass) return fail(std::move(klass.error()));
            auto klass_value = bounded_unsigned(*klass, u32_max, contents_start(reader, *klass),
                                                "EnrollmentSummaryAck notificationClass exceeds u32");
            if (!klass_value) return fail(std::move(klass_value.error()));
            entry.notification_class = static_cast<std::uint32_t>(*klass_value);
        }
    }
    return entry;
}

}  // namespace

Result<void> GetEnrollmentSummaryRequest::try_encode(const GetEnrollmentSummaryRequest& request, ByteBuffer& buffer) {
    // The accepted values 0 to 2 match the limit of 2 that decode passes to filter_enumeration;
    // change both together, or one side will refuse what the other produces.
    if (request.acknowledgment_filter >= 3) {
        return fail(Error::encoding("EnrollmentSummary acknowledgmentFilter is an undefined enumeration"));
    }
    // This limit is paired in the same way with the 4 that decode uses for tag 2. An absent filter
    // skips the test.
    if (request.event_state_filter && request.event_state_filter->value > 4) {
        return fail(Error::encoding("EnrollmentSummary eventStateFilter is an undefined enumeration"));
    }
    if (request.priority_filter && request.priority_filter->max_priority < request.priority_filter->min_priority) {
        return fail(Error::encoding("EnrollmentSummary priorityFilter minimum exceeds maximum"));
    }

    // The request is built here first because encode_recipient can fail after the acknowledgment
    // filter and two opening tags are written. Writing straight to the caller's buffer would leave
    // that fragment behind.
    ByteBuffer scratch;
    encode_ctx_enumerated(scratch, 0, request.acknowledgment_filter);
    if (request.enrollment_filter) {
        encode_opening_tag(scratch, 1);
        // Tags 0 and 1 are used again inside the filter; the enclosing pair of tag 1 keeps them
        // apart from the request's own fields with those numbers.
        encode_opening_tag(scratch, 0);
        if (auto written = encode_recipient(scratch, request.enrollment_filter->recipient); !written) return written;
        encode_closing_tag(scratch, 0);
        encode_ctx_unsigned(scratch, 1, request.enrollment_filter->process_identifier);
        encode_closing_tag(scratch, 1);
    }
    if (request.event_state_filter) encode_ctx_enumerated(scratch, 2, request.event_state_filter->value);
    if (request.event_type_filter) encode_ctx_enumerated(scratch, 3, request.event_type_filter->value);
    if (request.priority_filter) {
        encode_opening_tag(scratch, 4);
        encode_ctx_unsigned(scratch, 0, request.priority_filter->min_priority);
        encode_ctx_unsigned(scratch, 1, request.priority_filter->max_priority);
        encode_closing_tag(scratch, 4);
    }
    if (request.notification_class_filter) encode_ctx_unsigned(scratch, 5, *request.notification_class_filter);
    // Reached only when each present field has been encoded, so the caller's buffer gains the
    // whole request or nothing.
    buffer.append(scratch.span());
    return {};
}

Result<GetEnrollmentSummaryRequest> GetEnrollmentSummaryRequest::decode(std::span<const std::uint8_t> data) {
    GetEnrollmentSummaryRequest request;
    TagReader reader(data);
    // The acknowledgment filter is the one mandatory field. The optional ones are then tried once
    // each in ascending tag order, so one that arrives late, such as tag 2 after tag 3, is not
    // picked up and remains for the check at the end.
    auto acknowledgment = detail::summary_field(reader, false, 0, "EnrollmentSummary expected context tag 0",
                                                "EnrollmentSummary truncated at acknowledgmentFilter");
    if (!acknowledgment) return fail(std::move(acknowledgment.error()));
    auto acknowledgment_value = filter_enumeration(*acknowledgment, 2);
    if (!acknowledgment_value) return fail(std::move(acknowledgment_value.error()));
    request.acknowledgment_filter = *acknowledgment_value;

    auto enrollment = optional_filter(reader, 1, decode_enrollment_filter);
    if (!enrollment) return fail(std::move(enrollment.error()));
    request.enrollment_filter = std::move(*enrollment);

    auto state = reader.optional_context(2);
    if (!state) return fail(std::move(state.error()));
    if (*state) {
        // The first star unwraps the Result and the second the optional, giving the content
        // octets. Values 0 to 4 pass; 5 is rejected as undefined.
        auto value = filter_enumeration(**state, 4);
        if (!value) return fail(std::move(value.error()));
        request.event_state_filter = EnrollmentSummaryEventStateFilter{*value};
    }

    auto type = optional_u32(reader, 3, "EnrollmentSummary eventTypeFilter exceeds u32");
    if (!type) return fail(std::move(type.error()));
    // Wrapped only when present, so a missing filter stays distinct from an event type of 0.
    if (*type) request.event_type_filter = EventType{**type};

    auto priority = optional_filter(reader, 4, decode_priority_filter);
    if (!priority) return fail(std::move(priority.error()));
    request.priority_filter = *priority;

    auto klass = optional_u32(reader, 5, "EnrollmentSummary notificationClassFilter exceeds u32");
    if (!klass) return fail(std::move(klass.error()));
    request.notification_class_filter = *klass;

    // Whatever the steps above did not consume, such as a repeated or unknown field, is left for
    // this check.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

Result<void> GetEnrollmentSummaryAck::encode(const GetEnrollmentSummaryAck& ack, ByteBuffer& buffer) {
    // Identifiers are checked for the whole list before the first write, so a refused one does not
    // leave earlier entries in the buffer.
    for (const EnrollmentSummaryEntry& entry : ack.entries) {
        if (auto checked = check_object_identifier(entry.object_id); !checked) return checked;
    }
    for (const EnrollmentSummaryEntry& entry : ack.entries) {
        if (auto written = encode_app_object_id(buffer, entry.object_id); !written) return written;
        encode_app_enumerated(buffer, entry.event_type.value);
        encode_app_enumerated(buffer, entry.event_state.value);
        encode_app_unsigned(buffer, entry.priority);
        // An absent class writes nothing, not even a placeholder; the decoder notices this from
        // the tag that follows the priority.
        if (entry.notification_class) encode_app_unsigned(buffer, *entry.notification_class);
    }
    return {};
}

Result<GetEnrollmentSummaryAck> GetEnrollmentSummaryAck::decode(std::span<const std::uint8_t> data) {
    GetEnrollmentSummaryAck ack;
    // Entries are read until the data is used up. Each successful round consumes at least the four
    // mandatory fields, so the loop moves forward, and empty data gives an empty list.
    for (TagReader reader(data); !reader.at_end();) {
        // The limit is tested while data remains, so a full list that ends exactly here is
        // accepted, and an excess entry is refused before it is decoded or stored.
        if (ack.entries.size() == max_list_items) {
            return fail(Error::decoding(reader.offset(), "EnrollmentSummaryAck too many entries"));
        }
        auto entry = decode_entry(reader);
        if (!entry) return fail(std::move(entry.error()));
        ack.entries.push_back(*entry);
    }
    return ack;
}

}  // namespace bacnet
