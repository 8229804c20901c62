/*
 * Keeps the properties of an accumulator and a pulse converter; no pulses are counted here, so
 * both are stores with a few rules on top. Each constructor fills the rows by hand, reads of
 * derived rows go through read_computed, and check_value supplies the range limits for writes.
 * Both drop the write priority, as neither present value is commandable. The converter's
 * Input_Reference is the exception to the table: it lives in a member that write_property sets and
 * read_computed encodes.
 */
#include "bacnet/objects/accumulator.hpp"

#include "bacnet/objects/common.hpp"

#include <cmath>
#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List; Property_List itself is not listed.
constexpr PropertySpec accumulator_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Unsigned},
    {P::MAX_PRES_VALUE, Kind::Unsigned, W},
    constructed(P::SCALE, productions::scale),
    // Absent while the object has no prescale.
    constructed(P::PRESCALE, productions::prescale, R, Shape::Scalar, O),
    {P::PULSE_RATE, Kind::Unsigned, W, Shape::Scalar, O},
    {P::UNITS, Kind::Enumerated},
    {P::LIMIT_MONITORING_INTERVAL, Kind::Unsigned, W, Shape::Scalar, O},
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    {P::VALUE_BEFORE_CHANGE, Kind::Unsigned, R, Shape::Scalar, O},
    {P::VALUE_SET, Kind::Unsigned, R, Shape::Scalar, O},
    property_list_row,
};

// In the order of Property_List; Property_List itself is not listed.
constexpr PropertySpec pulse_converter_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Real, PropertyMetadata::writable_out_of_service},
    {P::UNITS, Kind::Enumerated},
    {P::SCALE_FACTOR, Kind::Real, W},
    {P::ADJUST_VALUE, Kind::Real, W},
    // No pulses are counted: the count and its times stay as they start.
    {P::COUNT, Kind::Unsigned},
    {P::UPDATE_TIME, Kind::List},
    {P::COUNT_CHANGE_TIME, Kind::List},
    {P::COUNT_BEFORE_CHANGE, Kind::Unsigned},
    {P::COV_INCREMENT, Kind::Real, W, Shape::Scalar, O},
    // The unconfigured reference while none is set; written through
    // `decode_reference_write`.
    constructed(P::INPUT_REFERENCE, productions::object_property_reference, W, Shape::Scalar, O, computed),
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    property_list_row,
};

// Requires a value that holds a Real, since the result of as() is used without a null test. The
// callers apply it only to rows of kind Real.
float real_of(const PropertyValue& value) { return value.as<V::Real>()->value; }

/// The BACnetScale float-scale ([0] REAL) 1.0.
PropertyValue floating_scale_one() { return V::ApplicationData{{0x0C, 0x3F, 0x80, 0x00, 0x00}}; }

}  // namespace

// Prescale is deliberately given no value, which is what makes it absent. Any other new row that
// is not computed needs a store call here.
AccumulatorObject::AccumulatorObject(ObjectIdentifier identifier, std::string name, std::uint32_t units)
    : TableObject(identifier, std::move(name), accumulator_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Unsigned{0});
    // Starts at the largest 64-bit number, so the initial maximum excludes no count an Unsigned
    // can hold.
    store(P::MAX_PRES_VALUE, V::Unsigned{std::numeric_limits<std::uint64_t>::max()});
    store(P::SCALE, floating_scale_one());
    store(P::PULSE_RATE, V::Unsigned{0});
    // The creator chooses the units. The row has no write flag, unlike the maximum and the pulse
    // rate.
    store(P::UNITS, V::Enumerated{units});
    store(P::LIMIT_MONITORING_INTERVAL, V::Unsigned{0});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::VALUE_BEFORE_CHANGE, V::Unsigned{0});
    store(P::VALUE_SET, V::Unsigned{0});
}

// An instance number that ObjectIdentifier refuses returns its error before an object is built.
Result<AccumulatorObject> AccumulatorObject::create(std::uint32_t instance, std::string name, std::uint32_t units) {
    auto identifier = ObjectIdentifier::create(ObjectType::ACCUMULATOR, instance);
    if (!identifier) return fail(identifier.error());
    return AccumulatorObject(*identifier, std::move(name), units);
}

Result<void> AccumulatorObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                               Priority priority) {
    (void)priority;
    // Passes no priority on, so a write at priority 8 acts exactly like one without a priority.
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// Status_Flags is derived from overridden_ at each read; other computed rows are left to
// TableObject.
Result<PropertyValue> AccumulatorObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::STATUS_FLAGS) return passive_status_flags(overridden_);
    return TableObject::read_computed(spec, index);
}

Result<void> AccumulatorObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                            const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::LIMIT_MONITORING_INTERVAL.value:
            // An Unsigned carries 64 bits, but this interval is held to 32: 4294967295 is taken
            // and 4294967296 is refused. Max_Pres_Value and Pulse_Rate have no such limit and fall
            // to the default.
            if (value.as<V::Unsigned>()->value > std::numeric_limits<std::uint32_t>::max()) {
                return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            }
            return {};
        default:
            return {};
    }
}

// Input_Reference is not stored here because its row is computed from input_reference_. The other
// rows that are not computed get their starting values below.
PulseConverterObject::PulseConverterObject(ObjectIdentifier identifier, std::string name, std::uint32_t units)
    : TableObject(identifier, std::move(name), pulse_converter_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Real{0.0F});
    store(P::UNITS, V::Enumerated{units});
    // A factor of 1 with an adjustment of 0 is the neutral pair.
    store(P::SCALE_FACTOR, V::Real{1.0F});
    store(P::ADJUST_VALUE, V::Real{0.0F});
    store(P::COUNT, V::Unsigned{0});
    store(P::UPDATE_TIME, unspecified_date_time());
    store(P::COUNT_CHANGE_TIME, unspecified_date_time());
    store(P::COUNT_BEFORE_CHANGE, V::Unsigned{0});
    // This row must always hold a value: cov_increment() dereferences the stored entry without
    // testing it.
    store(P::COV_INCREMENT, V::Real{0.0F});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<PulseConverterObject> PulseConverterObject::create(std::uint32_t instance, std::string name,
                                                          std::uint32_t units) {
    auto identifier = ObjectIdentifier::create(ObjectType::PULSE_CONVERTER, instance);
    if (!identifier) return fail(identifier.error());
    return PulseConverterObject(*identifier, std::move(name), units);
}

Result<void> PulseConverterObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                                  Priority priority) {
    (void)priority;
    // Handled ahead of the table because the reference is kept decoded in a member. A value that
    // fails to decode returns the error before the assignment, so the previous reference stays in
    // place.
    if (property == P::INPUT_REFERENCE) {
        auto reference = decode_reference_write(value, false);
        if (!reference) return fail(reference.error());
        input_reference_ = *reference;
        return {};
    }
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// Mirrors the writable rows of pulse_converter_properties and has to change with them.
// Present_Value is reported as writable whatever Out_Of_Service currently says, although its row
// allows writes only while out of service.
bool PulseConverterObject::is_writable_property(PropertyIdentifier property) const {
    switch (property.value) {
        case P::COV_INCREMENT.value:
        case P::DESCRIPTION.value:
        case P::OUT_OF_SERVICE.value:
        case P::PRESENT_VALUE.value:
        case P::ADJUST_VALUE.value:
        case P::INPUT_REFERENCE.value:
        case P::SCALE_FACTOR.value:
            return true;
        default:
            return false;
    }
}

// Always returns a value, never an empty optional; before any write it is 0.0.
std::optional<float> PulseConverterObject::cov_increment() const { return real_of(*stored(P::COV_INCREMENT)); }

Result<PropertyValue> PulseConverterObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::INPUT_REFERENCE.value:
            // Encodes the member afresh on each read, so a reference just written is what the next
            // read shows.
            return object_property_reference_value(input_reference_, ObjectType::PULSE_CONVERTER);
        case P::STATUS_FLAGS.value:
            return passive_status_flags(overridden_);
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> PulseConverterObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                               const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::PRESENT_VALUE.value:
        case P::SCALE_FACTOR.value:
        case P::ADJUST_VALUE.value:
            // Refuses NaN and both infinities only. Zero and negative numbers pass, so a
            // Scale_Factor of -2.5 is accepted.
            if (!std::isfinite(real_of(value))) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        case P::COV_INCREMENT.value: {
            // -0.0 is not below zero and is taken.
            const float increment = real_of(value);
            // Both tests are needed. NaN compares false with everything, so `increment < 0.0F`
            // alone would let it through, as it would positive infinity.
            if (!std::isfinite(increment) || increment < 0.0F) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        }
        // The remaining rows have no range rule of their own here.
        default:
            return {};
    }
}

}  // namespace bacnet
