// What the client does with each APDU it receives.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/client_handles.hpp"
#include "bacnet/client/peer_key.hpp"
#include "delivered_notifications.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>

namespace bacnet {

/// Where one received APDU came from, and how to answer it.
struct ReceivedApduContext {
    std::span<const std::uint8_t> source_mac;
    std::optional<RoutedSource> routed_source;
    bool group_delivery = false;
    /// The MS/TP reply slot of a frame that expects a reply.
    std::optional<ReplySender> reply;
};

/// An answer to a received request: routed back through the router when the
/// request came with a non-empty source address, else to `destination_mac`.
/// No reply expected, normal priority.
boost::asio::awaitable<Result<void>> send_reply_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                                     std::span<const std::uint8_t> destination_mac,
                                                     const std::optional<RoutedSource>& routed_destination);

/// `send_reply_apdu` within this call, when the datalink takes it at once;
/// nothing when it must be awaited.
std::optional<Result<void>> try_send_reply_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                                std::span<const std::uint8_t> destination_mac,
                                                const std::optional<RoutedSource>& routed_destination);

/// As `send_reply_apdu`, through the MS/TP reply slot when there is one and
/// its station still waits.
boost::asio::awaitable<Result<void>> send_received_reply_apdu(std::optional<ReplySender> reply, NetworkLayer& network,
                                                              std::span<const std::uint8_t> apdu,
                                                              std::span<const std::uint8_t> destination_mac,
                                                              const std::optional<RoutedSource>& routed_destination);

/// The client's COV channel: each reader holds up to `capacity`
/// notifications; a reader that is full, and how much it missed once it has
/// room again, are logged as warnings.
runtime::BroadcastSender<ReceivedCOVNotification> make_cov_channel(std::size_t capacity);

/// What the receive task keeps for the requests it takes.
struct RequestState {
    DeviceTable& devices;
    /// The I-Ams of new devices a full table refused, to be reported.
    RefusedAnnouncements& refused;
    /// The confirmed COV notifications delivered lately.
    DeliveredNotifications& notifications;
};

/// Takes a request PDU: I-Am into the device table (the receive task's
/// own), COV notifications to the COV channel; answers a
/// ConfirmedCOVNotification (a Simple-ACK only once every reader of the
/// channel holds it, else nothing; a copy of one delivered lately is
/// answered as the policy says and not delivered again) and refuses every
/// other confirmed request. Never
/// fails: every outcome is a publication, a reply or a log event. Responses
/// are the requester's.
boost::asio::awaitable<void> dispatch_request(const ClientHandles& handles, RequestState state, const Apdu& apdu,
                                              ReceivedApduContext context);

/// Logs the WARNING of the I-Ams a full table refused, when one is due.
void report_refused_announcements(RefusedAnnouncements& refused, DeviceClock::time_point now);

}  // namespace bacnet
