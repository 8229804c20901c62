/*
 * Serves the Averaging object from a property table. The average, the sample counts and the window
 * settings lie in the table's store, while the minimum, the maximum and the object property
 * reference are computed on each read from members. The constructor fills the store first, because
 * a computed read depends on the stored Valid_Samples. A write to the reference is decoded here
 * and kept in a member; other writes go on to TableObject.
 */
#include "bacnet/objects/averaging.hpp"

#include "bacnet/encoding/application_value.hpp"

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List; Property_List itself is not listed. The
// standard's Averaging object has no present value, status, reliability or
// event state: its values are the minimum, average and maximum.
constexpr PropertySpec averaging_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::MINIMUM_VALUE, Kind::Real, R, Shape::Scalar, Q, no_group, computed},
    {P::MAXIMUM_VALUE, Kind::Real, R, Shape::Scalar, Q, no_group, computed},
    {P::AVERAGE_VALUE, Kind::Real},
    {P::ATTEMPTED_SAMPLES, Kind::Unsigned},
    {P::VALID_SAMPLES, Kind::Unsigned},
    // The unconfigured reference while none is set.
    constructed(P::OBJECT_PROPERTY_REFERENCE, productions::device_object_property_reference, W, Shape::Scalar, Q,
                computed),
    // Stored only: no window is sampled.
    {P::WINDOW_INTERVAL, Kind::Unsigned, W},
    {P::WINDOW_SAMPLES, Kind::Unsigned, W},
    property_list_row,
};

using Reference = std::optional<BACnetDeviceObjectPropertyReference>;

/// A written Object_Property_Reference: a device object property reference
/// in its encoding, or what `decode_reference_write` takes (a reference
/// without a device, or Null for none). The unconfigured reference, as it is
/// served, is none.
Result<Reference> decode_reference(const PropertyValue& value) {
    Reference reference;
    // The form with a device is tried first. Its failure is not reported: the value then goes to
    // the plain form, and only that decoder's error reaches the writer.
    auto octets = encoded_property_value(value);
    auto whole = octets ? decode_exactly(*octets, decode_dopr_body, "BACnetDeviceObjectPropertyReference")
                        : std::nullopt;
    if (whole) {
        reference = *whole;
    } else {
        auto plain = decode_reference_write(value, false);
        if (!plain) return fail(std::move(plain.error()));
        if (const auto& held = *plain) {
            // The plain form names no device, so the last field stays unset.
            reference = {{held->object_identifier, held->property_identifier, held->property_array_index, std::nullopt}};
        }
    }
    // Applies to both forms. A client that reads the unconfigured reference and writes it back
    // ends with none held, not with a reference to that instance.
    if (reference && reference->object_identifier.instance == unconfigured_instance) reference.reset();
    return reference;
}

}  // namespace

AveragingObject::AveragingObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), averaging_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::AVERAGE_VALUE, V::Real{0.0F});
    store(P::ATTEMPTED_SAMPLES, V::Unsigned{0});
    // read_computed dereferences this entry without a check, so it has to exist before the first
    // read.
    store(P::VALID_SAMPLES, V::Unsigned{0});
    store(P::WINDOW_INTERVAL, V::Unsigned{0});
    store(P::WINDOW_SAMPLES, V::Unsigned{0});
}

Result<AveragingObject> AveragingObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::AVERAGING, instance);
    if (!identifier) return fail(identifier.error());
    return AveragingObject(*identifier, std::move(name));
}

Result<void> AveragingObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                             Priority priority) {
    (void)priority;
    if (property == P::OBJECT_PROPERTY_REFERENCE) {
        auto reference = decode_reference(value);
        if (!reference) return fail(std::move(reference.error()));
        // Assigned only after decoding has succeeded, so a refused write keeps the old reference.
        // The array index is not looked at.
        object_property_reference_ = *reference;
        return {};
    }
    // The caller's priority is dropped: the table is handed none.
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

bool AveragingObject::is_writable_property(PropertyIdentifier property) const {
    // Has to agree with the rows marked W in averaging_properties; a row made writable there needs
    // its property added here.
    return property == P::DESCRIPTION || property == P::OBJECT_PROPERTY_REFERENCE || property == P::WINDOW_INTERVAL ||
           property == P::WINDOW_SAMPLES;
}

Result<PropertyValue> AveragingObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // With no valid sample the members are hidden: a minimum_value_ of 3.5 reads as 0.0 until
    // Valid_Samples is nonzero, then as 3.5.
    const bool sampled = stored(P::VALID_SAMPLES)->as<V::Unsigned>()->value != 0;
    switch (spec.property.value) {
        case P::MINIMUM_VALUE.value:
            return PropertyValue(V::Real{sampled ? minimum_value_ : 0.0F});
        case P::MAXIMUM_VALUE.value:
            return PropertyValue(V::Real{sampled ? maximum_value_ : 0.0F});
        case P::OBJECT_PROPERTY_REFERENCE.value:
            return device_object_property_reference_value(object_property_reference_, ObjectType::AVERAGING);
        default:
            return TableObject::read_computed(spec, index);
    }
}

}  // namespace bacnet
