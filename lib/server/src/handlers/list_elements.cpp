#include "handlers/list_elements.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/list_element.hpp"
#include "bacnet/types/bytes.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {
namespace {

using V = PropertyValue;

Error not_a_list() { return Error::protocol(ErrorClass::SERVICES, ErrorCode::PROPERTY_IS_NOT_A_LIST); }

// A request that does not decode is rejected, for the fault that stopped
// its decoding.
Error request_refusal(Error error) {
    if (error.kind() == ErrorKind::Reject) return error;
    return Error::reject(property_value_reject_reason(error));
}

Error no_space_to_add() {
    return Error::protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT);
}

ElementResult add_error(ElementResult written) {
    if (!written && written.error().error.is_protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_WRITE_PROPERTY)) {
        written.error().error = no_space_to_add();
    }
    return written;
}

// Appends the requested elements that the list does not hold yet, in
// order: one already present, or requested twice, is added once. The
// element that would take the list past `max_list_elements` is refused by
// its 1-based position in the request, and the list is not written.
template <class Element, class Key>
ElementResult add_absent(std::vector<Element>& list, std::vector<Element> requested, Key key) {
    using K = decltype(key(list.front()));
    std::vector<K> held;
    held.reserve(list.size() + requested.size());
    for (const Element& element : list) held.push_back(key(element));
    for (std::size_t i = 0; i < requested.size(); ++i) {
        K wanted = key(requested[i]);
        if (std::ranges::find(held, wanted) != held.end()) continue;
        if (list.size() >= max_list_elements) {
            return refuse_element(no_space_to_add(), static_cast<std::uint32_t>(i + 1));
        }
        held.push_back(std::move(wanted));
        list.push_back(std::move(requested[i]));
    }
    return {};
}

// Takes every requested element out of the list, each copy of it. Every one
// must be there: the first that is not is refused by its 1-based position
// in the request, and nothing is taken out.
template <class Element, class Key>
ElementResult remove_present(std::vector<Element>& list, const std::vector<Element>& requested, Key key) {
    using K = decltype(key(list.front()));
    std::vector<K> held;
    held.reserve(list.size());
    for (const Element& element : list) held.push_back(key(element));
    std::vector<K> removed;
    removed.reserve(requested.size());
    for (std::size_t i = 0; i < requested.size(); ++i) {
        K wanted = key(requested[i]);
        if (std::ranges::find(held, wanted) == held.end()) {
            return refuse_element(Error::protocol(ErrorClass::SERVICES, ErrorCode::LIST_ELEMENT_NOT_FOUND),
                                  static_cast<std::uint32_t>(i + 1));
        }
        removed.push_back(std::move(wanted));
    }
    std::erase_if(list, [&](const Element& element) { return std::ranges::find(removed, key(element)) != removed.end(); });
    return {};
}

// A list element by its encoding, the form that says whether two are the
// same; one that does not encode is told apart by its value alone.
std::variant<std::vector<std::uint8_t>, PropertyValue> encoded_element(const PropertyValue& element) {
    if (auto encoded = encoded_property_value(element)) return std::move(*encoded);
    return element;
}

// The requested elements; a refusal names the first one that does not
// decode.
std::expected<std::vector<PropertyValue>, ElementRefusal> decode_elements(std::span<const std::uint8_t> octets) {
    std::vector<PropertyValue> values;
    for (TagReader reader(octets); !reader.at_end();) {
        const std::size_t at = reader.offset();
        auto decoded = reader.application_value();
        if (!decoded || reader.offset() <= at) {
            return refuse_element(property_error(ErrorCode::INVALID_DATA_TYPE),
                                  static_cast<std::uint32_t>(values.size() + 1));
        }
        values.push_back(std::move(*decoded));
    }
    return values;
}

// The requested destinations; a refusal names the first one that does not
// decode, or the first one past the list's limit.
std::expected<std::vector<BACnetDestination>, ElementRefusal> decode_requested_destinations(
    std::span<const std::uint8_t> octets) {
    auto requested = decode_destination_list(octets);
    if (requested) return std::move(*requested);
    std::uint32_t element = 1;
    for (TagReader reader(octets); !reader.at_end(); ++element) {
        const std::size_t at = reader.offset();
        if (!decode_destination(reader) || reader.offset() <= at) break;
    }
    return refuse_element(property_error(ErrorCode::INVALID_DATA_TYPE), element);
}

// Whether a client may change `property` now, as a write of it is served:
// by the access its object's property table gives it (a row writable out of
// service while the object is), else by the object's own word.
bool served_writable(const BACnetObject& object, PropertyIdentifier property) {
    const auto* table = object.as<TableObject>();
    if (table == nullptr) return object.is_writable_property(property);
    const PropertySpec* spec = table->find_spec(property);
    if (spec == nullptr) return false;
    if (spec->access != PropertyMetadata::writable_out_of_service) return spec->access != PropertyMetadata::read_only;
    const auto out_of_service = object.read_property(PropertyIdentifier::OUT_OF_SERVICE, std::nullopt);
    const auto* flag = out_of_service ? out_of_service->as<PropertyValue::Boolean>() : nullptr;
    return flag != nullptr && flag->value;
}

// A Recipient_List the object keeps as encoded destinations.
bool held_destinations(PropertyIdentifier property, const PropertyValue& value) {
    return property == PropertyIdentifier::RECIPIENT_LIST && value.kind() == V::Kind::ApplicationData;
}

// Whether the property is a list: by its row where the object has a
// property table, else by the value it reads as. An element of an array is
// one when it reads as a list.
bool is_list(const BACnetObject& object, const ListElementRequest& request, const PropertyValue& value) {
    if (request.array_index) return value.kind() == V::Kind::List;
    if (object.is_array_property(request.property_id)) return false;
    if (held_destinations(request.property_id, value)) return true;
    if (const auto* table = object.as<TableObject>()) {
        if (const PropertySpec* spec = table->find_spec(request.property_id)) return spec->shape == PropertyShape::List;
    }
    return value.kind() == V::Kind::List;
}

struct Current {
    BACnetObject* object = nullptr;
    ListElementRequest request;
    PropertyValue value;
};

// The current list, read for editing, as 135 clause 15.1.2 orders the
// refusals: the object, then the property, then whether it is a list at all
// (whatever the client may do with it, and whatever the object's state),
// and only then whether the client may change it, before any element is
// looked at. Only a List, or the encoded destinations of a Recipient_List,
// is edited: an array or any other value would be replaced by the requested
// elements alone, so it is refused untouched.
Result<Current> read_current(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    auto request = ListElementRequest::decode(service_data);
    if (!request) return fail(request_refusal(std::move(request.error())));
    BACnetObject* object = database.get_mut(request->object_id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    auto value = object->read_property(request->property_id, request->array_index);
    if (!value) return fail(std::move(value.error()));
    if (!is_list(*object, *request, *value)) return fail(not_a_list());
    if (!served_writable(*object, request->property_id)) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    if (value->kind() != V::Kind::List && !held_destinations(request->property_id, *value)) return fail(not_a_list());
    return Current{object, std::move(*request), std::move(*value)};
}

ElementResult edit(ObjectDatabase& database, std::span<const std::uint8_t> service_data, ListEditMode mode) {
    auto current = read_current(database, service_data);
    if (!current) return refuse(std::move(current.error()));
    const ListElementRequest& request = current->request;
    if (const auto* raw = current->value.as<V::ApplicationData>()) {
        return framed_destination_list_edit(*current->object, request.property_id, request.array_index, raw->octets,
                                            request.list_of_elements, mode);
    }
    auto requested = decode_elements(request.list_of_elements);
    if (!requested) return std::unexpected(std::move(requested.error()));
    auto elements = current->value.as<V::List>()->items;
    if (mode == ListEditMode::Add) {
        if (auto added = add_absent(elements, std::move(*requested), encoded_element); !added) return added;
    } else if (auto removed = remove_present(elements, *requested, encoded_element); !removed) {
        return removed;
    }
    return unattributed(current->object->write_property(request.property_id, request.array_index,
                                                        V::List{std::move(elements)}, std::nullopt));
}

}  // namespace

ElementResult handle_add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    return add_error(edit(database, service_data, ListEditMode::Add));
}

ElementResult handle_remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    return edit(database, service_data, ListEditMode::Remove);
}

ElementResult framed_destination_list_edit(BACnetObject& object, PropertyIdentifier property,
                                           std::optional<std::uint32_t> index,
                                           std::span<const std::uint8_t> current,
                                           std::span<const std::uint8_t> elements, ListEditMode mode) {
    auto destinations = decode_destination_list(current);
    if (!destinations) return refuse(property_error(ErrorCode::INVALID_DATA_TYPE));
    auto requested = decode_requested_destinations(elements);
    if (!requested) return std::unexpected(std::move(requested.error()));
    // A destination decodes to its fields alone, so equal fields are an
    // equal encoding.
    const auto same = [](const BACnetDestination& destination) { return destination; };
    if (mode == ListEditMode::Add) {
        if (auto added = add_absent(*destinations, std::move(*requested), same); !added) return added;
    } else if (auto removed = remove_present(*destinations, *requested, same); !removed) {
        return removed;
    }
    ByteBuffer buffer;
    if (auto encoded = encode_destination_list(buffer, *destinations); !encoded) {
        return refuse(std::move(encoded.error()));
    }
    return unattributed(object.write_property(
        property, index, V::ApplicationData{{buffer.span().begin(), buffer.span().end()}}, std::nullopt));
}

}  // namespace bacnet
