// The BACnet client over one datalink: confirmed requests with invoke
// identifiers, time-outs, retries and segmentation both ways, the device
// table filled from I-Am, and change-of-value notifications.
//
//     ClientBuilder builder;
//     builder.transport(AnyTransport(std::move(bip)));
//     auto client = co_await builder.build();     // Result<shared_ptr<...>>
//     auto ack = co_await (*client)->confirmed_request(mac, 12, request);
//     co_await (*client)->stop();
//
// A started client runs one receive task that consumes everything the
// network layer delivers; confirmed requests run in their callers' tasks.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/client_handles.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/client/tsm.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/watch.hpp"
#include "bacnet/transport/any_transport.hpp"
#include "bacnet/types/bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace bacnet {

class BACnetClient;
struct SegmentedRequestInputs;
struct SegmentedTransaction;
struct SegmentSendOutcome;
struct SegmentWindowsEnd;

/// The device-table purge: every `purge_interval` the receive task removes
/// the devices not heard for more than `max_device_age`. Tests shorten both.
struct ClientTimings {
    std::chrono::steady_clock::duration purge_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration max_device_age = std::chrono::seconds(600);
};

/// The transaction table of a client: both time-outs are the configured APDU
/// time-out.
Tsm new_coordinated_tsm(const ClientConfig& config, std::shared_ptr<OutboundTransactionCoordinator> coordinator);

class ClientBuilder {
public:
    ClientBuilder() = default;

    ClientBuilder& transport(AnyTransport transport);
    ClientBuilder& config(ClientConfig config);
    ClientConfig& config() noexcept { return config_; }
    ClientBuilder& timings(ClientTimings timings);

    /// Validates the configuration and starts the client.
    boost::asio::awaitable<Result<std::shared_ptr<BACnetClient>>> build();

private:
    std::optional<AnyTransport> transport_;
    ClientConfig config_;
    ClientTimings timings_;
};

/// What one response wait needs of its request.
struct ConfirmedWait {
    ConfirmedTarget target;
    TsmPeerKey peer_key;
    OwnerToken owner;
    runtime::OneshotReceiver<TsmResponse> response;
    runtime::WatchReceiver<TransactionProgress> progress;
    std::uint8_t invoke_id = 0;
    /// The encoded request, for retransmission; absent for a segmented one.
    std::optional<Bytes> retry_apdu;
};

class BACnetClient : public std::enable_shared_from_this<BACnetClient> {
    struct Passkey {};

public:
    using Octets = std::span<const std::uint8_t>;

    /// Aborts the receive task without waiting and cancels the open
    /// transactions when the transaction table is free at once.
    ~BACnetClient();
    BACnetClient(const BACnetClient&) = delete;
    BACnetClient& operator=(const BACnetClient&) = delete;

    /// The configuration, with the maximum APDU length capped to the datalink.
    const ClientConfig& config() const noexcept { return config_; }
    const SmallOctets& local_mac() const noexcept { return local_mac_; }
    const ClientHandles& handles() const noexcept { return handles_; }
    NetworkLayer& network() const noexcept { return *handles_.network; }

    /// Stops the receive task, cancels every open transaction and stops the
    /// network layer. Fails with "cannot stop BACnetClient while network
    /// references remain" when something else still holds the network layer.
    boost::asio::awaitable<Result<void>> stop();

    /// The Max-APDU-Length-Accepted a request to `target` advertises.
    Result<std::uint16_t> advertised_max_apdu_length_for_target(const ConfirmedTarget& target) const;

    // Confirmed requests. Each returns the service-ACK octets of a
    // Complex-ACK, or empty octets for a Simple-ACK.
    boost::asio::awaitable<Result<Bytes>> confirmed_request(Octets mac, std::uint8_t service_choice,
                                                            Octets service_data);
    boost::asio::awaitable<Result<Bytes>> confirmed_request_routed(Octets router_mac, std::uint16_t dnet,
                                                                   Octets dadr, std::uint8_t service_choice,
                                                                   Octets service_data);
    boost::asio::awaitable<Result<Bytes>> confirmed_request_inner(const ConfirmedTarget& target,
                                                                  std::uint8_t service_choice, Octets service_data);
    /// One transmission of an encoded Confirmed-Request APDU to `target`.
    boost::asio::awaitable<Result<void>> send_confirmed_target_apdu(const ConfirmedTarget& target, Octets apdu);

    boost::asio::awaitable<Result<void>> unconfirmed_request(Octets mac, std::uint8_t service_choice,
                                                             Octets service_data);
    /// A local broadcast: the NPDU carries no destination network.
    boost::asio::awaitable<Result<void>> broadcast_unconfirmed(std::uint8_t service_choice, Octets service_data);

    /// Waits for the outcome of a sent request, retransmitting on time-out.
    boost::asio::awaitable<Result<TsmResponse>> wait_for_confirmed_response(ConfirmedWait wait);

    /// Asks the receive task to tidy up after a transaction; discarded once
    /// the task has ended.
    void enqueue_transaction_cleanup(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner,
                                     bool cancel_in_tsm,
                                     std::optional<runtime::Sender<SegmentAck>> segment_ack_route = std::nullopt);

    /// Use ClientBuilder.
    BACnetClient(Passkey, ClientConfig config, ClientHandles handles, CleanupSender cleanup_tx, SmallOctets local_mac);

private:
    friend class ClientBuilder;
    friend class TransactionGuard;

    // A request too long for one APDU, from the decision to segment to its
    // result.
    boost::asio::awaitable<Result<Bytes>> segmented_confirmed_request(SegmentedRequestInputs inputs);
    // The windows of segments up to the last Segment-ACK (or an early end).
    boost::asio::awaitable<SegmentWindowsEnd> send_segment_windows(SegmentedTransaction& transaction);
    // One segment, watching the transaction while it goes out.
    boost::asio::awaitable<SegmentSendOutcome> send_outgoing_segment(SegmentedTransaction& transaction,
                                                                     std::size_t index);

    ClientConfig config_;
    ClientHandles handles_;
    CleanupSender cleanup_tx_;
    SmallOctets local_mac_;
    std::optional<runtime::TaskHandle> receive_task_;
};

/// Held by a registered request until it ends: dropped while armed, it asks
/// the receive task to cancel the transaction, or cancels it directly when
/// the task is gone and the transaction table is free at once.
class TransactionGuard {
public:
    TransactionGuard(std::shared_ptr<runtime::AsyncLocked<Tsm>> tsm, CleanupSender cleanup_tx,
                     TransactionCleanup cleanup);
    TransactionGuard(TransactionGuard&&) noexcept = default;
    TransactionGuard& operator=(TransactionGuard&&) noexcept = delete;
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard();

    /// Disarms the guard; its drop then does nothing.
    void mark_completed() noexcept { cleanup_.reset(); }
    bool armed() const noexcept { return cleanup_.has_value(); }

private:
    std::shared_ptr<runtime::AsyncLocked<Tsm>> tsm_;
    CleanupSender cleanup_tx_;
    std::optional<TransactionCleanup> cleanup_;
};

}  // namespace bacnet
