// AddListElement and RemoveListElement: a list-valued property is read,
// edited in memory and written back whole through `write_property`, so the
// object's own write rules decide what is kept. The caller holds the
// database's exclusive lock.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

enum class ListEditMode : std::uint8_t { Add, Remove };

/// Appends the requested elements, duplicates included. A longer list the
/// object has no room for is (RESOURCES, NO_SPACE_TO_ADD_LIST_ELEMENT).
Result<void> handle_add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data);

/// Drops every element equal to a requested one; requested elements that
/// are not present are ignored.
Result<void> handle_remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data);

/// The edit of a Recipient_List held as encoded destinations: both the
/// current and the requested octets must decode as destinations, else
/// (PROPERTY, INVALID_DATA_TYPE); the result is written back encoded.
Result<void> framed_destination_list_edit(BACnetObject& object, PropertyIdentifier property,
                                          std::optional<std::uint32_t> index,
                                          std::span<const std::uint8_t> current,
                                          std::span<const std::uint8_t> elements, ListEditMode mode);

}  // namespace bacnet
