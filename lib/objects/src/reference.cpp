/*
 * Converts object property references between their stored form and the property values that are
 * read and written. Reads produce either a list of separate values or one block of encoded octets,
 * depending on which function is asked. Writes go the other way through decode_reference_write,
 * which sorts the value by shape, hands it to the list reader or the octet decoder, and then turns
 * the unconfigured reference back into none. The functions keep no state between calls.
 */
#include "bacnet/objects/reference.hpp"

#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/object.hpp"

#include <limits>
#include <vector>

namespace bacnet {

namespace {

// Checked before an Unsigned value is narrowed to 32 bits; without it 4294967297 would be cut down
// to 1 and name the wrong property or element.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Reads a list of object, property and optional array index. The caller must already have seen
// that the first item is an ObjectIdentifier, since it is dereferenced here without a test.
Result<OptionalPropertyReference> from_list(const std::vector<PropertyValue>& items) {
    const auto invalid = [] { return fail(property_error(ErrorCode::INVALID_DATA_TYPE)); };
    if (items.size() != 2 && items.size() != 3) return invalid();
    BACnetObjectPropertyReference reference{*items[0].as<ObjectIdentifier>(), {}, {}};
    // The property may arrive as Enumerated, which is how reference_read_value serves it, or as
    // Unsigned.
    if (const auto* e = items[1].as<PropertyValue::Enumerated>()) {
        reference.property_identifier = PropertyIdentifier{e->value};
    } else if (const auto* u = items[1].as<PropertyValue::Unsigned>(); u != nullptr && u->value <= max_u32) {
        reference.property_identifier = PropertyIdentifier{static_cast<std::uint32_t>(u->value)};
    } else {
        return invalid();
    }
    if (items.size() == 3) {
        const auto* index = items[2].as<PropertyValue::Unsigned>();
        // The third item may be left out, but once present it has to be a number: a Null there is
        // refused.
        if (index == nullptr || index->value > max_u32) return invalid();
        reference.property_array_index = static_cast<std::uint32_t>(index->value);
    }
    return reference;
}

}  // namespace

// Serves four fixed positions: object, property, array index, device. Absent parts become Null, so
// a device without an index still sits in the fourth place.
PropertyValue device_reference_read_value(const BACnetDeviceObjectPropertyReference& reference) {
    PropertyValue::List fields;
    fields.items.emplace_back(reference.object_identifier);
    fields.items.emplace_back(PropertyValue::Unsigned{reference.property_identifier.value});
    if (reference.property_array_index) {
        fields.items.emplace_back(PropertyValue::Unsigned{*reference.property_array_index});
    } else {
        fields.items.emplace_back(PropertyValue::Null{});
    }
    if (reference.device_identifier) {
        fields.items.emplace_back(*reference.device_identifier);
    } else {
        fields.items.emplace_back(PropertyValue::Null{});
    }
    return fields;
}

// While no reference is set, serves one of the given type with the unconfigured instance. Writing
// that same value back is recognised by decode_reference_write and sets none.
PropertyValue object_property_reference_value(const OptionalPropertyReference& reference, ObjectType type) {
    const BACnetObjectPropertyReference served =
        reference.value_or(BACnetObjectPropertyReference{{type, unconfigured_instance}, PropertyIdentifier::PRESENT_VALUE, {}});
    ByteBuffer buffer;
    // A stored reference passed the identifier check when it was written.
    (void)encode_object_property_reference(buffer, served);
    return PropertyValue::ApplicationData{std::move(buffer).take()};
}

PropertyValue device_object_property_reference_value(const std::optional<BACnetDeviceObjectPropertyReference>& reference,
                                                     ObjectType type) {
    const BACnetDeviceObjectPropertyReference served = reference.value_or(BACnetDeviceObjectPropertyReference{
        {type, unconfigured_instance}, PropertyIdentifier::PRESENT_VALUE, {}, {}});
    ByteBuffer buffer;
    // A stored reference passed the identifier check when it was written.
    (void)encode_dopr_body(buffer, served);
    return PropertyValue::ApplicationData{std::move(buffer).take()};
}

// An unset reference is served as no octets at all, a set one between opening and closing context
// tag 0.
PropertyValue setpoint_reference_value(const OptionalPropertyReference& reference) {
    ByteBuffer buffer;
    if (reference) {
        encode_opening_tag(buffer, 0);
        (void)encode_object_property_reference(buffer, *reference);
        encode_closing_tag(buffer, 0);
    }
    return PropertyValue::ApplicationData{std::move(buffer).take()};
}

PropertyValue reference_read_value(const OptionalPropertyReference& reference) {
    if (!reference) return PropertyValue::Null{};
    PropertyValue::List list;
    list.items.emplace_back(reference->object_identifier);
    list.items.emplace_back(PropertyValue::Enumerated{reference->property_identifier.value});
    if (reference->property_array_index) {
        list.items.emplace_back(PropertyValue::Unsigned{*reference->property_array_index});
    }
    return list;
}

// Tries the plain encoding first and the setpoint framing only if the caller allows it. The
// decoders' own errors are dropped for a single INVALID_DATA_ENCODING.
Result<OptionalPropertyReference> decode_framed(std::span<const std::uint8_t> octets, bool accept_setpoint) {
    if (auto reference = decode_object_property_reference(octets)) return OptionalPropertyReference(*reference);
    if (accept_setpoint) {
        if (auto setpoint = decode_setpoint_reference(octets)) return setpoint->reference;
    }
    return fail(property_error(ErrorCode::INVALID_DATA_ENCODING));
}

namespace {

// Null clears the reference. A list is judged by its first item: an object identifier means
// separate values, application data means one encoding split over several items.
Result<OptionalPropertyReference> decode_written_reference(const PropertyValue& value, bool accept_setpoint) {
    if (value.as<PropertyValue::Null>() != nullptr) return OptionalPropertyReference{};
    if (const auto* data = value.as<PropertyValue::ApplicationData>()) return decode_framed(data->octets, accept_setpoint);
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr || list->items.empty()) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    const auto& first = list->items.front();
    if (first.as<ObjectIdentifier>() != nullptr) return from_list(list->items);
    if (first.as<PropertyValue::ApplicationData>() == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    // The pieces are joined in list order before decoding, as one piece alone need not be a
    // complete reference.
    std::vector<std::uint8_t> joined;
    for (const auto& item : list->items) {
        const auto* part = item.as<PropertyValue::ApplicationData>();
        if (part == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_ENCODING));
        joined.insert(joined.end(), part->octets.begin(), part->octets.end());
    }
    return decode_framed(joined, accept_setpoint);
}

}  // namespace

Result<OptionalPropertyReference> decode_reference_write(const PropertyValue& value, bool accept_setpoint) {
    auto reference = decode_written_reference(value, accept_setpoint);
    // The unconfigured reference, as it is served while none is set, sets none.
    if (reference && *reference && reference->value().object_identifier.instance == unconfigured_instance) {
        reference->reset();
    }
    return reference;
}

}  // namespace bacnet
