// Static rows describing the properties of an object type, in the order the
// type presents them.
#pragma once

#include "bacnet/types/enumerations.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

struct PropertyMetadata {
    // Groups of related properties.
    static constexpr std::uint8_t no_group = 255;
    static constexpr std::uint8_t commandable = 0;          // Priority_Array, Relinquish_Default
    static constexpr std::uint8_t intrinsic_reporting = 1;  // event and alarm properties
    static constexpr std::uint8_t state_texts = 2;          // Active_Text, Inactive_Text

    // Conformance: every value other than `optional` counts as required.
    static constexpr std::uint8_t required = 0;
    static constexpr std::uint8_t optional = 2;

    // Access.
    static constexpr std::uint8_t read_only = 0;
    static constexpr std::uint8_t writable = 1;
    static constexpr std::uint8_t writable_out_of_service = 2;

    PropertyIdentifier property;
    std::uint8_t group = no_group;
    std::uint8_t conformance = required;
    std::uint8_t access = read_only;

    friend constexpr bool operator==(const PropertyMetadata&, const PropertyMetadata&) noexcept = default;
};

/// Every row's property except Property_List, in row order.
std::vector<PropertyIdentifier> property_list_from_metadata(std::span<const PropertyMetadata> rows);
/// The properties of the rows whose conformance is not optional, in row order.
std::vector<PropertyIdentifier> required_properties_from_metadata(std::span<const PropertyMetadata> rows);
/// Some row for `property` grants write access.
bool is_writable_in_metadata(std::span<const PropertyMetadata> rows, PropertyIdentifier property);

}  // namespace bacnet
