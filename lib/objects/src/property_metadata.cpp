/*
 * Derives property lists and a writability answer from metadata rows, keeping the order of the
 * rows.
 */
#include "bacnet/objects/property_metadata.hpp"

namespace bacnet {

std::vector<PropertyIdentifier> property_list_from_metadata(std::span<const PropertyMetadata> rows) {
    std::vector<PropertyIdentifier> properties;
    properties.reserve(rows.size());
    for (const auto& row : rows) {
        // Property_List does not name itself, though the list of required properties below may
        // contain it.
        if (row.property != PropertyIdentifier::PROPERTY_LIST) properties.push_back(row.property);
    }
    return properties;
}

std::vector<PropertyIdentifier> required_properties_from_metadata(std::span<const PropertyMetadata> rows) {
    std::vector<PropertyIdentifier> properties;
    for (const auto& row : rows) {
        if (row.conformance != PropertyMetadata::optional) properties.push_back(row.property);
    }
    return properties;
}

bool is_writable_in_metadata(std::span<const PropertyMetadata> rows, PropertyIdentifier property) {
    for (const auto& row : rows) {
        // Access that depends on Out_Of_Service also counts as writable, since the object's state
        // is not known here.
        if (row.property == property && row.access != PropertyMetadata::read_only) return true;
    }
    return false;
}

}  // namespace bacnet
