#include "bacnet/services/event_notification.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;
using namespace notification;

// Kind tags in the order of NotificationParameters::Choice.
constexpr std::array<std::uint8_t, 20> kind_tags = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10,
                                                    11, 13, 14, 15, 16, 17, 18, 19, 21, 22};
static_assert(std::variant_size_v<NotificationParameters::Choice> == kind_tags.size());

void encode_status_flags(ByteBuffer& buffer, std::uint8_t tag, std::uint8_t flags) {
    const std::array<std::uint8_t, 1> data = {static_cast<std::uint8_t>(flags << 4)};
    encode_ctx_bit_string(buffer, tag, 4, data);
}

void encode_raw(ByteBuffer& buffer, std::uint8_t tag, Octets octets) {
    encode_opening_tag(buffer, tag);
    buffer.append(octets);
    encode_closing_tag(buffer, tag);
}

void encode_date_time(ByteBuffer& buffer, std::uint8_t tag, const DateTime& moment) {
    encode_opening_tag(buffer, tag);
    encode_app_date(buffer, moment.date);
    encode_app_time(buffer, moment.time);
    encode_closing_tag(buffer, tag);
}

Result<void> write(ByteBuffer& b, const ChangeOfBitstring& k) {
    encode_ctx_bit_string(b, 0, k.referenced_bitstring.unused_bits, k.referenced_bitstring.data);
    encode_status_flags(b, 1, k.status_flags);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfState& k) {
    encode_opening_tag(b, 0);
    if (auto written = encode_property_state(b, k.new_state); !written) return written;
    encode_closing_tag(b, 0);
    encode_status_flags(b, 1, k.status_flags);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfValue& k) {
    encode_opening_tag(b, 0);
    if (const auto* bits = std::get_if<PropertyValue::BitString>(&k.new_value)) {
        encode_ctx_bit_string(b, 0, bits->unused_bits, bits->data);
    } else {
        encode_ctx_real(b, 1, std::get<float>(k.new_value));
    }
    encode_closing_tag(b, 0);
    encode_status_flags(b, 1, k.status_flags);
    return {};
}

Result<void> write(ByteBuffer& b, const CommandFailure& k) {
    encode_raw(b, 0, k.command_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_raw(b, 2, k.feedback_value);
    return {};
}

Result<void> write(ByteBuffer& b, const FloatingLimit& k) {
    encode_ctx_real(b, 0, k.reference_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_real(b, 2, k.setpoint_value);
    encode_ctx_real(b, 3, k.error_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const OutOfRange& k) {
    encode_ctx_real(b, 0, k.exceeding_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_real(b, 2, k.deadband);
    encode_ctx_real(b, 3, k.exceeded_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const ComplexEventType& k) {
    for (const BACnetPropertyValue& value : k.values) {
        if (value.priority && (*value.priority < 1 || *value.priority > 16)) {
            return fail(Error::encoding("ComplexEventType property priority must be in 1..=16"));
        }
        if (auto valid = validate_tlv_sequence(value.value, "ComplexEventType property value"); !valid) {
            return fail(encoding_error_from(valid.error()));
        }
        BACnetPropertyValue::encode(value, b);
    }
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfLifeSafety& k) {
    encode_ctx_enumerated(b, 0, k.new_state);
    encode_ctx_enumerated(b, 1, k.new_mode);
    encode_status_flags(b, 2, k.status_flags);
    encode_ctx_enumerated(b, 3, k.operation_expected.value);
    return {};
}

Result<void> write(ByteBuffer& b, const Extended& k) {
    encode_ctx_unsigned(b, 0, k.vendor_id);
    encode_ctx_unsigned(b, 1, k.extended_event_type);
    encode_raw(b, 2, k.parameters);
    return {};
}

Result<void> write(ByteBuffer& b, const BufferReady& k) {
    encode_opening_tag(b, 0);
    if (auto written = encode_dopr_body(b, k.buffer_property); !written) return written;
    encode_closing_tag(b, 0);
    encode_ctx_unsigned(b, 1, k.previous_notification);
    encode_ctx_unsigned(b, 2, k.current_notification);
    return {};
}

Result<void> write(ByteBuffer& b, const UnsignedRange& k) {
    encode_ctx_unsigned(b, 0, k.exceeding_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_unsigned(b, 2, k.exceeded_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const AccessEvent& k) {
    encode_ctx_enumerated(b, 0, k.access_event);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_unsigned(b, 2, k.access_event_tag);
    encode_timestamp(b, 3, BACnetTimeStamp{DateTime{k.access_event_date, k.access_event_time}});
    encode_opening_tag(b, 4);
    if (auto written = encode_device_object_reference(b, k.access_credential); !written) return written;
    encode_closing_tag(b, 4);
    if (k.authentication_factor) encode_raw(b, 5, *k.authentication_factor);
    return {};
}

Result<void> write(ByteBuffer& b, const DoubleOutOfRange& k) {
    encode_ctx_double(b, 0, k.exceeding_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_double(b, 2, k.deadband);
    encode_ctx_double(b, 3, k.exceeded_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const SignedOutOfRange& k) {
    encode_ctx_signed(b, 0, k.exceeding_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_unsigned(b, 2, k.deadband);
    encode_ctx_signed(b, 3, k.exceeded_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const UnsignedOutOfRange& k) {
    encode_ctx_unsigned(b, 0, k.exceeding_value);
    encode_status_flags(b, 1, k.status_flags);
    encode_ctx_unsigned(b, 2, k.deadband);
    encode_ctx_unsigned(b, 3, k.exceeded_limit);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfCharacterstring& k) {
    if (auto written = encode_ctx_character_string(b, 0, k.changed_value); !written) return written;
    encode_status_flags(b, 1, k.status_flags);
    return encode_ctx_character_string(b, 2, k.alarm_value);
}

Result<void> write(ByteBuffer& b, const ChangeOfStatusFlags& k) {
    if (k.present_value) encode_raw(b, 0, *k.present_value);
    encode_status_flags(b, 1, k.referenced_flags);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfReliability& k) {
    encode_ctx_enumerated(b, 0, k.reliability.value);
    encode_status_flags(b, 1, k.status_flags);
    encode_raw(b, 2, k.property_values);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfDiscreteValue& k) {
    encode_raw(b, 0, k.new_value);
    encode_status_flags(b, 1, k.status_flags);
    return {};
}

Result<void> write(ByteBuffer& b, const ChangeOfTimer& k) {
    encode_ctx_enumerated(b, 0, k.new_state);
    encode_status_flags(b, 1, k.status_flags);
    encode_date_time(b, 2, k.update_time);
    if (k.last_state_change) encode_ctx_enumerated(b, 3, *k.last_state_change);
    if (k.initial_timeout) encode_ctx_unsigned(b, 4, *k.initial_timeout);
    if (k.expiration_time) encode_date_time(b, 5, *k.expiration_time);
    return {};
}

// The final check of a complex-event encoding: one constructed [6] and
// nothing after it (an empty list is not a tag sequence of its own).
Result<void> check_complex(Octets scratch) {
    TagReader reader(scratch);
    auto opening = reader.tag();
    if (!opening) return fail(encoding_error_from(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(6))) {
        return fail(Error::encoding("ComplexEventType missing opening tag [6]"));
    }
    auto contents = reader.enclosed(6);
    if (!contents) return fail(encoding_error_from(contents.error()));
    if (!reader.at_end()) return fail(Error::encoding("ComplexEventType has trailing encoded fields"));
    return {};
}

}  // namespace

std::uint8_t NotificationParameters::tag() const noexcept { return kind_tags[choice.index()]; }

Result<void> NotificationParameters::encode(const NotificationParameters& parameters, ByteBuffer& buffer) {
    if (const auto* complex = std::get_if<ComplexEventType>(&parameters.choice);
        complex != nullptr && complex->values.size() > max_list_items) {
        return fail(Error::encoding(fmt::format("ComplexEventType exceeds {} property values", max_list_items)));
    }
    if (const auto* access = std::get_if<AccessEvent>(&parameters.choice);
        access != nullptr && access->authentication_factor) {
        if (auto valid = validate_authentication_factor(*access->authentication_factor); !valid) {
            return fail(encoding_error_from(valid.error()));
        }
    }

    ByteBuffer scratch;
    const std::uint8_t tag = parameters.tag();
    encode_opening_tag(scratch, tag);
    auto written = std::visit([&scratch](const auto& kind) { return write(scratch, kind); }, parameters.choice);
    if (!written) return written;
    encode_closing_tag(scratch, tag);

    if (std::holds_alternative<ComplexEventType>(parameters.choice)) {
        if (auto checked = check_complex(scratch.span()); !checked) return checked;
    } else if (auto valid = validate_tlv_sequence(scratch.span(), "NotificationParameters"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    buffer.append(scratch.span());
    return {};
}

Result<void> EventNotificationRequest::encode(const EventNotificationRequest& request, ByteBuffer& buffer) {
    ByteBuffer scratch;
    encode_ctx_unsigned(scratch, 0, request.process_identifier);
    if (auto written = encode_ctx_object_id(scratch, 1, request.initiating_device_identifier); !written) {
        return written;
    }
    if (auto written = encode_ctx_object_id(scratch, 2, request.event_object_identifier); !written) return written;
    encode_timestamp(scratch, 3, request.time_stamp);
    encode_ctx_unsigned(scratch, 4, request.notification_class);
    encode_ctx_unsigned(scratch, 5, request.priority);
    encode_ctx_enumerated(scratch, 6, request.event_type.value);
    if (request.message_text) {
        if (auto written = encode_ctx_character_string(scratch, 7, *request.message_text); !written) return written;
    }
    encode_ctx_enumerated(scratch, 8, request.notify_type);
    if (request.notify_type == notify_type_ack_notification) {
        encode_ctx_enumerated(scratch, 11, request.to_state.value);
    } else {
        encode_ctx_boolean(scratch, 9, request.ack_required);
        encode_ctx_enumerated(scratch, 10, request.from_state.value);
        encode_ctx_enumerated(scratch, 11, request.to_state.value);
        if (request.event_values) {
            encode_opening_tag(scratch, 12);
            if (auto written = NotificationParameters::encode(*request.event_values, scratch); !written) {
                return written;
            }
            encode_closing_tag(scratch, 12);
        }
    }
    if (auto valid = validate_tlv_sequence(scratch.span(), "EventNotification"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    buffer.append(scratch.span());
    return {};
}

Result<void> validate_authentication_factor(Octets octets) {
    TagReader reader(octets);
    auto format_type = decode_context(reader, 0, "AuthenticationFactor format-type");
    if (!format_type) return fail(std::move(format_type.error()));
    auto type_value = decode_unsigned(*format_type);
    if (!type_value) return fail(std::move(type_value.error()));
    if (*type_value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(0, "AuthenticationFactor format-type exceeds u32"));
    }
    auto format_class = decode_context(reader, 1, "AuthenticationFactor format-class");
    if (!format_class) return fail(std::move(format_class.error()));
    if (auto class_value = decode_unsigned(*format_class); !class_value) {
        return fail(std::move(class_value.error()));
    }
    auto value = decode_context(reader, 2, "AuthenticationFactor value");
    if (!value) return fail(std::move(value.error()));
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "AuthenticationFactor has unexpected fields"));
    return {};
}

}  // namespace bacnet
