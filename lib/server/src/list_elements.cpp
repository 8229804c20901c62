/*
 * Adds elements to a list-valued property or removes them from it: the current value is read,
 * edited in memory and written back whole. read_current decodes the request, finds the object and
 * lets only editable values through. edit then works on the decoded values of a List, or hands
 * encoded destinations to framed_destination_list_edit. Requested elements are decoded before the
 * write, so one that does not decode leaves the property as it was.
 */
#include "bacnet/server/handlers/list_elements.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/services/list_element.hpp"
#include "bacnet/types/bytes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

using V = PropertyValue;

Error not_a_list() { return Error::protocol(ErrorClass::SERVICES.value, ErrorCode::PROPERTY_IS_NOT_A_LIST.value); }

// An error of any other kind gives a null pointer and so never matches.
bool is_protocol(const Error& error, ErrorClass error_class, ErrorCode error_code) {
    const auto* protocol = error.as<Error::Protocol>();
    return protocol != nullptr && protocol->error_class == error_class.value &&
           protocol->error_code == error_code.value;
}

// Restates NO_SPACE_TO_WRITE_PROPERTY as NO_SPACE_TO_ADD_LIST_ELEMENT, the code that fits the list
// service. Success and other errors pass through unchanged.
Result<void> add_error(Result<void> written) {
    if (!written && is_protocol(written.error(), ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_WRITE_PROPERTY)) {
        return fail(Error::protocol(ErrorClass::RESOURCES.value, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT.value));
    }
    return written;
}

// Decodes values laid end to end. Empty input gives an empty vector, and one bad value fails the
// whole call.
Result<std::vector<PropertyValue>> decode_elements(std::span<const std::uint8_t> octets) {
    std::vector<PropertyValue> values;
    for (std::size_t at = 0; at < octets.size();) {
        auto decoded = decode_application_value(octets, at);
        // next must lie past at, or the loop would never end.
        if (!decoded || decoded->next <= at) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        values.push_back(std::move(decoded->value));
        at = decoded->next;
    }
    return values;
}

// What an edit needs once the checks have passed. The object is borrowed from the database and
// must still be there when the result is written back.
struct Current {
    BACnetObject* object = nullptr;
    ListElementRequest request;
    PropertyValue value;
};

// The current list, read for editing. Only a List, or the encoded
// destinations of a Recipient_List, is edited: an array or any other value
// would be replaced by the requested elements alone, so it is refused
// untouched.

Result<Current> read_current(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    auto request = ListElementRequest::decode(service_data);
    if (!request) return fail(std::move(request.error()));
    BACnetObject* object = database.get_mut(request->object_id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    auto value = object->read_property(request->property_id, request->array_index);
    if (!value) return fail(std::move(value.error()));
    // The kind test below does not settle this, since a whole array may also be read as a List.
    // With an index, the element itself is judged by its kind.
    if (!request->array_index && object->is_array_property(request->property_id)) return fail(not_a_list());
    const bool destinations =
        value->kind() == V::Kind::ApplicationData && request->property_id == PropertyIdentifier::RECIPIENT_LIST;
    if (value->kind() != V::Kind::List && !destinations) return fail(not_a_list());
    return Current{object, std::move(*request), std::move(*value)};
}

Result<void> edit(ObjectDatabase& database, std::span<const std::uint8_t> service_data, ListEditMode mode) {
    auto current = read_current(database, service_data);
    if (!current) return fail(std::move(current.error()));
    const ListElementRequest& request = current->request;
    if (const auto* raw = current->value.as<V::ApplicationData>()) {
        return framed_destination_list_edit(*current->object, request.property_id, request.array_index, raw->octets,
                                            request.list_of_elements, mode);
    }
    auto requested = decode_elements(request.list_of_elements);
    if (!requested) return fail(std::move(requested.error()));
    // The pointer cannot be null: read_current admits only a List or ApplicationData, and the
    // latter has returned above. The items are copied, so the edit does not touch the value that
    // was read.
    auto elements = current->value.as<V::List>()->items;
    if (mode == ListEditMode::Add) {
        std::ranges::move(*requested, std::back_inserter(elements));
    } else {
        // Drops each current element equal to a requested one, repeats included: taking 2 from 1,
        // 2, 2, 3 leaves 1, 3.
        std::erase_if(elements, [&](const PropertyValue& element) {
            return std::ranges::find(*requested, element) != requested->end();
        });
    }
    // Written back under the index it was read with, and without a priority.
    return current->object->write_property(request.property_id, request.array_index, V::List{std::move(elements)},
                                           std::nullopt);
}

}  // namespace

Result<void> handle_add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    // Only adding goes through add_error; a removal reports the write's error as it is.
    return add_error(edit(database, service_data, ListEditMode::Add));
}

Result<void> handle_remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    return edit(database, service_data, ListEditMode::Remove);
}

// Edits a destination list in encoded form: current and requested octets are both decoded, joined
// or filtered, and encoded again. If either side does not decode, the result is INVALID_DATA_TYPE
// and nothing is written.
Result<void> framed_destination_list_edit(BACnetObject& object, PropertyIdentifier property,
                                          std::optional<std::uint32_t> index,
                                          std::span<const std::uint8_t> current,
                                          std::span<const std::uint8_t> elements, ListEditMode mode) {
    auto destinations = decode_destination_list(current);
    if (!destinations) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    auto requested = decode_destination_list(elements);
    if (!requested) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (mode == ListEditMode::Add) {
        destinations->insert(destinations->end(), requested->begin(), requested->end());
    } else {
        std::erase_if(*destinations, [&](const BACnetDestination& destination) {
            return destination_list_contains(*requested, destination);
        });
    }
    ByteBuffer buffer;
    // Encoding ends before the object is touched, so a failure here keeps the old list.
    if (auto encoded = encode_destination_list(buffer, *destinations); !encoded) return encoded;
    // Wrapped as ApplicationData again, the form read_current accepts for a Recipient_List, so the
    // next edit can read it.
    return object.write_property(property, index, V::ApplicationData{{buffer.span().begin(), buffer.span().end()}},
                                 std::nullopt);
}

}  // namespace bacnet
