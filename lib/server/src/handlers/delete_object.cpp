/*
 * Deletes one object at a peer's request and clears what refers to it: the entry in each Device
 * object's Object_List, then the COV subscriptions. `handle_delete_object` works on the database
 * alone, while `serve_delete_object` adds the subscription table and the reply.
 */
#include "handlers/object_management.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/object_types.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/delete_object.hpp"
#include "handlers.hpp"

#include <vector>

namespace bacnet {
namespace {

constexpr std::string_view delete_object_target = "bacnet_server::handlers::object_mgmt";

// Every Device object's Object_List follows the objects deleted by peers.
void unlist_deleted(ObjectDatabase& database, ObjectIdentifier deleted) {
    for (const ObjectIdentifier id : database.find_by_type(ObjectType::DEVICE)) {
        if (auto* device = dynamic_cast<DeviceObject*>(database.get_mut(id))) {
            auto objects = device->object_list();
            // `std::erase` returns how many entries it removed, so a list that did not hold the
            // object is not set again.
            if (std::erase(objects, deleted) != 0) device->set_object_list(std::move(objects));
        }
    }
}

}  // namespace

Result<void> handle_delete_object(ObjectDatabase& database, std::span<const std::uint8_t> service_data) {
    auto request = DeleteObjectRequest::decode(service_data);
    if (!request) return fail(std::move(request.error()));
    const ObjectIdentifier id = request->object_id;
    // Checked before anything is removed. A type without an entry passes here and is left to the
    // lookup below, which answers UNKNOWN_OBJECT when the database does not hold it.
    if (const ObjectTypeEntry* entry = find_object_type(id.object_type); entry != nullptr && !entry->deletable()) {
        return fail(object_error(ErrorCode::OBJECT_DELETION_NOT_PERMITTED));
    }
    ObjectPtr removed = database.remove(id);
    if (!removed) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    unlist_deleted(database, id);
    BACNET_LOG(debug, delete_object_target, "DeleteObject", ("object", id));
    return {};
}

// The deleted object's COV subscriptions go with it, with no wait in
// between.
boost::asio::awaitable<Apdu> serve_delete_object(ConfirmedServiceCall& call) {
    const auto data = call.data();
    if (auto deleted = handle_delete_object(call.state.database, data); !deleted) {
        co_return call.refusal(deleted.error());
    }
    // Decoded a second time because `handle_delete_object` does not return the identifier. This
    // runs only after a successful deletion, so a refused one keeps its subscriptions.
    if (auto decoded = DeleteObjectRequest::decode(data)) {
        call.state.cov_subscriptions.remove_for_object(decoded->object_id);
    }
    co_return call.success();
}

}  // namespace bacnet
