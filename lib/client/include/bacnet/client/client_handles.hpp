// The parts of a running client that its operations and its receive task
// share. The receive task holds these handles, never the client record, so
// the record can go away while the task is being stopped.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/device_table.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/client/routed_path_limits.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/network/network_layer.hpp"
#include "bacnet/runtime/broadcast.hpp"

#include <memory>

namespace bacnet {

struct ClientHandles {
    std::shared_ptr<NetworkLayer> network;
    /// The receive task's own while it runs: reach it through
    /// `BACnetClient::visit_core`.
    std::shared_ptr<DeviceTable> device_table;
    runtime::BroadcastSender<ReceivedCOVNotification> cov_tx;
    runtime::BroadcastSender<DeviceEvent> device_event_tx;
    runtime::BroadcastSender<DeviceCollisionEvent> device_collision_tx;
    std::shared_ptr<RoutedPathLimits> routed_path_limits;
    ConfirmedCovAckPolicy cov_ack_policy;
};

}  // namespace bacnet
