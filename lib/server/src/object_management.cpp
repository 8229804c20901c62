/*
 * Answers a Who-Has request from the object database: it decodes the request, tests the device
 * instance against the limits, then looks for the object by identifier or by name. An error means
 * the request could not be decoded, while an empty optional means there is nothing to answer.
 */
#include "bacnet/server/handlers/object_management.hpp"

#include <utility>

namespace bacnet {

Result<std::optional<IHaveRequest>> handle_who_has(const ObjectDatabase& database,
                                                   std::span<const std::uint8_t> service_data,
                                                   ObjectType device_type, std::uint32_t device_instance) {
    auto request = WhoHasRequest::decode(service_data);
    if (!request) return fail(std::move(request.error()));
    // A single limit restricts nothing; both form an inclusive range.
    if (request->low_limit && request->high_limit &&
        (device_instance < *request->low_limit || device_instance > *request->high_limit)) {
        // With limits 100 and 200, devices 100 and 200 both go on to the lookup, while 201 stops
        // here.
        return std::nullopt;
    }
    const ObjectIdentifier device{device_type, device_instance};
    if (const auto* wanted = request->object.as<WhoHasObject::Identifier>()) {
        const BACnetObject* object = database.get(wanted->object_id);
        if (object == nullptr) return std::nullopt;
        return IHaveRequest{device, wanted->object_id, object->object_name()};
    }
    auto& wanted = std::get<WhoHasObject::Name>(request->object.choice);
    // Names are unique in the database: at most one object matches.
    for (const auto& [identifier, object] : database.iter_objects()) {
        if (object.object_name() == wanted.object_name) {
            // The name is moved out of the decoded request, which is local and not read again.
            return IHaveRequest{device, identifier, std::move(wanted.object_name)};
        }
    }
    return std::nullopt;
}

}  // namespace bacnet
