// The object types the device implements, one entry each: what the type is
// called, how an object of it is built from an instance and a name, and
// what a peer may do to it.
//
// The table in object_types.cpp is the one place that says so. CreateObject
// builds with an entry's factory when the entry lets peers create the type,
// DeleteObject asks the entry, the Device object's
// Protocol_Object_Types_Supported names every entry, and the Python add
// methods take their words and (for the types that need nothing more than
// instance and name) their factory from it. A type is added by writing its
// row:
//
//     {T::ANALOG_INPUT, "Analog Input", &build<AnalogInputObject, no_units>, peer_creatable},
//
// A type's class is named as the type (Trend Log Multiple:
// `TrendLogMultipleObject`). It lives in the header named as the type
// (staging.hpp) or, for a type of a family, in the family's header: Trend
// Log, Trend Log Multiple and Event Log in trend_log.hpp, Lighting Output
// and Binary Lighting Output in lighting.hpp, the value types in
// value_types.hpp.
#pragma once

#include "bacnet/objects/object.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet {

struct ObjectTypeEntry {
    using Factory = Result<ObjectPtr> (*)(std::uint32_t instance, std::string name);

    enum Flags : std::uint8_t {
        none = 0,
        /// CreateObject may make one.
        peer_creatable = 1u << 0,
        /// DeleteObject refuses to remove one.
        undeletable = 1u << 1,
    };

    ObjectType type;
    /// The type's name as people write it: "Analog Input".
    std::string_view name;
    /// The object with its defaults; null for a type that needs more than
    /// an instance and a name to be built.
    Factory make = nullptr;
    std::uint8_t flags = none;

    constexpr bool creatable() const noexcept { return (flags & peer_creatable) != 0; }
    constexpr bool deletable() const noexcept { return (flags & undeletable) == 0; }
};

/// Every entry, in ascending order of type.
std::span<const ObjectTypeEntry> object_types() noexcept;
/// The entry of `type`; null for a type the device does not implement.
const ObjectTypeEntry* find_object_type(ObjectType type) noexcept;

}  // namespace bacnet
