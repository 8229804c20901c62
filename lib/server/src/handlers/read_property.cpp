/*
 * Answers a read of one property: the request is decoded, a wildcard Device identifier is
 * resolved, the index is checked, and the value is read, encoded and put into the acknowledgement.
 * The first step that fails ends the read with its error. The wildcard and index helpers also
 * serve the multiple read, so both services resolve and refuse alike.
 */
#include "bacnet/encoding/application_value.hpp"
#include "handlers/property_access.hpp"
#include "bacnet/services/read_property.hpp"
#include "handlers.hpp"

#include <utility>

namespace bacnet {

// With no Device in the database the wildcard comes back unchanged, and the caller's lookup
// decides the answer.
ObjectIdentifier resolve_device_wildcard(const ObjectDatabase& database, ObjectIdentifier identifier) {
    if (identifier.object_type != ObjectType::DEVICE || identifier.instance != device_wildcard_instance) {
        return identifier;
    }
    for (ObjectIdentifier candidate : database.list_objects()) {
        if (candidate.object_type == ObjectType::DEVICE) return candidate;
    }
    return identifier;
}

Result<void> check_array_index(const BACnetObject& object, PropertyIdentifier property,
                               std::optional<std::uint32_t> index) {
    // Whether the indexed element exists is not asked here; `read_property` answers that.
    if (!index || object.is_array_property(property)) return {};
    // A property the object lacks is unknown before it is no array.
    const auto read = object.read_property(property, std::nullopt);
    if (!read && read.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)) {
        return fail(read.error());
    }
    return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
}

Result<void> handle_read_property(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                  ByteBuffer& ack) {
    auto decoded = ReadPropertyRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    const ObjectIdentifier identifier = resolve_device_wildcard(database, decoded->object_id);
    const BACnetObject* object = database.get(identifier);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    if (auto indexed = check_array_index(*object, decoded->property_id, decoded->array_index); !indexed) {
        return indexed;
    }
    auto value = object->read_property(decoded->property_id, decoded->array_index);
    if (!value) return fail(std::move(value.error()));
    auto octets = encoded_property_value(*value);
    if (!octets) return fail(std::move(octets.error()));
    // The resolved identifier goes out, so a read of Device 4194303 is answered under the real
    // instance.
    return ReadPropertyACK::encode(
        ReadPropertyACK{identifier, decoded->property_id, decoded->array_index, std::move(*octets)}, ack);
}

}  // namespace bacnet
