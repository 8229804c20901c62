// Property answers that many object types share.
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

/// An array read: no index gives the whole array, index 0 its length as
/// Unsigned, index k (from 1) element k, a larger index
/// (PROPERTY, INVALID_ARRAY_INDEX). `element(i)` gives element i from 0.
template <class ElementAt>
Result<PropertyValue> read_array(std::size_t length, std::optional<std::uint32_t> index, ElementAt&& element) {
    if (!index) {
        PropertyValue::List list;
        list.items.reserve(length);
        for (std::size_t i = 0; i < length; ++i) list.items.push_back(element(i));
        return PropertyValue(std::move(list));
    }
    if (*index == 0) return PropertyValue(PropertyValue::Unsigned{length});
    if (*index > length) return fail(Error::protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_ARRAY_INDEX));
    return element(std::size_t{*index} - 1);
}

/// A BACnetDateTime with every field unspecified, as [Date, Time].
PropertyValue unspecified_date_time();

/// Property_List over the type's properties, leaving out Object_Identifier,
/// Object_Name, Object_Type and Property_List; an array of Enumerated.
Result<PropertyValue> read_property_list_property(std::span<const PropertyIdentifier> properties,
                                                  std::optional<std::uint32_t> index);

/// A write of Object_Name: absent for any other property; a non-empty
/// CharacterString replaces `name`. Uniqueness is the database's to check.
std::optional<Result<void>> write_object_name(PropertyIdentifier property, const PropertyValue& value,
                                              std::string& name);
/// A write of Description: absent for any other property; any
/// CharacterString, empty included, replaces `description`.
std::optional<Result<void>> write_description(PropertyIdentifier property, const PropertyValue& value,
                                              std::string& description);

/// Current_Command_Priority: Unsigned, the best occupied priority, or Null.
PropertyValue current_command_priority(const std::array<std::optional<PropertyValue>, 16>& priority_array);

/// Where the commands of a commandable object came from.
struct ValueSourceTracking {
    PropertyValue value_source = PropertyValue::Null{};
    std::array<PropertyValue, 16> value_sources{};
    std::array<BACnetTimeStamp, 16> command_times = initial_command_times();
    BACnetTimeStamp last_command_time = BACnetTimeStamp(std::uint16_t{0});

    /// Value_Source as read: the recorded source, or the encoding of the
    /// BACnetValueSource none ([0] NULL) while it is Null.
    PropertyValue value_source_value() const;
    /// Last_Command_Time as read: the stored time stamp in its encoding.
    PropertyValue last_command_time_value() const;

    friend bool operator==(const ValueSourceTracking&, const ValueSourceTracking&) = default;

private:
    /// Sequence number 0 in every slot.
    static std::array<BACnetTimeStamp, 16> initial_command_times();
};

}  // namespace bacnet
