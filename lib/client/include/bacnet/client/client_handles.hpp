// The parts of a running client that its operations and its receive task
// share. The receive task holds these handles, never the client record, so
// the record can go away while the task is being stopped.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/device_table.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/client/routed_path_limits.hpp"
#include "bacnet/client/tsm.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/network/network_layer.hpp"
#include "bacnet/runtime/async_locked.hpp"
#include "bacnet/runtime/broadcast.hpp"
#include "bacnet/runtime/channel.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>

namespace bacnet {

/// Segment-ACKs of one segmented request in flight.
struct SegmentAckRoute {
    static constexpr std::size_t queue_capacity = 16;

    OwnerToken owner;
    runtime::Sender<SegmentAck> tx;
};

using SegmentAckRouteMap = std::unordered_map<TsmKey, SegmentAckRoute>;

/// A request's wish that the receive task tidy up after it.
struct TransactionCleanup {
    TsmPeerKey peer_key;
    /// The request's Segment-ACK queue, when it had a route.
    std::optional<runtime::Sender<SegmentAck>> segment_ack_route;
    OwnerToken owner;
    std::uint8_t invoke_id = 0;
    /// The transaction may still be pending: cancel it.
    bool cancel_in_tsm = false;
};

using CleanupSender = runtime::Sender<TransactionCleanup>;
using CleanupReceiver = runtime::Receiver<TransactionCleanup>;

struct ClientHandles {
    std::shared_ptr<NetworkLayer> network;
    std::shared_ptr<runtime::AsyncLocked<Tsm>> tsm;
    std::shared_ptr<runtime::AsyncLocked<DeviceTable>> device_table;
    runtime::BroadcastSender<ReceivedCOVNotification> cov_tx;
    runtime::BroadcastSender<DeviceEvent> device_event_tx;
    runtime::BroadcastSender<DeviceCollisionEvent> device_collision_tx;
    std::shared_ptr<runtime::AsyncLocked<SegmentAckRouteMap>> segment_ack_routes;
    std::shared_ptr<RoutedPathLimits> routed_path_limits;
    ConfirmedCovAckPolicy cov_ack_policy;
};

}  // namespace bacnet
