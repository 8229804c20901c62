// What the server's tasks share, owned by its strand; see ServerState.
#pragma once

#include "bacnet/network/network_layer.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/server/authorization.hpp"
#include "tasks/binary_lighting_task.hpp"
#include "bacnet/server/clock.hpp"
#include "bacnet/server/communication_control.hpp"
#include "transactions/confirmed_request_tracker.hpp"
#include "cov/cov_flights.hpp"
#include "cov/cov_places.hpp"
#include "cov/cov_subscriptions.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "bacnet/server/local_writes.hpp"
#include "transactions/notification_transactions.hpp"
#include "bacnet/server/periodic_tasks.hpp"
#include "transactions/router_cache.hpp"
#include "transactions/segmented_response.hpp"
#include "bacnet/server/time_synchronization.hpp"
#include "tasks/trend_log_task.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include "bacnet/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace bacnet {

/// A confirmed EventNotification with its place or waiting for one: kept
/// until it ends, so that one whose place was reclaimed goes again as it was.
struct PlacedEventNotification {
    ConfirmedNotification notification;
    /// While its notification is out.
    std::optional<std::uint8_t> invoke_id;
};

/// What the receive task and the request tasks share; it lives as long as
/// the last of them.
///
/// The server's tasks (receive, requests, periodic passes, notification
/// transmissions and their timer, segmented senders) all run on `strand`, one at a time, so they
/// share the database, the tables and the transactions without a lock: a
/// stretch of code between two waits sees nobody else's changes. Every
/// other thread reaches this state by posting to the strand (`on_strand`).
struct ServerState : std::enable_shared_from_this<ServerState> {
    ServerConfig config;
    /// Where every task of the server runs; set once at build.
    runtime::Executor strand;
    std::shared_ptr<ServerClock> clock;
    std::shared_ptr<NetworkLayer> network;
    ObjectDatabase database;
    CovSubscriptionTable cov_subscriptions;
    /// The confirmed COV notifications in flight, one per subscription.
    CovFlights cov_flights;
    /// The places of every confirmed notification, shared out fairly among
    /// their destinations.
    CovPlaces cov_places{cov_notification_permits};
    /// The confirmed EventNotifications that hold or wait for a place, by
    /// their number (`CovFlightKey::event`).
    boost::unordered_flat_map<std::uint64_t, PlacedEventNotification> event_notifications;
    std::uint64_t event_notifications_numbered = 0;
    ConfirmedRequestTracker tracker;
    /// Shared with a DeviceCommunicationControl duration timer, which may
    /// outlive the server.
    std::shared_ptr<CommunicationControl> communication = std::make_shared<CommunicationControl>();
    /// The running duration timer, replaced by each DeviceCommunicationControl.
    runtime::TaskHandle dcc_timer;
    /// The confirmed EventNotifications that came to their places while
    /// communication was not enabled, in order: they go, in their places,
    /// once it is (`resume_held_events`).
    std::vector<CovFlightKey> events_held_while_disabled;
    SegmentedSenders senders;
    /// Where Devices named by identifier are reached.
    DeviceBindingTable device_bindings;
    /// The device's own confirmed notifications, on `strand`; made at build
    /// and closed first at stop.
    std::shared_ptr<NotificationTransactions> notification_transactions;
    /// The routers that answered confirmed notifications, by network; shared
    /// with the event notifications' transmitters.
    std::shared_ptr<RouterCache> router_cache = std::make_shared<RouterCache>();
    /// When each Trend Log last recorded.
    TrendLogLastRecords trend_log_last_records;
    /// The monotonic time of the objects' timed operations and of the
    /// binary lighting task.
    std::shared_ptr<MonotonicTimeSource> monotonic_time;
};

/// Runs `op` on the server's strand and resumes the caller where it ran
/// before: how a thread outside the server reads or changes its state.
template <class T>
boost::asio::awaitable<T> on_strand(const ServerState& state, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(state.strand, std::move(op), boost::asio::use_awaitable);
}

}  // namespace bacnet
