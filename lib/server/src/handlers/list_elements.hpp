// AddListElement and RemoveListElement: a list-valued property is read,
// edited in memory and written back whole through `write_property`, so the
// object's own write rules decide what is kept. The caller holds the
// database's exclusive lock. A requested element that does not decode, or
// that a removal does not find, is named by its 1-based position in the
// refusal; every other refusal names none.
#pragma once

#include "bacnet/objects/database.hpp"
#include "handlers/element_refusal.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

enum class ListEditMode : std::uint8_t { Add, Remove };

/// The most elements an add lets a list reach, whatever the list; the
/// object's own limit may be lower.
inline constexpr std::size_t max_list_elements = 1024;

/// Appends the requested elements the list does not hold yet (the same
/// encoding counts as present; one requested twice is added once), and
/// succeeds when every one was there already. Past `max_list_elements`, or
/// a longer list the object has no room for, is (RESOURCES,
/// NO_SPACE_TO_ADD_LIST_ELEMENT), the list left as it was.
ElementResult handle_add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data);

/// Drops every copy of each requested element. A requested element the list
/// does not hold is (SERVICES, LIST_ELEMENT_NOT_FOUND), named by its
/// position, and the list is left as it was.
ElementResult handle_remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data);

/// The edit of a Recipient_List held as encoded destinations: both the
/// current and the requested octets must decode as destinations, else
/// (PROPERTY, INVALID_DATA_TYPE); the result is written back encoded.
ElementResult framed_destination_list_edit(BACnetObject& object, PropertyIdentifier property,
                                           std::optional<std::uint32_t> index,
                                           std::span<const std::uint8_t> current,
                                           std::span<const std::uint8_t> elements, ListEditMode mode);

}  // namespace bacnet
