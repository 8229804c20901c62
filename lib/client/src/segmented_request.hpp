// What the confirmed request path, the response wait and the segmented
// request sender share inside the client library.
#pragma once

#include "bacnet/client/client.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/deadline.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace bacnet {

/// The confirmed request path's log target.
inline constexpr std::string_view requests_log_target = "bacnet_client::requests";

/// The TSM time-out abort reason.
inline constexpr std::uint8_t abort_reason_tsm_timeout = 10;

/// "TSM response channel closed": the transaction ended without an outcome.
Error response_channel_closed();

/// The request's result for a terminal outcome: the service-ACK octets (empty
/// for a Simple-ACK) or the error the outcome stands for; errors pass through.
Result<Bytes> confirmed_result(Result<TsmResponse> outcome);

/// Registers a transaction for `peer` (the `Tsm` locked for this alone); a
/// refusal is an encoding error with its text.
boost::asio::awaitable<Result<TransactionRegistration>> register_transaction(const ClientHandles& handles,
                                                                             const TransactionPeer& peer,
                                                                             std::uint8_t service_choice,
                                                                             bool segmented_request);

/// Waits for the outcome alone, with no timer.
boost::asio::awaitable<Result<TsmResponse>> receive_outcome(const runtime::OneshotReceiver<TsmResponse>& response);

/// The outcome when one has arrived, the closed-channel error when the
/// channel closed empty, nothing while the transaction is still open.
std::optional<Result<TsmResponse>> poll_outcome(const runtime::OneshotReceiver<TsmResponse>& response);

/// `now` + `ms`, saturating at the latest time point the clock represents.
using runtime::deadline_after;

/// What the confirmed request path hands the segmented sender once it has
/// decided that the request must be segmented.
struct SegmentedRequestInputs {
    ConfirmedTarget target;
    /// The routed path's lease, held by the caller for the whole request.
    const RoutedPathLease* lease = nullptr;
    TransactionPeer peer;
    std::optional<std::uint16_t> forwarded_npci_len;
    std::uint8_t service_choice = 0;
    std::uint16_t advertised_max_apdu = 0;
    /// The service data cut into pieces of at most `max_segment_size` octets.
    std::vector<Bytes> segments;
    std::size_t max_segment_size = 0;
    std::size_t service_data_len = 0;
};

/// A registered segmented request while its segments go out.
struct SegmentedTransaction {
    const SegmentedRequestInputs& inputs;
    std::uint8_t invoke_id = 0;
    OwnerToken owner;
    runtime::OneshotReceiver<TsmResponse> response;
    runtime::WatchReceiver<TransactionProgress> progress;
    /// The receiving end of the request's Segment-ACK route.
    runtime::Receiver<SegmentAck> acks;
};

/// How one segment's send ended.
struct SegmentSendOutcome {
    struct Sent {};
    /// The transaction ended while the segment went out.
    struct Response {
        TsmResponse response;
    };
    /// The peer began a segmented response meanwhile.
    struct SegmentedResponseStarted {};

    std::variant<Sent, Response, SegmentedResponseStarted, Error> value;
};

/// How the window transmission of a segmented request ended.
struct SegmentWindowsEnd {
    /// Every segment acknowledged, or a segmented response began
    /// (`response_started`): the final wait follows.
    struct Finish {
        bool response_started = false;
    };
    /// The transaction reached its outcome while the segments went out.
    struct Outcome {
        TsmResponse response;
    };

    /// An error ends the request; the transaction may still be registered.
    std::variant<Finish, Outcome, Error> value;
};

}  // namespace bacnet
