/*
 * Feeds a received I-Am into the server's table of device bindings, pairing the announced
 * identifier with the address the message came from, and logs the cases where nothing was stored.
 */
#include "bacnet/log.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "bacnet/services/who_is.hpp"
#include "handlers.hpp"

#include <chrono>

namespace bacnet {

namespace {

constexpr std::string_view i_am_target = "bacnet_server::requests::unconfirmed";

}  // namespace

// Learns where the announcing Device is reached. Nothing is sent.
boost::asio::awaitable<void> serve_i_am(ServerState& state, const Requester& requester, const Bytes& data) {
    const auto announcement = IAmRequest::decode(data);
    if (!announcement) {
        // An unconfirmed service has no reply to carry an error, so a bad announcement ends in a
        // debug line.
        BACNET_LOG(debug, i_am_target, "Ignoring malformed I-Am observation");
        co_return;
    }
    const TransportPort& datalink = state.network->transport();
    // Which addresses are broadcasts depends on the datalink, so the table asks the transport
    // through this test.
    const BroadcastTest is_broadcast = [&datalink](std::span<const std::uint8_t> mac) {
        return datalink.is_broadcast_mac(mac);
    };
    // The steady clock keeps the observation time unaffected by changes to the wall clock, such as
    // a time synchronization.
    const ObservationOutcome outcome =
        state.device_bindings.observe_i_am_at(announcement->object_id, requester.mac, requester.routed_source,
                                              std::chrono::steady_clock::now(), is_broadcast);
    switch (outcome) {
        case ObservationOutcome::Ignored:
            BACNET_LOG(debug, i_am_target, "Ignoring unusable I-Am observation");
            break;
        case ObservationOutcome::Full:
            BACNET_LOG(warn, i_am_target, "Device binding capacity reached; I-Am observation ignored");
            break;
        // These outcomes need no attention and are left unlogged.
        case ObservationOutcome::Inserted:
        case ObservationOutcome::Refreshed:
        case ObservationOutcome::ConfiguredKept:
            break;
    }
}

}  // namespace bacnet
