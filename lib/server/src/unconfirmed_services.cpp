// The Unconfirmed-Requests the hosted device serves. None is ever answered
// with an error: every failure ends in a diagnostic.
#include "bacnet/server/server_requests.hpp"

#include "bacnet/log.hpp"
#include "bacnet/server/confirmed_response.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "bacnet/server/handlers/object_management.hpp"
#include "bacnet/server/handlers/text_message.hpp"
#include "bacnet/server/service_registry.hpp"
#include "bacnet/server/time_synchronization.hpp"
#include "bacnet/services/who_has.hpp"
#include "bacnet/services/who_is.hpp"
#include "handlers/handlers.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view target = "bacnet_server::requests::unconfirmed";

// The device instance of the database's Device object, if it has one.
std::optional<std::uint32_t> device_instance(const ObjectDatabase& database) {
    const auto devices = database.find_by_type(ObjectType::DEVICE);
    // Without a Device object the callers stay silent: there is no instance to announce.
    if (devices.empty()) return std::nullopt;
    return devices.front().instance;
}

// An Unconfirmed-Request APDU around `service`; empty only on a fault.
Bytes unconfirmed_apdu(UnconfirmedServiceChoice choice, ByteBuffer service) {
    // The two extra octets are the PDU type and the service choice that precede the service data.
    // The size is read here because the next statement moves `service` away.
    ByteBuffer buffer(service.size() + 2);
    if (auto encoded = encode_apdu(buffer, UnconfirmedRequest{choice.value, std::move(service).freeze()});
        !encoded) {
        BACNET_LOG(error, target, "Failed to encode unconfirmed APDU", ("error", encoded.error()));
        // The callers test for this empty result and send nothing; the failure has been logged
        // here already.
        return {};
    }
    return std::move(buffer).freeze();
}

// Answers with an I-Am: broadcast on the local network, or to the requester
// alone through its router.
awaitable<void> answer_who_is(ServerState& state, const Requester& requester, const Bytes& data) {
    // Decoding comes before the Device lookup, so a malformed Who-Is is logged even when the
    // database has no Device object.
    const auto request = WhoIsRequest::decode(data);
    if (!request) {
        BACNET_LOG(warn, target, "Failed to decode WhoIs", ("error", request.error()));
        co_return;
    }
    const auto instance = device_instance(state.database);
    if (!instance) co_return;
    // The range applies only when both limits are present, and both ends belong to it. With limits
    // 10 and 20, instance 20 answers and instance 21 stays silent; a request without limits is
    // answered by any instance.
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
    // A requester behind a router is addressed by its network and MAC, with `requester.mac` as the
    // link address of the router that delivered the request. The reply must not also go out as a
    // broadcast, so this branch returns whether or not the send succeeded.
    if (requester.routed_source) {
        auto sent = co_await state.network->send_apdu_routed(requester.routed_source->network,
                                                             requester.routed_source->mac, requester.mac, octets,
                                                             false, 0);
        if (!sent) BACNET_LOG(warn, target, "Failed to route IAm back to remote requester", ("error", sent.error()));
        co_return;
    }
    if (auto sent = co_await state.network->broadcast_apdu(octets, false, 0); !sent) {
        BACNET_LOG(warn, target, "Failed to send IAm broadcast", ("error", sent.error()));
    }
}

// Learns where the announcing Device is reached. Nothing is sent.
awaitable<void> observe_i_am(ServerState& state, const Requester& requester, const Bytes& data) {
    const auto announcement = IAmRequest::decode(data);
    if (!announcement) {
        BACNET_LOG(debug, target, "Ignoring malformed I-Am observation");
        co_return;
    }
    // The test captures the transport by reference. That holds because the call below is
    // synchronous: nothing suspends between building the test and using it.
    const AnyTransport& datalink = state.network->transport();
    const BroadcastTest is_broadcast = [&datalink](std::span<const std::uint8_t> mac) {
        return datalink.is_broadcast_mac(mac);
    };
    // Both the link MAC and the routed source are handed over, so a Device behind a router can be
    // bound to its network address and to the router it was heard through. A steady clock is used,
    // so setting the device time does not alter the age of a binding.
    const ObservationOutcome outcome =
        state.device_bindings.observe_i_am_at(announcement->object_id, requester.mac, requester.routed_source,
                                              std::chrono::steady_clock::now(), is_broadcast);
    // Only a full table is worth a warning, because a Device that should be reachable was not
    // learned. The three outcomes that leave a usable binding are silent.
    switch (outcome) {
        case ObservationOutcome::Ignored:
            BACNET_LOG(debug, target, "Ignoring unusable I-Am observation");
            break;
        case ObservationOutcome::Full:
            BACNET_LOG(warn, target, "Device binding capacity reached; I-Am observation ignored");
            break;
        case ObservationOutcome::Inserted:
        case ObservationOutcome::Refreshed:
        case ObservationOutcome::ConfiguredKept:
            break;
    }
}

// Answers with an I-Have, always a local broadcast, also for a Who-Has that
// came through a router.
awaitable<void> answer_who_has(ServerState& state, const Bytes& data) {
    // The Device is looked up before the request is decoded, so without one even a malformed
    // Who-Has leaves no diagnostic.
    const auto instance = device_instance(state.database);
    if (!instance) co_return;
    // The result has two levels: a failed outer result is a request that could not be decoded,
    // while a success holding nothing means there is no I-Have to send. The second case is normal
    // and ends silently below.
    auto found = handle_who_has(state.database, data, ObjectType::DEVICE, *instance);
    if (!found) {
        BACNET_LOG(warn, target, "Failed to decode WhoHas", ("error", found.error()));
        co_return;
    }
    if (!*found) co_return;
    ByteBuffer service(32);
    if (auto encoded = IHaveRequest::encode(**found, service); !encoded) {
        BACNET_LOG(warn, target, "Failed to encode IHave", ("error", encoded.error()));
        co_return;
    }
    const Bytes octets = unconfirmed_apdu(UnconfirmedServiceChoice::I_HAVE, std::move(service));
    if (octets.empty()) co_return;
    if (auto sent = co_await state.network->broadcast_apdu(octets, false, 0); !sent) {
        BACNET_LOG(warn, target, "Failed to send IHave broadcast", ("error", sent.error()));
    }
}

// Decoded and logged; the message reaches no object.
void log_text_message(const Bytes& data) {
    const auto message = handle_text_message(data);
    if (!message) {
        BACNET_LOG(debug, target, "UnconfirmedTextMessage decode failed", ("error", message.error()));
        return;
    }
    BACNET_LOG(debug, target, fmt::format("UnconfirmedTextMessage: {}", message->message),
               ("source", message->source_device), ("priority", message->message_priority));
}

// Both time services come here; `is_utc` tells the shared code how to read the same kind of
// request. A refusal is only logged, since an unconfirmed request has no reply to carry it.
void apply_time_sync(ServerState& state, const Bytes& data, bool is_utc) {
    BACNET_LOG(debug, target, "Received time synchronization request");
    if (auto applied = apply_time_sync_request(state.clock, state.config.time_sync_notice, data, is_utc); !applied) {
        BACNET_LOG(debug, target, "Ignoring time synchronization request", ("error", applied.error()),
                   ("is_utc", is_utc));
    }
}

}  // namespace

awaitable<void> serve_who_is(ServerState& state, const Requester& requester, const Bytes& data) {
    co_await answer_who_is(state, requester, data);
}

awaitable<void> serve_i_am(ServerState& state, const Requester& requester, const Bytes& data) {
    co_await observe_i_am(state, requester, data);
}

awaitable<void> serve_who_has(ServerState& state, const Requester&, const Bytes& data) {
    co_await answer_who_has(state, data);
}

// Nothing here suspends. It is a coroutine only so that it has the same handler signature as the
// services that do send.
awaitable<void> serve_unconfirmed_text_message(ServerState&, const Requester&, const Bytes& data) {
    log_text_message(data);
    co_return;
}

awaitable<void> serve_time_synchronization(ServerState& state, const Requester&, const Bytes& data) {
    apply_time_sync(state, data, false);
    co_return;
}

awaitable<void> serve_utc_time_synchronization(ServerState& state, const Requester&, const Bytes& data) {
    apply_time_sync(state, data, true);
    co_return;
}

// The state, requester and request are taken by value, so they live in this coroutine's frame. The
// handlers receive references to them and may suspend while sending, which is valid because this
// frame waits for them to finish.
awaitable<void> handle_unconfirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                           UnconfirmedRequest request) {
    // Only Disable drops the request. In any other communication state it goes on to the lookup,
    // so the services that answer can still do so.
    if (state->communication->state() == CommunicationState::Disable) {
        BACNET_LOG(debug, target, "Dropping unconfirmed service: DCC is DISABLE");
        co_return;
    }
    const UnconfirmedService* service = find_unconfirmed_service(request.service_choice);
    if (service == nullptr) {
        BACNET_LOG(debug, target, "Ignoring unsupported unconfirmed service", ("service", request.service_choice));
        co_return;
    }
    // A reference into `request`, which must therefore stay unmoved until the handler has
    // returned.
    const Bytes& data = request.service_request;
    // The parameters are checked against the service's own description before its handler runs. A
    // value here is the reason for refusing, so an empty optional means the request may proceed.
    if (const auto refusal = request_parameters_refusal(service->parameters, data.span())) {
        BACNET_LOG(debug, target, "Ignoring unconfirmed request with missing or extra parameters",
                   ("service", request.service_choice), ("reason", refusal->value));
        co_return;
    }
    co_await service->handler(*state, requester, data);
}

}  // namespace bacnet
