/*
 * Answers Who-Has with an I-Have when this device holds the object asked for. answer_who_has gets
 * the device instance, lets handle_who_has decode and match the request, then encodes and
 * broadcasts the result. handle_who_has keeps three outcomes apart: an error for a request that
 * does not decode, nullopt for one that excludes this device or matches no object, and a value to
 * announce.
 */
#include "handlers/object_management.hpp"

#include "bacnet/log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "bacnet/services/who_has.hpp"
#include "handlers.hpp"

#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view who_has_target = "bacnet_server::requests::unconfirmed";

// Answers with an I-Have, always a local broadcast, also for a Who-Has that
// came through a router.
awaitable<void> answer_who_has(ServerState& state, const Bytes& data) {
    // Without a Device object there is no instance to announce, so the request is dropped
    // undecoded.
    const auto instance = device_instance(state.database);
    if (!instance) co_return;
    auto found = handle_who_has(state.database, data, ObjectType::DEVICE, *instance);
    if (!found) {
        BACNET_LOG(warn, who_has_target, "Failed to decode WhoHas", ("error", found.error()));
        co_return;
    }
    if (!*found) co_return;
    ByteBuffer service(32);
    if (auto encoded = IHaveRequest::encode(**found, service); !encoded) {
        BACNET_LOG(warn, who_has_target, "Failed to encode IHave", ("error", encoded.error()));
        co_return;
    }
    const Bytes octets = unconfirmed_apdu(UnconfirmedServiceChoice::I_HAVE, std::move(service));
    // unconfirmed_apdu has already logged its failure, so there is nothing left to report.
    if (octets.empty()) co_return;
    if (auto sent = co_await state.network->broadcast_apdu(octets, false, 0); !sent) {
        BACNET_LOG(warn, who_has_target, "Failed to send IHave broadcast", ("error", sent.error()));
    }
}

}  // namespace

Result<std::optional<IHaveRequest>> handle_who_has(const ObjectDatabase& database,
                                                   std::span<const std::uint8_t> service_data,
                                                   ObjectType device_type, std::uint32_t device_instance) {
    auto request = WhoHasRequest::decode(service_data);
    if (!request) return fail(std::move(request.error()));
    // A single limit restricts nothing; both form an inclusive range.
    if (request->low_limit && request->high_limit &&
        (device_instance < *request->low_limit || device_instance > *request->high_limit)) {
        // With limits 100 and 200, instances 100 and 200 go on to the lookup while 99 and 201 end
        // here.
        return std::nullopt;
    }
    const ObjectIdentifier device{device_type, device_instance};
    if (const auto* wanted = request->object.as<WhoHasObject::Identifier>()) {
        const BACnetObject* object = database.get(wanted->object_id);
        if (object == nullptr) return std::nullopt;
        return IHaveRequest{device, wanted->object_id, object->object_name()};
    }
    // The other alternative has been handled above; std::get would throw if the choice held
    // neither.
    auto& wanted = std::get<WhoHasObject::Name>(request->object.choice);
    // Names are unique in the database: at most one object matches.
    const auto found = database.find_by_name(wanted.object_name);
    if (!found) return std::nullopt;
    // The name is moved out only here, after the lookup that reads it.
    return IHaveRequest{device, *found, std::move(wanted.object_name)};
}

awaitable<void> serve_who_has(ServerState& state, const Requester&, const Bytes& data) {
    co_await answer_who_has(state, data);
}

}  // namespace bacnet
