/*
 * Builds the BACnet value objects from one template, ValueObject, instantiated per pair of command
 * class and object type. The command class checks and unwraps an incoming PropertyValue,
 * commandable_ handles Present_Value, Priority_Array and Relinquish_Default, and TableObject
 * serves the remaining rows. Every instantiation gets a compile-time property table cut from a
 * shared twelve-row layout. Writes and computed reads are routed the same way: the override picks
 * out its own properties and hands the rest to the base. The free DateTime functions convert to
 * and from the list form and build the tagged form.
 */
#include "bacnet/objects/value_types.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/common.hpp"

#include <cmath>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;

// Shared by exactly() and pv_to_datetime(), so that both refuse a wrong kind with the same error.
Error wrong_kind() { return property_error(ErrorCode::INVALID_DATA_TYPE); }

/// The one table shape of every value type, in the order of Property_List,
/// and Units last for the numeric types. With published metadata
/// Property_List is a row of its own; otherwise it is readable but not a row.
constexpr std::array<PropertySpec, 12> value_properties(Kind kind, bool published) {
    // Property_List is computed in both cases; only its visibility as a row depends on the flag.
    std::uint8_t property_list_flags = PropertySpec::computed;
    if (!published) property_list_flags |= PropertySpec::unlisted;
    // Units has to stay the last row: first_rows drops it by taking one row fewer, so a row added
    // after it would be the one dropped instead.
    return {{
        {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
        {P::OBJECT_NAME, Kind::CharacterString, W},
        {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
        {P::OBJECT_TYPE, Kind::Enumerated},
        commandable_rows::present_value(kind),
        {P::STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, Q, no_group, PropertySpec::computed},
        {P::OUT_OF_SERVICE, Kind::Boolean, W, Shape::Scalar, O},
        {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
        commandable_rows::priority_array(kind),
        commandable_rows::relinquish_default(kind),
        {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, property_list_flags},
        {P::UNITS, Kind::Enumerated},
    }};
}

// Only the Time Value publishes its rows.
template <class Command, std::uint32_t Type>
constexpr bool publishes_metadata = Type == ObjectType::TIME_VALUE.value;

// The numeric types have Units; the others end before it.
template <std::uint32_t Type>
constexpr bool has_units = Type == ObjectType::INTEGER_VALUE.value || Type == ObjectType::POSITIVE_INTEGER_VALUE.value ||
                           Type == ObjectType::LARGE_ANALOG_VALUE.value;

// Copies the rows at the given indices. The sequence 0 to 10 therefore yields the eleven rows
// before Units, and 0 to 11 yields the whole layout.
template <std::size_t... Row>
constexpr std::array<PropertySpec, sizeof...(Row)> first_rows(const std::array<PropertySpec, 12>& rows,
                                                              std::index_sequence<Row...>) {
    return {{rows[Row]...}};
}

// INTEGER_VALUE gets 12 rows and CHARACTERSTRING_VALUE 11. The array length is part of the type,
// hence the auto.
template <class Command, std::uint32_t Type>
constexpr auto value_table = first_rows(value_properties(Command::kind, publishes_metadata<Command, Type>),
                                        std::make_index_sequence<has_units<Type> ? 12 : 11>{});

/// The value of kind `A`, or INVALID_DATA_TYPE.
template <class A>
Result<A> exactly(const PropertyValue& value) {
    // The match is on the exact kind, with no numeric conversion: an Unsigned 5 is refused where a
    // Signed is expected.
    const auto* held = value.as<A>();
    if (held == nullptr) return fail(wrong_kind());
    return *held;
}

}  // namespace

// Takes a list of exactly two items, the Date first and the Time second. An empty list, a third
// item or the reverse order is INVALID_DATA_TYPE; the fields themselves are not range-checked.
Result<DateTime> pv_to_datetime(const PropertyValue& value) {
    const auto* list = value.as<V::List>();
    if (list == nullptr || list->items.size() != 2) return fail(wrong_kind());
    const auto* date = list->items[0].as<Date>();
    const auto* time = list->items[1].as<Time>();
    if (date == nullptr || time == nullptr) return fail(wrong_kind());
    return DateTime{*date, *time};
}

// The inverse of pv_to_datetime: the date goes first, so the list it builds converts back to the
// same DateTime.
PropertyValue datetime_copy_to_pv(const DateTime& value) { return V::List{{value.date, value.time}}; }

// Encodes the value as raw octets, with the date and time enclosed in a context tag pair numbered
// 1. The length is 12: one octet for each enclosing tag, and five each for date and time, a tag
// octet plus four of data.
PropertyValue datetime_priority_value(const DateTime& value) {
    constexpr std::uint8_t datetime_choice = 1;
    ByteBuffer buffer(12);
    encode_opening_tag(buffer, datetime_choice);
    encode_app_date(buffer, value.date);
    encode_app_time(buffer, value.time);
    encode_closing_tag(buffer, datetime_choice);
    return V::ApplicationData{std::move(buffer).take()};
}

// exactly() returns a copy, so the string can be moved out of it while the caller's value stays
// intact.
Result<std::string> CharacterStringCommand::accept(const PropertyValue& value) const {
    auto text = exactly<V::CharacterString>(value);
    if (!text) return fail(text.error());
    return std::move(text->value);
}

// Moves the octets out of the copy made by exactly(), as for character strings.
Result<std::vector<std::uint8_t>> OctetStringCommand::accept(const PropertyValue& value) const {
    auto octets = exactly<V::OctetString>(value);
    if (!octets) return fail(octets.error());
    return std::move(octets->value);
}

Result<V::BitString> BitStringCommand::accept(const PropertyValue& value) const {
    return exactly<V::BitString>(value);
}

Result<std::int32_t> SignedCommand::accept(const PropertyValue& value) const {
    auto number = exactly<V::Signed>(value);
    if (!number) return fail(number.error());
    return number->value;
}

// A Signed is refused even when it is not negative, because the kind alone decides.
Result<std::uint64_t> UnsignedCommand::accept(const PropertyValue& value) const {
    auto number = exactly<V::Unsigned>(value);
    if (!number) return fail(number.error());
    return number->value;
}

// NaN and the infinities pass here; only accept_relinquish_default is narrower.
Result<double> DoubleCommand::accept(const PropertyValue& value) const {
    auto number = exactly<V::Double>(value);
    if (!number) return fail(number.error());
    return number->value;
}

// The kind is checked before the value: a Real or Unsigned gives INVALID_DATA_TYPE, an infinite
// Double gives VALUE_OUT_OF_RANGE.
Result<double> DoubleCommand::accept_relinquish_default(const PropertyValue& value) const {
    auto number = accept(value);
    // Testing number first keeps the error from accept and avoids dereferencing a failed result.
    if (number && !std::isfinite(*number)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return number;
}

// Serves both DATE_VALUE and DATEPATTERN_VALUE, so the two accept the same dates.
Result<Date> DateCommand::accept(const PropertyValue& value) const { return exactly<Date>(value); }

Result<Time> TimeCommand::accept(const PropertyValue& value) const { return exactly<Time>(value); }

template <class Command, std::uint32_t Type>
ValueObject<Command, Type>::ValueObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), value_table<Command, Type>,
                  TableOptions{.publish_metadata = publishes_metadata<Command, Type>}) {
    // These rows are stored rather than computed, so they are given their starting values here.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    // BACnetEngineeringUnits no-units: the host gives none.
    if constexpr (has_units<Type>) store(P::UNITS, V::Enumerated{95});
}

template <class Command, std::uint32_t Type>
Result<ValueObject<Command, Type>> ValueObject<Command, Type>::create(std::uint32_t instance, std::string name) {
    // The identifier is checked before construction, so a refused instance returns its error and
    // no object is built.
    auto identifier = ObjectIdentifier::create(object_type, instance);
    if (!identifier) return fail(identifier.error());
    return ValueObject(*identifier, std::move(name));
}

template <class Command, std::uint32_t Type>
Result<void> ValueObject<Command, Type>::write_property(PropertyIdentifier property, ArrayIndex index,
                                                        PropertyValue value, Priority priority) {
    switch (property.value) {
        case P::PRESENT_VALUE.value:
            // Present_Value is scalar, so the index is not passed on.
            return commandable_.write_present_value(value, priority);
        case P::PRIORITY_ARRAY.value:
            return commandable_.write_priority_array(index, value);
        case P::RELINQUISH_DEFAULT.value:
            // Compiled in only for a command class that has the extra check, as DoubleCommand
            // does. It runs before the write, so a NaN default is refused with the old one still
            // in place.
            if constexpr (requires(const Command& command) { command.accept_relinquish_default(value); }) {
                if (auto accepted = commandable_.command().accept_relinquish_default(value); !accepted) {
                    return fail(accepted.error());
                }
            }
            return commandable_.write_relinquish_default(value);
        default:
            return TableObject::write_property(property, index, std::move(value), priority);
    }
}

// A fixed list, not a lookup in the table: a row that becomes writable has to be added here too.
template <class Command, std::uint32_t Type>
bool ValueObject<Command, Type>::is_writable_property(PropertyIdentifier property) const {
    switch (property.value) {
        case P::OBJECT_NAME.value:
        case P::DESCRIPTION.value:
        case P::OUT_OF_SERVICE.value:
        case P::PRESENT_VALUE.value:
        case P::PRIORITY_ARRAY.value:
        case P::RELINQUISH_DEFAULT.value:
            return true;
        default:
            return false;
    }
}

template <class Command, std::uint32_t Type>
Result<PropertyValue> ValueObject<Command, Type>::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Status_Flags is not one of the commandable properties, so it is answered before commandable_
    // is asked.
    if (spec.property == P::STATUS_FLAGS) {
        return passive_status_flags(overridden_);
    }
    // Present_Value, Priority_Array and Relinquish_Default; the command
    // source properties have no rows and read as unknown.
    if (auto answered = commandable_.read_property(spec.property, index)) return std::move(*answered);
    // Takes the computed rows that commandable_ does not answer, such as Property_List.
    return TableObject::read_computed(spec, index);
}

// The member templates are defined in this source file, so other files can link only against the
// combinations instantiated here. A new value type needs its own line.
template class ValueObject<CharacterStringCommand, ObjectType::CHARACTERSTRING_VALUE.value>;
template class ValueObject<OctetStringCommand, ObjectType::OCTETSTRING_VALUE.value>;
template class ValueObject<BitStringCommand, ObjectType::BITSTRING_VALUE.value>;
template class ValueObject<SignedCommand, ObjectType::INTEGER_VALUE.value>;
template class ValueObject<UnsignedCommand, ObjectType::POSITIVE_INTEGER_VALUE.value>;
template class ValueObject<DoubleCommand, ObjectType::LARGE_ANALOG_VALUE.value>;
template class ValueObject<DateCommand, ObjectType::DATE_VALUE.value>;
template class ValueObject<DateCommand, ObjectType::DATEPATTERN_VALUE.value>;
template class ValueObject<TimeCommand, ObjectType::TIME_VALUE.value>;
template class ValueObject<TimeCommand, ObjectType::TIMEPATTERN_VALUE.value>;
template class ValueObject<DateTimeCommand, ObjectType::DATETIME_VALUE.value>;
template class ValueObject<DateTimeCommand, ObjectType::DATETIMEPATTERN_VALUE.value>;

}  // namespace bacnet
