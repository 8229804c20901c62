/*
 * Creates one object at a peer's request. The identifier is chosen first, then the object is
 * built, put into the database and given the initial values of the request, and last the
 * acknowledgement is encoded. From the insertion on, a failure takes the object out again, so a
 * refused request leaves no half-initialized object behind. The Device objects' Object_List is
 * touched only once nothing can be refused any more, and so needs no undoing.
 */
#include "handlers/object_management.hpp"
#include "handlers/property_access.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/log.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/object_types.hpp"
#include "bacnet/services/create_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view create_object_target = "bacnet_server::handlers::object_mgmt";

// CreateObject is refused once the database holds this many objects.
constexpr std::size_t max_objects = 10000;

Error no_space() { return Error::protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_FOR_OBJECT); }

// The types a peer may create, each built with its entry's defaults. A type
// the device does not implement is unsupported; one it implements but does
// not create is refused as such.
Result<ObjectPtr> construct(ObjectType type, std::uint32_t instance, std::string name) {
    const ObjectTypeEntry* entry = find_object_type(type);
    if (entry == nullptr) return fail(object_error(ErrorCode::UNSUPPORTED_OBJECT_TYPE));
    if (!entry->creatable()) return fail(object_error(ErrorCode::DYNAMIC_CREATION_NOT_SUPPORTED));
    return entry->make(instance, std::move(name));
}

// The lowest instance from 1 that no object of the type uses; the top
// instance only when every other one is taken.
Result<std::uint32_t> free_instance(const ObjectDatabase& database, ObjectType type) {
    // The scan below needs ascending order: it steps over a run of used instances and stops at the
    // first gap. With 1, 2 and 4 in use the candidate moves to 2, then 3, and the 4 ends the loop.
    auto used = database.find_by_type(type);
    std::ranges::sort(used, {}, &ObjectIdentifier::instance);
    std::uint32_t candidate = 1;
    for (const ObjectIdentifier& id : used) {
        // Passes over an object with instance 0, which would otherwise never match the candidate.
        if (id.instance < candidate) continue;
        if (id.instance > candidate) break;
        ++candidate;
    }
    // With 1 up to the top instance all in use, the candidate ends one past the top, which is no
    // valid instance.
    if (candidate > ObjectIdentifier::max_instance) return fail(no_space());
    return candidate;
}

Result<ObjectIdentifier> choose_identifier(const ObjectDatabase& database, const ObjectSpecifier& specifier) {
    if (const auto* by_type = specifier.as<ObjectSpecifier::ByType>()) {
        auto instance = free_instance(database, by_type->object_type);
        if (!instance) return fail(std::move(instance.error()));
        return ObjectIdentifier(by_type->object_type, *instance);
    }
    // The dereference relies on the specifier holding one of two alternatives, by type or by
    // identifier.
    const ObjectIdentifier id = specifier.as<ObjectSpecifier::ByIdentifier>()->object_id;
    if (database.get(id) != nullptr) return fail(object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS));
    return id;
}

// The value arrives as undecoded octets. It is decoded first and then written like a property
// write, with the array index and priority the peer gave.
Result<void> apply_initial_value(ObjectDatabase& database, ObjectIdentifier id, const BACnetPropertyValue& initial) {
    auto decoded = TagReader(initial.value).application_value();
    if (!decoded) return fail(std::move(decoded.error()));
    return write_property_keeping_names(database, id, initial.property_id, initial.array_index, std::move(*decoded),
                                        initial.priority);
}

// Every Device object's Object_List follows the objects created by peers.
void list_created(ObjectDatabase& database, ObjectIdentifier created) {
    for (const ObjectIdentifier id : database.find_by_type(ObjectType::DEVICE)) {
        if (auto* device = dynamic_cast<DeviceObject*>(database.get_mut(id))) {
            // Works on a separate list and hands it back whole; an identifier already listed is
            // skipped so that it does not appear twice.
            auto objects = device->object_list();
            if (std::ranges::find(objects, created) != objects.end()) continue;
            objects.push_back(created);
            device->set_object_list(std::move(objects));
        }
    }
}

}  // namespace

ElementResult handle_create_object(ObjectDatabase& database, std::span<const std::uint8_t> service_data,
                                   ByteBuffer& ack) {
    auto request = CreateObjectRequest::decode(service_data);
    if (!request) return refuse(std::move(request.error()));
    // Counts all objects, whatever their type, before an identifier is looked for.
    if (database.size() >= max_objects) return refuse(no_space());
    auto id = choose_identifier(database, request->object_specifier);
    if (!id) return refuse(std::move(id.error()));
    auto object = construct(id->object_type, id->instance, fmt::format("{:?}-{}", id->object_type, id->instance));
    if (!object) return refuse(std::move(object.error()));
    // Read before the move in the next step, which leaves `object` without its object.
    const ObjectIdentifier created = (*object)->object_identifier();
    if (auto added = database.add(std::move(*object)); !added) return refuse(std::move(added.error()));
    std::uint32_t element = 0;
    // Values are applied in request order, and the first failure ends the loop. If the third of
    // five is refused, the object is removed and the refusal names element 3.
    for (const auto& initial : request->initial_values) {
        ++element;
        if (auto applied = apply_initial_value(database, created, initial); !applied) {
            database.remove(created);
            return refuse_element(std::move(applied.error()), element);
        }
    }
    if (auto encoded = encode_app_object_id(ack, created); !encoded) {
        database.remove(created);
        return refuse(std::move(encoded.error()));
    }
    list_created(database, created);
    BACNET_LOG(debug, create_object_target, "CreateObject", ("object", created));
    return {};
}

}  // namespace bacnet
