/*
 * Builds the event values of notifications, from an object's current properties for intrinsic
 * reporting, or from what was captured when an Event Enrollment fired. Both projections first
 * split off transitions into or out of FAULT, which become change-of-reliability payloads carrying
 * an encoded list of property values. The remaining transitions are chosen by event type, and each
 * branch checks datatype and range before it fills in a payload. A required value that is lacking
 * or doesn't fit yields no payload at all instead of a partial one. Beside this, the code parses
 * an enrollment's object property reference and reads back a committed time stamp with its message
 * text.
 */
#include "events/event_payloads.hpp"
#include "property_reads.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/property_states.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/services/common.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

}  // namespace

// The views refer to string literals and so stay valid for the whole run.
std::string_view to_string(LocalConfigurationReadError error) noexcept {
    switch (error) {
        case LocalConfigurationReadError::Malformed:
            return "Malformed";
        case LocalConfigurationReadError::Unavailable:
            return "Unavailable";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new enumerator is not handled.
    return "Unavailable";
}

// Accepts two representations: encoded octets, or a list of object, property, optional array index
// and optional device. Anything else, including a reference that is not configured in the encoded
// form, gives no reference.
std::optional<ObjectPropertyRef> parse_object_property_ref(const PropertyValue& value) {
    if (const auto* data = value.as<V::ApplicationData>()) {
        auto decoded = decode_exactly(data->octets, decode_dopr_body, "Object_Property_Reference");
        if (!decoded) return std::nullopt;
        const BACnetDeviceObjectPropertyReference& reference = *decoded;
        // The unconfigured reference names no object.
        if (reference.object_identifier.instance == ObjectIdentifier::max_instance) return std::nullopt;
        // Aggregate initialisation in the field order of ObjectPropertyRef, which differs from the
        // order of the list form below.
        return ObjectPropertyRef{reference.property_array_index, reference.device_identifier,
                                 reference.object_identifier, reference.property_identifier};
    }
    const auto* list = value.as<V::List>();
    // Object and property are mandatory; index and device may follow in that order. A device
    // without an index therefore needs a Null in third place: object, property, Null, device.
    if (list == nullptr || list->items.size() < 2 || list->items.size() > 4) return std::nullopt;
    const auto& items = list->items;
    const auto* object = items[0].as<ObjectIdentifier>();
    const auto* property = items[1].as<V::Unsigned>();
    // The range is checked on the wide value before the narrowing cast below, so an oversized
    // identifier is refused and can't wrap into a valid one.
    if (object == nullptr || property == nullptr || property->value > ObjectIdentifier::max_instance) {
        return std::nullopt;
    }
    ObjectPropertyRef reference;
    reference.object = *object;
    reference.property = P{static_cast<std::uint32_t>(property->value)};
    // A Null here means the same as leaving the item out: no array index.
    if (items.size() >= 3 && items[2].as<V::Null>() == nullptr) {
        const auto* index = items[2].as<V::Unsigned>();
        // Without this bound 4294967296 would be cast to index 0.
        if (index == nullptr || index->value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        reference.array_index = static_cast<std::uint32_t>(index->value);
    }
    if (items.size() == 4 && items[3].as<V::Null>() == nullptr) {
        const auto* device = items[3].as<ObjectIdentifier>();
        if (device == nullptr) return std::nullopt;
        reference.device = *device;
    }
    return reference;
}

// Separates a configuration that is wrong from one that can't be read at the moment. A missing
// property or a value that doesn't parse is Malformed; any other read error is Unavailable.
std::expected<ObjectPropertyRef, LocalConfigurationReadError> read_object_property_ref(
    const BACnetObject& enrollment) {
    // Reads the object directly and not through the `read` helper, since that helper discards the
    // error that is needed here.
    auto value = enrollment.read_property(P::OBJECT_PROPERTY_REFERENCE, std::nullopt);
    if (!value) {
        const bool lacking = value.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY);
        return std::unexpected(lacking ? LocalConfigurationReadError::Malformed
                                       : LocalConfigurationReadError::Unavailable);
    }
    auto reference = parse_object_property_ref(*value);
    if (!reference) return std::unexpected(LocalConfigurationReadError::Malformed);
    return *reference;
}

// ---- Helpers ----

namespace {

using T = ObjectType;
using ES = EventState;
using ET = EventType;
using Octets = std::vector<std::uint8_t>;

// Held in 64 bits so that it can be compared with an Unsigned value before any narrowing.
constexpr std::uint64_t max_multistate_state = std::numeric_limits<std::uint32_t>::max();

/// The high four bits of a canonical Status_Flags value, as the four flags.
std::optional<std::uint8_t> status_flags_of(const PropertyValue& value) {
    const auto* bits = value.as<V::BitString>();
    // Four flags fill the high half of one octet, so exactly one octet with four unused bits is
    // expected.
    if (bits == nullptr || bits->unused_bits != 4 || bits->data.size() != 1) return std::nullopt;
    const std::uint8_t octet = bits->data[0];
    // The unused bits must be clear: 0xC0 is accepted and becomes 0x0C, while 0xC1 is refused.
    if ((octet & 0x0Fu) != 0) return std::nullopt;
    return static_cast<std::uint8_t>(octet >> 4);
}

bool is_finite(float value) noexcept { return std::isfinite(value); }

/// Finite and not below zero; -0.0 compares equal to zero and passes.
bool is_valid_deadband(float value) noexcept { return is_finite(value) && !(value < 0.0f); }

// Checks that the unused low bits of the last octet are zero. With 3 unused bits the mask is 0x07,
// so a last octet of 0xA8 passes and 0xA9 fails.
bool is_canonical_bitstring(const V::BitString& bits) noexcept {
    if (bits.unused_bits > 7) return false;
    // An empty string can't have unused bits. This must come before the call to back(), which is
    // undefined on an empty container.
    if (bits.data.empty()) return bits.unused_bits == 0;
    const auto unused_mask = static_cast<std::uint8_t>((1u << bits.unused_bits) - 1u);
    return (bits.data.back() & unused_mask) == 0;
}

// Only a Real passes; an Unsigned 5 is refused and not converted. NaN and the infinities are
// refused too.
std::optional<float> finite_real(const PropertyValue& value) {
    const auto* real = value.as<V::Real>();
    if (real == nullptr || !is_finite(real->value)) return std::nullopt;
    return real->value;
}

// Folds every read error into an empty result, for callers that give up or leave the value out
// whatever the cause.
std::optional<PropertyValue> read(const BACnetObject& object, PropertyIdentifier property,
                                  BACnetObject::ArrayIndex index = std::nullopt) {
    auto value = object.read_property(property, index);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Checks only the datatype, so NaN and infinities come through. The caller has to test for
// finiteness itself.
std::optional<float> read_real(const BACnetObject& object, PropertyIdentifier property) {
    const auto value = read(object, property);
    if (!value) return std::nullopt;
    const auto* real = value->as<V::Real>();
    if (real == nullptr) return std::nullopt;
    return real->value;
}

/// A binary value: Enumerated 0 or 1.
bool is_binary_value(const PropertyValue& value) {
    const auto* enumerated = value.as<V::Enumerated>();
    return enumerated != nullptr && enumerated->value < 2;
}

/// A multi-state value: Unsigned from 1 to 4294967295 (states start at 1).
bool is_multistate_value(const PropertyValue& value) {
    const auto* number = value.as<V::Unsigned>();
    return number != nullptr && number->value >= 1 && number->value <= max_multistate_state;
}

// The three type tests select the value check that applies to Present_Value. An object type
// outside all three has no reliability payload of its own in project_intrinsic_payload.
bool is_analog_type(ObjectType type) {
    return type == T::ANALOG_INPUT || type == T::ANALOG_OUTPUT || type == T::ANALOG_VALUE;
}
bool is_binary_type(ObjectType type) {
    return type == T::BINARY_INPUT || type == T::BINARY_OUTPUT || type == T::BINARY_VALUE;
}
bool is_multistate_type(ObjectType type) {
    return type == T::MULTI_STATE_INPUT || type == T::MULTI_STATE_OUTPUT || type == T::MULTI_STATE_VALUE;
}

/// Which limit a limit transition is reported against.
enum class ExceededLimit : std::uint8_t { Low, High };

/// Low when the transition goes to LOW_LIMIT or returns from it to NORMAL,
/// High likewise for HIGH_LIMIT; no other pair names a limit.
std::optional<ExceededLimit> exceeded_limit(EventState from, EventState to) {
    // The destination is tested first, so a direct swing from HIGH_LIMIT to LOW_LIMIT reports the
    // low limit, and the reverse swing the high one.
    if (to == ES::LOW_LIMIT || (from == ES::LOW_LIMIT && to == ES::NORMAL)) return ExceededLimit::Low;
    if (to == ES::HIGH_LIMIT || (from == ES::HIGH_LIMIT && to == ES::NORMAL)) return ExceededLimit::High;
    return std::nullopt;
}

// True in both directions, since leaving FAULT is reported as a change of reliability just like
// entering it.
bool touches_fault(EventState from, EventState to) { return from == ES::FAULT || to == ES::FAULT; }

Octets to_octets(const Bytes& bytes) { return bytes.to_vector(); }

/// The context tag every alarm value of a change-of-state enrollment is
/// encoded with, when they all share one primitive tag below 63.
std::optional<std::uint8_t> common_alarm_value_tag(const std::vector<BACnetPropertyStates>& values) {
    // Without alarm values there is nothing to infer the kind from.
    if (values.empty()) return std::nullopt;
    std::optional<std::uint8_t> common;
    for (const auto& state : values) {
        // Each value is encoded and its leading tag read back, so the tag numbers are taken from
        // the encoder and not repeated in a table here.
        ByteBuffer buffer;
        if (!encode_property_state(buffer, state)) return std::nullopt;
        const auto tag = TagReader(buffer.span()).tag();
        if (!tag || tag->tag_class != TagClass::Context || tag->is_opening || tag->is_closing || tag->number >= 63) {
            return std::nullopt;
        }
        // Alarm values of mixed kinds leave the kind of the new state ambiguous, so no tag is
        // given.
        if (common && *common != tag->number) return std::nullopt;
        common = tag->number;
    }
    return common;
}

/// The new-state of a change-of-state transition from its monitored value.
std::optional<BACnetPropertyStates> change_of_state_new_state(const FiredTransition& fired,
                                                              const EventParameterChangeOfState& parameters) {
    // The datatype of the captured value decides the kind of state. Only an Enumerated value needs
    // more context, as its number alone doesn't tell which enumeration it belongs to.
    const PropertyValue& value = fired.monitored_value;
    if (const auto* flag = value.as<V::Boolean>()) return BACnetPropertyStates{BACnetPropertyStates::Boolean{flag->value}};
    if (const auto* number = value.as<V::Unsigned>()) {
        // The state holds 32 bits, so a larger number gives no new state instead of a truncated
        // one.
        if (number->value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return BACnetPropertyStates{BACnetPropertyStates::Enumerated{PropertyStateTag::unsigned_value,
                                                                     static_cast<std::uint32_t>(number->value)}};
    }
    if (const auto* integer = value.as<V::Signed>()) {
        return BACnetPropertyStates{BACnetPropertyStates::Integer{integer->value}};
    }
    const auto* enumerated = value.as<V::Enumerated>();
    if (enumerated == nullptr) return std::nullopt;
    // For the Present_Value of a binary object the kind is known from the object type, so the
    // alarm values need not be consulted. An enumerated value of 2 or more falls through to the
    // general case.
    if (is_binary_type(fired.monitored.object_type) && fired.reference_property == P::PRESENT_VALUE &&
        enumerated->value < 2) {
        return BACnetPropertyStates{BACnetPropertyStates::Enumerated{PropertyStateTag::binary_value, enumerated->value}};
    }
    // Any other enumeration takes the kind of the enrollment's alarm values.
    const auto tag = common_alarm_value_tag(parameters.list_of_values);
    if (!tag) return std::nullopt;
    ByteBuffer buffer;
    // Encodes the number under the shared tag and decodes it again, which lets the decoder pick
    // the matching kind of state. With alarm values tagged 4 and a monitored value of 2, the
    // octets are context tag 4 holding 2. A number that doesn't decode under that tag gives no new
    // state.
    encode_ctx_enumerated(buffer, *tag, enumerated->value);
    return decode_exactly(buffer.span(), decode_property_state);
}

template <class Parameters>
const Parameters* parameters_of(const FiredTransition& fired) {
    // Null when the enrollment fired with parameters of another event type; each branch below uses
    // this to refuse a mismatch between event type and parameters.
    return fired.parameters.as<Parameters>();
}

// Works only on what was captured at firing and reads no object, so the payload shows the values
// that caused the transition even if the properties have changed since. The caller has already
// settled the status flags.
std::optional<CommittedNotificationPayload> project_fired_transition(const FiredTransition& fired, EventState from,
                                                                     EventState to, EventType event_type,
                                                                     std::uint8_t flags) {
    const PropertyValue& value = fired.monitored_value;
    switch (event_type.value) {
        case ET::CHANGE_OF_BITSTRING.value: {
            if (parameters_of<EventParameterChangeOfBitstring>(fired) == nullptr) return std::nullopt;
            const auto* bits = value.as<V::BitString>();
            if (bits == nullptr || !is_canonical_bitstring(*bits)) return std::nullopt;
            return CommittedNotificationPayload{notification::ChangeOfBitstring{*bits, flags}};
        }
        case ET::CHANGE_OF_STATE.value: {
            const auto* parameters = parameters_of<EventParameterChangeOfState>(fired);
            if (parameters == nullptr) return std::nullopt;
            auto state = change_of_state_new_state(fired, *parameters);
            if (!state) return std::nullopt;
            return CommittedNotificationPayload{notification::ChangeOfState{std::move(*state), flags}};
        }
        case ET::CHANGE_OF_VALUE.value: {
            const auto* parameters = parameters_of<EventParameterChangeOfValue>(fired);
            if (parameters == nullptr) return std::nullopt;
            // The kind of criteria decides the kind of new value: a bit string criterion demands a
            // bit string, and any other demands a finite Real. A mismatch gives no payload.
            if (std::holds_alternative<V::BitString>(parameters->cov_criteria)) {
                const auto* bits = value.as<V::BitString>();
                if (bits == nullptr || !is_canonical_bitstring(*bits)) return std::nullopt;
                return CommittedNotificationPayload{notification::ChangeOfValue{*bits, flags}};
            }
            const auto real = finite_real(value);
            if (!real) return std::nullopt;
            return CommittedNotificationPayload{notification::ChangeOfValue{*real, flags}};
        }
        case ET::FLOATING_LIMIT.value: {
            const auto* parameters = parameters_of<EventParameterFloatingLimit>(fired);
            if (parameters == nullptr) return std::nullopt;
            const auto real = finite_real(value);
            const auto limit = exceeded_limit(from, to);
            // The limits, the captured setpoint and the value must all be finite, and the
            // transition must name a limit. A setpoint reference that names a device gives no
            // payload.
            if (!real || !is_finite(parameters->low_diff_limit) || !is_finite(parameters->high_diff_limit) ||
                parameters->setpoint_reference.device_identifier || !fired.setpoint || !is_finite(*fired.setpoint) ||
                !limit) {
                return std::nullopt;
            }
            // Only the difference limit on the side that was crossed is reported.
            const float error_limit =
                *limit == ExceededLimit::Low ? parameters->low_diff_limit : parameters->high_diff_limit;
            return CommittedNotificationPayload{notification::FloatingLimit{*real, flags, *fired.setpoint, error_limit}};
        }
        case ET::OUT_OF_RANGE.value: {
            const auto* parameters = parameters_of<EventParameterOutOfRange>(fired);
            if (parameters == nullptr) return std::nullopt;
            const auto real = finite_real(value);
            const auto limit = exceeded_limit(from, to);
            // Both limits must be finite although only one is sent, so a half-broken configuration
            // gives no payload.
            if (!real || !is_finite(parameters->low_limit) || !is_finite(parameters->high_limit) ||
                !is_valid_deadband(parameters->deadband) || !limit) {
                return std::nullopt;
            }
            // With limits 10 and 30, a return from HIGH_LIMIT to NORMAL reports 30, the limit that
            // had been exceeded.
            const float exceeded = *limit == ExceededLimit::Low ? parameters->low_limit : parameters->high_limit;
            return CommittedNotificationPayload{notification::OutOfRange{*real, flags, parameters->deadband, exceeded}};
        }
        default:
            // COMMAND_FAILURE and every type above OUT_OF_RANGE have no
            // enrollment projection.
            return std::nullopt;
    }
}

/// The property-values list of an enrollment's reliability notification.
std::optional<Bytes> enrollment_reliability_values(const ObjectDatabase& database, const PropertyValue& reference_value,
                                                   const ObjectPropertyRef& reference,
                                                   const CapturedReferencedValue& captured) {
    // The order of the elements is fixed by the steps below: the reference, the referenced value,
    // then the referenced object's reliability and its status flags.
    Bytes list;
    if (!append_property_value(list, P::OBJECT_PROPERTY_REFERENCE, std::nullopt, reference_value)) return std::nullopt;
    const BACnetObject* referenced = database.get(reference.object);
    // A referenced object that is not in the database is no failure; the list then holds the
    // reference alone.
    if (referenced == nullptr) return list;

    std::optional<PropertyValue> referenced_value;
    // A deferred capture is read now, and a captured value is used as it was, without another
    // read. In the remaining case nothing was captured and the value is left out of the list.
    if (std::holds_alternative<CapturedReferencedValue::Deferred>(captured.choice)) {
        referenced_value = read(*referenced, reference.property, reference.array_index);
    } else if (const auto* value = std::get_if<PropertyValue>(&captured.choice)) {
        referenced_value = *value;
    }
    // A value that can't be read is merely omitted, but one that was obtained and can't be encoded
    // voids the whole list.
    if (referenced_value &&
        !append_property_value(list, reference.property, reference.array_index, *referenced_value)) {
        return std::nullopt;
    }
    // Here and for the flags below, a failed read only skips the element. A value that does read
    // but has the wrong form voids the list.
    if (auto reliability = read(*referenced, P::RELIABILITY)) {
        if (reliability->as<V::Enumerated>() == nullptr) return std::nullopt;
        if (!append_property_value(list, P::RELIABILITY, std::nullopt, *reliability)) return std::nullopt;
    }
    if (auto flags = read(*referenced, P::STATUS_FLAGS)) {
        if (!status_flags_of(*flags)) return std::nullopt;
        if (!append_property_value(list, P::STATUS_FLAGS, std::nullopt, *flags)) return std::nullopt;
    }
    return list;
}

}  // namespace

// Gives the flags as a number from 0 to 15, or nothing when the property is unreadable or not
// canonical. Callers then drop the whole payload, because an empty result must not pass for all
// flags clear.
std::optional<std::uint8_t> required_status_flags(const BACnetObject& object) {
    const auto value = read(object, P::STATUS_FLAGS);
    if (!value) return std::nullopt;
    return status_flags_of(*value);
}

Result<Bytes> encode_abstract_value(const PropertyValue& value) {
    auto octets = encoded_property_value(value);
    if (!octets) return fail(std::move(octets.error()));
    // The octets are embedded in a larger encoding later on, so their tag structure is checked
    // first; a broken sequence would corrupt what follows it.
    if (auto checked = validate_tlv_sequence(*octets, "committed notification abstract value"); !checked) {
        return fail(std::move(checked.error()));
    }
    return Bytes::from_vector(std::move(*octets));
}

// Encodes one property value element and adds it at the end of `list`. Each failing return comes
// before the assignment to `list`, so on false the list is unchanged.
bool append_property_value(Bytes& list, PropertyIdentifier property, std::optional<std::uint32_t> array_index,
                           const PropertyValue& value) {
    auto octets = encoded_property_value(value);
    if (!octets) return false;
    ByteBuffer element;
    BACnetPropertyValue::encode(BACnetPropertyValue{property, array_index, std::move(*octets), std::nullopt}, element);
    if (!validate_tlv_sequence(element.span(), "committed reliability property value")) return false;
    // Rebuilds the whole list for each element. The lists built here have at most four elements,
    // so the repeated copying stays small.
    Octets joined = list.to_vector();
    joined.insert(joined.end(), element.span().begin(), element.span().end());
    list = Bytes::from_vector(std::move(joined));
    return true;
}

// Reads the object's properties as they are at the time of the call, so it must run while they
// still hold the values that belong to the transition.
std::optional<CommittedNotificationPayload> project_intrinsic_payload(const BACnetObject& object, EventState from,
                                                                      EventState to, EventType event_type) {
    const ObjectType type = object.object_identifier().object_type;

    if (touches_fault(from, to)) {
        // A transition through FAULT is only described as a change of reliability; with another
        // event type it has no payload.
        if (event_type != ET::CHANGE_OF_RELIABILITY) return std::nullopt;
        const auto reliability = enumerated_property(object, P::RELIABILITY);
        if (!reliability) return std::nullopt;
        const auto present = read(object, P::PRESENT_VALUE);
        if (!present) return std::nullopt;
        // Stays false for object types outside the three families, so these get no payload either.
        bool fits = false;
        if (is_analog_type(type)) {
            fits = finite_real(*present).has_value();
        } else if (is_binary_type(type)) {
            fits = is_binary_value(*present);
        } else if (is_multistate_type(type)) {
            fits = is_multistate_value(*present);
        }
        if (!fits) return std::nullopt;
        Bytes list;
        if (!append_property_value(list, P::PRESENT_VALUE, std::nullopt, *present)) return std::nullopt;
        // These two output types also report the feedback, placed after the present value. It is
        // mandatory for them: an unreadable or unfitting feedback voids the payload.
        if (type == T::BINARY_OUTPUT || type == T::MULTI_STATE_OUTPUT) {
            const auto feedback = read(object, P::FEEDBACK_VALUE);
            if (!feedback) return std::nullopt;
            const bool feedback_fits =
                type == T::BINARY_OUTPUT ? is_binary_value(*feedback) : is_multistate_value(*feedback);
            if (!feedback_fits || !append_property_value(list, P::FEEDBACK_VALUE, std::nullopt, *feedback)) {
                return std::nullopt;
            }
        }
        const auto flags = required_status_flags(object);
        if (!flags) return std::nullopt;
        return CommittedNotificationPayload{
            notification::ChangeOfReliability{Reliability{*reliability}, *flags, to_octets(list)}};
    }

    if (is_analog_type(type) && event_type == ET::OUT_OF_RANGE) {
        const auto present = read_real(object, P::PRESENT_VALUE);
        const auto deadband = read_real(object, P::DEADBAND);
        const auto low = read_real(object, P::LOW_LIMIT);
        const auto high = read_real(object, P::HIGH_LIMIT);
        if (!present || !deadband || !low || !high) return std::nullopt;
        // read_real lets NaN and infinities through, so they are stopped here.
        if (!is_finite(*present) || !is_finite(*low) || !is_finite(*high) || !is_valid_deadband(*deadband)) {
            return std::nullopt;
        }
        const auto limit = exceeded_limit(from, to);
        // A transition between states that name no limit, such as NORMAL to OFFNORMAL, can't be
        // expressed as out of range.
        if (!limit) return std::nullopt;
        const auto flags = required_status_flags(object);
        if (!flags) return std::nullopt;
        return CommittedNotificationPayload{notification::OutOfRange{
            *present, *flags, *deadband, *limit == ExceededLimit::Low ? *low : *high}};
    }

    // Binary and multi-state outputs are not in this list; they report COMMAND_FAILURE in the next
    // branch.
    if (event_type == ET::CHANGE_OF_STATE &&
        (type == T::BINARY_INPUT || type == T::BINARY_VALUE || type == T::MULTI_STATE_INPUT ||
         type == T::MULTI_STATE_VALUE)) {
        const auto present = read(object, P::PRESENT_VALUE);
        if (!present) return std::nullopt;
        std::optional<BACnetPropertyStates> state;
        // A value that doesn't fit its object type leaves `state` empty and ends in no payload,
        // for instance a multi-state value of 0.
        if (is_binary_type(type) && is_binary_value(*present)) {
            state = BACnetPropertyStates{
                BACnetPropertyStates::Enumerated{PropertyStateTag::binary_value, present->as<V::Enumerated>()->value}};
        } else if (is_multistate_type(type) && is_multistate_value(*present)) {
            // is_multistate_value has already bounded the number to 32 bits, so the cast loses
            // nothing.
            state = BACnetPropertyStates{BACnetPropertyStates::Enumerated{
                PropertyStateTag::unsigned_value, static_cast<std::uint32_t>(present->as<V::Unsigned>()->value)}};
        }
        if (!state) return std::nullopt;
        const auto flags = required_status_flags(object);
        if (!flags) return std::nullopt;
        return CommittedNotificationPayload{notification::ChangeOfState{std::move(*state), *flags}};
    }

    // The payload sets the commanded value against the feedback, so both must be readable and of
    // the datatype that goes with the object type.
    if (event_type == ET::COMMAND_FAILURE && (type == T::BINARY_OUTPUT || type == T::MULTI_STATE_OUTPUT)) {
        const auto present = read(object, P::PRESENT_VALUE);
        const auto feedback = read(object, P::FEEDBACK_VALUE);
        if (!present || !feedback) return std::nullopt;
        const bool fits = type == T::BINARY_OUTPUT
                              ? is_binary_value(*present) && is_binary_value(*feedback)
                              : is_multistate_value(*present) && is_multistate_value(*feedback);
        if (!fits) return std::nullopt;
        // The two fields carry encoded octets and not a fixed datatype, since the value is
        // Enumerated for a binary output and Unsigned for a multi-state one.
        auto command_value = encode_abstract_value(*present);
        auto feedback_value = encode_abstract_value(*feedback);
        if (!command_value || !feedback_value) return std::nullopt;
        const auto flags = required_status_flags(object);
        if (!flags) return std::nullopt;
        return CommittedNotificationPayload{
            notification::CommandFailure{to_octets(*command_value), *flags, to_octets(*feedback_value)}};
    }

    return std::nullopt;
}

// The two pointers serve different paths and may be null. A transition through FAULT needs
// `captured` and ignores `fired`; any other needs `fired` and ignores `captured`. A null on the
// path that needs it gives no payload.
std::optional<CommittedNotificationPayload> project_event_enrollment_payload(
    const ObjectDatabase& database, ObjectIdentifier enrollment, std::optional<ObjectIdentifier> monitored,
    EventState from, EventState to, EventType event_type, const FiredTransition* fired,
    const CapturedReferencedValue* captured) {
    if (touches_fault(from, to)) {
        if (event_type != ET::CHANGE_OF_RELIABILITY || captured == nullptr) return std::nullopt;
        const BACnetObject* object = database.get(enrollment);
        if (object == nullptr) return std::nullopt;
        // Kept in its raw form beside the parsed one: the raw value goes into the list as it was
        // read, and the parsed one finds the referenced object.
        const auto reference_value = read(*object, P::OBJECT_PROPERTY_REFERENCE);
        if (!reference_value) return std::nullopt;
        const auto reference = parse_object_property_ref(*reference_value);
        if (!reference) return std::nullopt;
        const auto reliability = enumerated_property(*object, P::RELIABILITY);
        if (!reliability) return std::nullopt;
        auto list = enrollment_reliability_values(database, *reference_value, *reference, *captured);
        if (!list) return std::nullopt;
        // These are the enrollment's own flags. The flags of the referenced object travel
        // separately, inside the list.
        const auto flags = required_status_flags(*object);
        if (!flags) return std::nullopt;
        return CommittedNotificationPayload{
            notification::ChangeOfReliability{Reliability{*reliability}, *flags, to_octets(*list)}};
    }

    if (event_type == ET::NONE || fired == nullptr) return std::nullopt;
    // Guards against pairing a transition with the capture of another object. When `monitored` is
    // absent the check is skipped.
    if (monitored && *monitored != fired->monitored) return std::nullopt;
    std::uint8_t flags = 0;
    // Only status 0 carries usable flags, and any status above 1 refuses the payload.
    switch (fired->status_flags.status) {
        case 0:
            flags = fired->status_flags.flags;
            break;
        case 1:
            // The monitored object's Status_Flags did not read: all flags clear.
            flags = 0;
            break;
        default:
            return std::nullopt;
    }
    return project_fired_transition(*fired, from, to, event_type, flags);
}

// Reads back the time stamp, and on request the message text, that the object holds for one kind
// of transition. Both come from the same array position, so they belong together.
std::optional<CommittedHistorySnapshot> read_committed_history_snapshot(const BACnetObject& object,
                                                                        EventTransition transition,
                                                                        bool skip_message_text) {
    // BACnet arrays count from 1 and element 0 holds the size, so the transition with value 0 is
    // found in element 1.
    const std::uint32_t index = static_cast<std::uint32_t>(transition) + 1;
    const auto stamp_value = read(object, P::EVENT_TIME_STAMPS, index);
    if (!stamp_value) return std::nullopt;
    const auto* data = stamp_value->as<V::ApplicationData>();
    if (data == nullptr) return std::nullopt;
    auto stamp = decode_exactly(data->octets, decode_timestamp_choice);
    if (!stamp) return std::nullopt;

    CommittedHistorySnapshot snapshot{std::move(*stamp), std::nullopt};
    // Returning before the text is read keeps an object without readable message texts from losing
    // its time stamp.
    if (skip_message_text) return snapshot;
    const auto text_value = read(object, P::EVENT_MESSAGE_TEXTS, index);
    // Once the text is asked for, failing to read it voids the whole snapshot, time stamp
    // included.
    if (!text_value) return std::nullopt;
    const auto* text = text_value->as<V::CharacterString>();
    if (text == nullptr) return std::nullopt;
    // An empty text is no failure; it leaves message_text absent, so the caller sees no text
    // instead of an empty one.
    if (!text->value.empty()) snapshot.message_text = text->value;
    return snapshot;
}

}  // namespace bacnet
