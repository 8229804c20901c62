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
#include <utility>

namespace bacnet {

namespace {

constexpr std::uint8_t reject_invalid_data_encoding = 10;
constexpr std::uint8_t reject_undefined_enumeration = 8;

constexpr std::uint8_t unsigned_tag = 2;
constexpr std::uint8_t enumerated_tag = 9;
constexpr std::uint8_t object_id_tag = 12;

constexpr std::uint64_t u8_max = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::size_t contents_start(const Decoded<std::span<const std::uint8_t>>& field) {
    return field.next - field.value.size();
}

// An enumerated filter value of at most `max`: a `Reject` for contents of no
// octet, of a non-minimal form or of an undefined value.
Result<std::uint32_t> filter_enumeration(std::span<const std::uint8_t> contents, std::uint8_t max) {
    if (contents.empty()) return fail(Error::reject(reject_invalid_data_encoding));
    if (contents.size() > 1) {
        return fail(Error::reject(contents[0] == 0 ? reject_invalid_data_encoding : reject_undefined_enumeration));
    }
    if (contents[0] > max) return fail(Error::reject(reject_undefined_enumeration));
    return contents[0];
}

// An Unsigned field's value no larger than `max`, else `range` at `at`.
Result<std::uint64_t> bounded_unsigned(std::span<const std::uint8_t> contents, std::uint64_t max, std::size_t at,
                                       std::string_view range) {
    auto number = decode_unsigned(contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > max) return fail(Error::decoding(at, std::string(range)));
    return *number;
}

// The tag at `offset` when it is an opening tag `number`, else nothing.
Result<std::optional<std::size_t>> opening_at(std::span<const std::uint8_t> data, std::size_t offset,
                                              std::uint8_t number) {
    if (offset >= data.size()) return std::nullopt;
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (header->value.tag_class != TagClass::Context || !header->value.is_opening_of(number)) return std::nullopt;
    return header->next;
}

// `filter` is the service data up to the closing tag 1; `offset` the first
// octet after the opening tag 1.
Result<GetEnrollmentSummaryRequest::EnrollmentFilter> decode_enrollment_filter(std::span<const std::uint8_t> filter,
                                                                               std::size_t offset) {
    GetEnrollmentSummaryRequest::EnrollmentFilter result;
    auto recipient_start = opening_at(filter, offset, 0);
    if (!recipient_start) return fail(std::move(recipient_start.error()));
    if (!*recipient_start) return fail(Error::decoding(offset, "EnrollmentSummary expected recipient tag 0"));
    auto recipient_octets = extract_context_value(filter, **recipient_start, 0);
    if (!recipient_octets) return fail(std::move(recipient_octets.error()));
    const std::size_t recipient_end = **recipient_start + recipient_octets->value.size();
    auto recipient = decode_recipient(filter.first(recipient_end), **recipient_start);
    if (!recipient) return fail(std::move(recipient.error()));
    if (recipient->next != recipient_end) {
        return fail(Error::decoding(recipient->next, "EnrollmentSummary recipient has trailing data"));
    }
    result.recipient = std::move(recipient->value);

    const std::size_t pos = recipient_octets->next;
    if (pos >= filter.size()) return fail(Error::decoding(pos, "EnrollmentSummary expected processIdentifier tag 1"));
    auto process = detail::summary_field(filter, pos, false, 1, "EnrollmentSummary expected processIdentifier tag 1",
                                         "EnrollmentSummary truncated at processIdentifier");
    if (!process) return fail(std::move(process.error()));
    auto number =
        bounded_unsigned(process->value, u32_max, contents_start(*process), "EnrollmentSummary processIdentifier exceeds u32");
    if (!number) return fail(std::move(number.error()));
    result.process_identifier = static_cast<std::uint32_t>(*number);
    if (process->next != filter.size()) {
        return fail(Error::decoding(process->next, "EnrollmentSummary enrollmentFilter has trailing data"));
    }
    return result;
}

// `filter` is the service data up to the closing tag 4; `offset` the first
// octet after the opening tag 4.
Result<GetEnrollmentSummaryRequest::PriorityFilter> decode_priority_filter(std::span<const std::uint8_t> filter,
                                                                           std::size_t offset) {
    struct Bound {
        std::uint8_t tag;
        std::string_view wrong_tag;
        std::string_view truncated;
        std::string_view range;
    };
    static constexpr std::array<Bound, 2> bounds{
        Bound{0, "EnrollmentSummary expected minPriority tag 0", "EnrollmentSummary truncated at minPriority",
              "EnrollmentSummary minPriority exceeds u8"},
        Bound{1, "EnrollmentSummary expected maxPriority tag 1", "EnrollmentSummary truncated at maxPriority",
              "EnrollmentSummary maxPriority exceeds u8"}};
    std::array<std::uint8_t, 2> values{};
    std::size_t pos = offset;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (pos >= filter.size()) return fail(Error::decoding(pos, std::string(bounds[i].wrong_tag)));
        auto field = detail::summary_field(filter, pos, false, bounds[i].tag, bounds[i].wrong_tag, bounds[i].truncated);
        if (!field) return fail(std::move(field.error()));
        auto number = bounded_unsigned(field->value, u8_max, contents_start(*field), bounds[i].range);
        if (!number) return fail(std::move(number.error()));
        values[i] = static_cast<std::uint8_t>(*number);
        pos = field->next;
    }
    if (pos != filter.size()) {
        return fail(Error::decoding(pos, "EnrollmentSummary priorityFilter has trailing data"));
    }
    if (values[0] > values[1]) return fail(Error::reject(reject_invalid_data_encoding));
    return GetEnrollmentSummaryRequest::PriorityFilter{values[0], values[1]};
}

// An optional primitive context Unsigned `tag`; `range` at the tag when it
// exceeds 32 bits.
Result<std::optional<Decoded<std::uint32_t>>> optional_u32(std::span<const std::uint8_t> data, std::size_t offset,
                                                           std::uint8_t tag, std::string_view range) {
    auto field = decode_optional_context(data, offset, tag);
    if (!field) return fail(std::move(field.error()));
    if (!*field) return std::nullopt;
    auto number = bounded_unsigned((*field)->value, u32_max, offset, range);
    if (!number) return fail(std::move(number.error()));
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), (*field)->next};
}

Result<Decoded<EnrollmentSummaryEntry>> decode_entry(std::span<const std::uint8_t> data, std::size_t offset) {
    EnrollmentSummaryEntry entry;
    auto object = detail::summary_field(data, offset, true, object_id_tag,
                                        "EnrollmentSummaryAck expected object-id application tag",
                                        "EnrollmentSummaryAck truncated at object-id");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(object->value);
    if (!id) return fail(std::move(id.error()));
    entry.object_id = *id;

    auto type = detail::summary_field(data, object->next, true, enumerated_tag,
                                      "EnrollmentSummaryAck expected eventType enumerated tag",
                                      "EnrollmentSummaryAck truncated at eventType");
    if (!type) return fail(std::move(type.error()));
    auto type_value = bounded_unsigned(type->value, u32_max, contents_start(*type),
                                       "EnrollmentSummaryAck eventType exceeds u32");
    if (!type_value) return fail(std::move(type_value.error()));
    entry.event_type = EventType{static_cast<std::uint32_t>(*type_value)};

    auto state = detail::summary_field(data, type->next, true, enumerated_tag,
                                       "EnrollmentSummaryAck expected eventState enumerated tag",
                                       "EnrollmentSummaryAck truncated at eventState");
    if (!state) return fail(std::move(state.error()));
    auto state_value = bounded_unsigned(state->value, u32_max, contents_start(*state),
                                        "EnrollmentSummaryAck eventState exceeds u32");
    if (!state_value) return fail(std::move(state_value.error()));
    entry.event_state = EventState{static_cast<std::uint32_t>(*state_value)};

    auto priority = detail::summary_field(data, state->next, true, unsigned_tag,
                                          "EnrollmentSummaryAck expected priority unsigned tag",
                                          "EnrollmentSummaryAck truncated at priority");
    if (!priority) return fail(std::move(priority.error()));
    auto priority_value = bounded_unsigned(priority->value, u8_max, contents_start(*priority),
                                           "EnrollmentSummaryAck priority exceeds u8");
    if (!priority_value) return fail(std::move(priority_value.error()));
    entry.priority = static_cast<std::uint8_t>(*priority_value);

    std::size_t pos = priority->next;
    if (pos < data.size()) {
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        if (header->value.is_application(unsigned_tag)) {
            auto klass = detail::summary_field(data, pos, true, unsigned_tag, "",
                                               "EnrollmentSummaryAck truncated at notificationClass");
            if (!klass) return fail(std::move(klass.error()));
            auto klass_value = bounded_unsigned(klass->value, u32_max, contents_start(*klass),
                                                "EnrollmentSummaryAck notificationClass exceeds u32");
            if (!klass_value) return fail(std::move(klass_value.error()));
            entry.notification_class = static_cast<std::uint32_t>(*klass_value);
            pos = klass->next;
        }
    }
    return Decoded<EnrollmentSummaryEntry>{entry, pos};
}

}  // namespace

Result<void> GetEnrollmentSummaryRequest::try_encode(const GetEnrollmentSummaryRequest& request, ByteBuffer& buffer) {
    if (request.acknowledgment_filter >= 3) {
        return fail(Error::encoding("EnrollmentSummary acknowledgmentFilter is an undefined enumeration"));
    }
    if (request.event_state_filter && request.event_state_filter->value > 4) {
        return fail(Error::encoding("EnrollmentSummary eventStateFilter is an undefined enumeration"));
    }
    if (request.priority_filter && request.priority_filter->max_priority < request.priority_filter->min_priority) {
        return fail(Error::encoding("EnrollmentSummary priorityFilter minimum exceeds maximum"));
    }

    ByteBuffer scratch;
    encode_ctx_enumerated(scratch, 0, request.acknowledgment_filter);
    if (request.enrollment_filter) {
        encode_opening_tag(scratch, 1);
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
    buffer.append(scratch.span());
    return {};
}

Result<GetEnrollmentSummaryRequest> GetEnrollmentSummaryRequest::decode(std::span<const std::uint8_t> data) {
    GetEnrollmentSummaryRequest request;
    auto acknowledgment = detail::summary_field(data, 0, false, 0, "EnrollmentSummary expected context tag 0",
                                                "EnrollmentSummary truncated at acknowledgmentFilter");
    if (!acknowledgment) return fail(std::move(acknowledgment.error()));
    auto acknowledgment_value = filter_enumeration(acknowledgment->value, 2);
    if (!acknowledgment_value) return fail(std::move(acknowledgment_value.error()));
    request.acknowledgment_filter = *acknowledgment_value;
    std::size_t pos = acknowledgment->next;

    auto enrollment_start = opening_at(data, pos, 1);
    if (!enrollment_start) return fail(std::move(enrollment_start.error()));
    if (*enrollment_start) {
        auto octets = extract_context_value(data, **enrollment_start, 1);
        if (!octets) return fail(std::move(octets.error()));
        auto filter =
            decode_enrollment_filter(data.first(**enrollment_start + octets->value.size()), **enrollment_start);
        if (!filter) return fail(std::move(filter.error()));
        request.enrollment_filter = std::move(*filter);
        pos = octets->next;
    }

    auto state = decode_optional_context(data, pos, 2);
    if (!state) return fail(std::move(state.error()));
    if (*state) {
        auto value = filter_enumeration((*state)->value, 4);
        if (!value) return fail(std::move(value.error()));
        request.event_state_filter = EnrollmentSummaryEventStateFilter{*value};
        pos = (*state)->next;
    }

    auto type = optional_u32(data, pos, 3, "EnrollmentSummary eventTypeFilter exceeds u32");
    if (!type) return fail(std::move(type.error()));
    if (*type) {
        request.event_type_filter = EventType{(*type)->value};
        pos = (*type)->next;
    }

    auto priority_start = opening_at(data, pos, 4);
    if (!priority_start) return fail(std::move(priority_start.error()));
    if (*priority_start) {
        auto octets = extract_context_value(data, **priority_start, 4);
        if (!octets) return fail(std::move(octets.error()));
        auto filter = decode_priority_filter(data.first(**priority_start + octets->value.size()), **priority_start);
        if (!filter) return fail(std::move(filter.error()));
        request.priority_filter = *filter;
        pos = octets->next;
    }

    auto klass = optional_u32(data, pos, 5, "EnrollmentSummary notificationClassFilter exceeds u32");
    if (!klass) return fail(std::move(klass.error()));
    if (*klass) {
        request.notification_class_filter = (*klass)->value;
        pos = (*klass)->next;
    }

    if (auto end = expect_end_of_request(data, pos); !end) return fail(std::move(end.error()));
    return request;
}

Result<void> GetEnrollmentSummaryAck::encode(const GetEnrollmentSummaryAck& ack, ByteBuffer& buffer) {
    for (const EnrollmentSummaryEntry& entry : ack.entries) {
        if (auto checked = check_object_identifier(entry.object_id); !checked) return checked;
    }
    for (const EnrollmentSummaryEntry& entry : ack.entries) {
        if (auto written = encode_app_object_id(buffer, entry.object_id); !written) return written;
        encode_app_enumerated(buffer, entry.event_type.value);
        encode_app_enumerated(buffer, entry.event_state.value);
        encode_app_unsigned(buffer, entry.priority);
        if (entry.notification_class) encode_app_unsigned(buffer, *entry.notification_class);
    }
    return {};
}

Result<GetEnrollmentSummaryAck> GetEnrollmentSummaryAck::decode(std::span<const std::uint8_t> data) {
    GetEnrollmentSummaryAck ack;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (ack.entries.size() == max_list_items) {
            return fail(Error::decoding(pos, "EnrollmentSummaryAck too many entries"));
        }
        auto entry = decode_entry(data, pos);
        if (!entry) return fail(std::move(entry.error()));
        ack.entries.push_back(entry->value);
        pos = entry->next;
    }
    return ack;
}

}  // namespace bacnet
