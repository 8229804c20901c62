/*
 * Answers Who-Is with an I-Am unless the request's range leaves this device out. The announcement
 * is encoded, wrapped by unconfirmed_apdu and sent either back through the requester's router or
 * as a local broadcast. device_instance and unconfirmed_apdu also serve the Who-Has handler. The
 * requester is never told of a failure; at most it is logged.
 */
#include "bacnet/log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "bacnet/services/who_is.hpp"
#include "handlers.hpp"

#include <optional>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view who_is_target = "bacnet_server::requests::unconfirmed";

// Answers with an I-Am: broadcast on the local network, or to the requester
// alone through its router.
awaitable<void> answer_who_is(ServerState& state, const Requester& requester, const Bytes& data) {
    const auto request = WhoIsRequest::decode(data);
    if (!request) {
        BACNET_LOG(warn, who_is_target, "Failed to decode WhoIs", ("error", request.error()));
        co_return;
    }
    const auto instance = device_instance(state.database);
    if (!instance) co_return;
    // The range counts only when both limits are present, and it is inclusive: limits 10 and 20
    // let instances 10 and 20 answer but not 9 or 21. A single limit restricts nothing.
    if (request->low_limit && request->high_limit &&
        (*instance < *request->low_limit || *instance > *request->high_limit)) {
        co_return;
    }
    // What I-Am declares comes from the configuration, not from the Device
    // object's properties.
    ByteBuffer service(16);
    const IAmRequest announcement{ObjectIdentifier{ObjectType::DEVICE, *instance}, state.config.max_apdu_length,
                                  state.config.segmentation_supported, state.config.vendor_id};
    if (!IAmRequest::encode(announcement, service)) co_return;
    const Bytes octets = unconfirmed_apdu(UnconfirmedServiceChoice::I_AM, std::move(service));
    if (octets.empty()) co_return;
    // For a routed requester, requester.mac is the router on the local network, while
    // routed_source gives the network and address behind it.
    if (requester.routed_source) {
        auto sent = co_await state.network->send_apdu_routed(requester.routed_source->network,
                                                             requester.routed_source->mac, requester.mac, octets,
                                                             false, 0);
        if (!sent) BACNET_LOG(warn, who_is_target,
                              "Failed to route IAm back to remote requester", ("error", sent.error()));
        // Keeps a routed answer from being broadcast as well, even if the send failed.
        co_return;
    }
    if (auto sent = co_await state.network->broadcast_apdu(octets, false, 0); !sent) {
        BACNET_LOG(warn, who_is_target, "Failed to send IAm broadcast", ("error", sent.error()));
    }
}

}  // namespace

std::optional<std::uint32_t> device_instance(const ObjectDatabase& database) {
    const auto devices = database.find_by_type(ObjectType::DEVICE);
    // The first Device object found stands for the server; nullopt tells callers to stay silent.
    if (devices.empty()) return std::nullopt;
    return devices.front().instance;
}

Bytes unconfirmed_apdu(UnconfirmedServiceChoice choice, ByteBuffer service) {
    // The two extra octets hold the PDU type and the service choice, which precede the service
    // data.
    ByteBuffer buffer(service.size() + 2);
    if (auto encoded = encode_apdu(buffer, UnconfirmedRequest{choice, std::move(service).freeze()});
        !encoded) {
        BACNET_LOG(error, who_is_target, "Failed to encode unconfirmed APDU", ("error", encoded.error()));
        // Empty octets signal the failure. An encoded APDU has at least its two header octets, so
        // the two cannot be confused, and callers must test for empty before sending.
        return {};
    }
    return std::move(buffer).freeze();
}

awaitable<void> serve_who_is(ServerState& state, const Requester& requester, const Bytes& data) {
    co_await answer_who_is(state, requester, data);
}

}  // namespace bacnet
