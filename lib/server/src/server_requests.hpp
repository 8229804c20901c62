// The path of one received APDU through the hosted device: dispatch by PDU
// type, the confirmed-request task and the sends back to the requester.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/network/network_layer.hpp"
#include "transactions/segmented_response.hpp"
#include "bacnet/server/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace bacnet {

/// Where a reply goes: the datalink MAC the request came from and, when it
/// came through a router, the requester's network and MAC behind it.
struct Requester {
    SmallOctets mac;
    std::optional<NpduAddress> routed_source;
};

/// A reply that a request served at once still owes: the datalink did not
/// take it within the turn, and its send is to be awaited.
struct OwedReply {
    Requester requester;
    Bytes octets;
};

/// What `serve_read_at_once` did with a received APDU.
struct ServedAtOnce {
    /// The APDU needs nothing from `dispatch_apdu`: answered, refused,
    /// dropped, or handed to a segmented sender.
    bool served = false;
    /// A send the receive task awaits before its next APDU.
    std::optional<OwedReply> owed;
};

/// Serves a Confirmed-Request whose service only reads the database, and
/// that holds no MS/TP reply slot, within the receive task's own turn:
/// admitted against the requests being handled (a copy of one is dropped),
/// the communication gate, the reply built and, when the datalink takes it
/// at once, sent, with no wait and no task. A Complex-ACK that needs
/// segments goes to a segmented sender; every other APDU is left to
/// `dispatch_apdu`, untouched. On the server's strand.
ServedAtOnce serve_read_at_once(const std::shared_ptr<ServerState>& shared, Apdu& apdu, ReceivedApdu& received);

/// Sends what `serve_read_at_once` left owed; a failure is only logged.
boost::asio::awaitable<void> send_owed_reply(ServerState& state, OwedReply owed);

/// Routes one decoded APDU, on the server's strand. A confirmed request is
/// admitted here, in the order the requests came, a copy of one still being
/// handled dropped; requests are handed to tasks of their own and not
/// awaited; nothing here answers by itself.
boost::asio::awaitable<void> dispatch_apdu(const std::shared_ptr<ServerState>& state, Apdu apdu,
                                           ReceivedApdu received);

/// The life of one admitted Confirmed-Request: the communication gate, the
/// handler and the reply; `pending` is its admission, completed as the
/// reply goes out.
boost::asio::awaitable<void> handle_confirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                                      ConfirmedRequest request, std::optional<ReplySender> reply,
                                                      ConfirmedRequestTracker::PendingConfirmedRequest pending);

/// One Unconfirmed-Request: Who-Is is answered with I-Am and Who-Has with
/// I-Have, a received I-Am teaches the device bindings, the time
/// synchronizations set the device clock, text messages are only logged,
/// audit notifications are stored in the Audit Log named for them, the rest
/// are ignored. Nothing is answered while communication is disabled,
/// and nothing is ever answered with an error.
boost::asio::awaitable<void> handle_unconfirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                                        UnconfirmedRequest request);

/// Sends an encoded reply APDU to the requester, through its router when it
/// has a routed source.
boost::asio::awaitable<Result<void>> send_confirmed_response_apdu(NetworkLayer& network,
                                                                  std::span<const std::uint8_t> apdu,
                                                                  const Requester& requester,
                                                                  bool expecting_reply = false);

/// Sends `service_ack` as a segmented Complex-ACK, one segment at a time;
/// every outcome is handled inside. Run as a task of its own, which holds
/// the request's `transaction` until the send is through.
boost::asio::awaitable<void> send_segmented_complex_ack(std::shared_ptr<ServerState> state, Requester requester,
                                                        std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                                                        Bytes service_ack, std::uint16_t max_apdu_length,
                                                        std::optional<std::uint8_t> max_segments,
                                                        ConfirmedRequestTracker::PendingConfirmedRequest transaction);

/// An Abort sent by this device; a send failure is only logged.
boost::asio::awaitable<void> send_server_abort(NetworkLayer& network, const Requester& requester,
                                               std::uint8_t invoke_id, AbortReason reason);

}  // namespace bacnet
