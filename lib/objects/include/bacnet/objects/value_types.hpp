// The value objects: CharacterString, OctetString, BitString, Integer,
// Positive Integer, Large Analog, Date, Time and DateTime Values, and the
// Date, Time and DateTime Pattern Values.
//
// Each is a plain store of one commandable present value of a fixed kind.
// The twelve share one property table shape and one implementation,
// `ValueObject<Command, Type>`; they differ only in the object type and the
// command kind (`CharacterStringCommand`, `SignedCommand`, ...), whose
// default value is the initial Present_Value and Relinquish_Default.
//
// Pattern values hold exactly what their plain siblings hold: no check tells
// a pattern from a fully specified date or time.
#pragma once

#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/types/timestamp.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bacnet {

/// A DateTime value as written: a List of exactly a Date and a Time;
/// anything else is (PROPERTY, INVALID_DATA_TYPE).
Result<DateTime> pv_to_datetime(const PropertyValue& value);
/// The two-element List [Date, Time].
PropertyValue datetime_copy_to_pv(const DateTime& value);
/// The date and time as one priority-array element: ApplicationData of the
/// application Date and Time inside opening and closing tag 1.
PropertyValue datetime_priority_value(const DateTime& value);

/// Commands of exactly one kind, stored as written with no range check.
/// `Value{}` is the kind's initial value.
struct CharacterStringCommand {
    using Value = std::string;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::CharacterString;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(const Value& value) const { return PropertyValue::CharacterString{value}; }
};

struct OctetStringCommand {
    using Value = std::vector<std::uint8_t>;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::OctetString;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(const Value& value) const { return PropertyValue::OctetString{value}; }
};

struct BitStringCommand {
    using Value = PropertyValue::BitString;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::BitString;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(const Value& value) const { return value; }
};

struct SignedCommand {
    using Value = std::int32_t;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::Signed;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return PropertyValue::Signed{value}; }
};

struct UnsignedCommand {
    using Value = std::uint64_t;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::Unsigned;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return PropertyValue::Unsigned{value}; }
};

/// Any Double is commanded, NaN and the infinities included; only
/// Relinquish_Default must be finite.
struct DoubleCommand {
    using Value = double;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::Double;
    Result<Value> accept(const PropertyValue& value) const;
    /// The stricter check of Relinquish_Default.
    Result<Value> accept_relinquish_default(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return PropertyValue::Double{value}; }
};

struct DateCommand {
    using Value = Date;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::Date;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return value; }
};

struct TimeCommand {
    using Value = Time;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::Time;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return value; }
};

/// Through `pv_to_datetime` and `datetime_copy_to_pv`.
struct DateTimeCommand {
    using Value = DateTime;
    static constexpr PropertyValue::Kind kind = PropertyValue::Kind::List;
    Result<Value> accept(const PropertyValue& value) const { return pv_to_datetime(value); }
    PropertyValue value_of(const Value& value) const { return datetime_copy_to_pv(value); }
    /// A priority slot holds one element: the date and time inside [1], as
    /// the datetime choice of a priority value.
    PropertyValue slot_value_of(const Value& value) const { return datetime_priority_value(value); }
};

/// One value object type: `Type` is its object type number. Only the Time
/// Value publishes property metadata; the others report the universal
/// required properties.
template <class Command, std::uint32_t Type>
class ValueObject final : public TableObject, public CovReporter {
public:
    using Value = typename Command::Value;
    static constexpr ObjectType object_type{Type};

    /// Fails only for an instance above 4194303.
    static Result<ValueObject> create(std::uint32_t instance, std::string name);

    const CommandablePresentValue<Command>& commandable() const noexcept { return commandable_; }

    /// Present_Value, Priority_Array and Relinquish_Default through the
    /// priority array, the rest through the table.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    explicit ValueObject(ObjectIdentifier identifier, std::string name);

    CommandablePresentValue<Command> commandable_{Value{}};
    bool overridden_ = false;  // nothing sets it
};

using CharacterStringValueObject = ValueObject<CharacterStringCommand, ObjectType::CHARACTERSTRING_VALUE.value>;
using OctetStringValueObject = ValueObject<OctetStringCommand, ObjectType::OCTETSTRING_VALUE.value>;
using BitStringValueObject = ValueObject<BitStringCommand, ObjectType::BITSTRING_VALUE.value>;
using IntegerValueObject = ValueObject<SignedCommand, ObjectType::INTEGER_VALUE.value>;
using PositiveIntegerValueObject = ValueObject<UnsignedCommand, ObjectType::POSITIVE_INTEGER_VALUE.value>;
using LargeAnalogValueObject = ValueObject<DoubleCommand, ObjectType::LARGE_ANALOG_VALUE.value>;
using DateValueObject = ValueObject<DateCommand, ObjectType::DATE_VALUE.value>;
using DatePatternValueObject = ValueObject<DateCommand, ObjectType::DATEPATTERN_VALUE.value>;
using TimeValueObject = ValueObject<TimeCommand, ObjectType::TIME_VALUE.value>;
using TimePatternValueObject = ValueObject<TimeCommand, ObjectType::TIMEPATTERN_VALUE.value>;
using DateTimeValueObject = ValueObject<DateTimeCommand, ObjectType::DATETIME_VALUE.value>;
using DateTimePatternValueObject = ValueObject<DateTimeCommand, ObjectType::DATETIMEPATTERN_VALUE.value>;

extern template class ValueObject<CharacterStringCommand, ObjectType::CHARACTERSTRING_VALUE.value>;
extern template class ValueObject<OctetStringCommand, ObjectType::OCTETSTRING_VALUE.value>;
extern template class ValueObject<BitStringCommand, ObjectType::BITSTRING_VALUE.value>;
extern template class ValueObject<SignedCommand, ObjectType::INTEGER_VALUE.value>;
extern template class ValueObject<UnsignedCommand, ObjectType::POSITIVE_INTEGER_VALUE.value>;
extern template class ValueObject<DoubleCommand, ObjectType::LARGE_ANALOG_VALUE.value>;
extern template class ValueObject<DateCommand, ObjectType::DATE_VALUE.value>;
extern template class ValueObject<DateCommand, ObjectType::DATEPATTERN_VALUE.value>;
extern template class ValueObject<TimeCommand, ObjectType::TIME_VALUE.value>;
extern template class ValueObject<TimeCommand, ObjectType::TIMEPATTERN_VALUE.value>;
extern template class ValueObject<DateTimeCommand, ObjectType::DATETIME_VALUE.value>;
extern template class ValueObject<DateTimeCommand, ObjectType::DATETIMEPATTERN_VALUE.value>;

}  // namespace bacnet
