// The BACnet client over one datalink: confirmed requests with invoke
// identifiers, time-outs, retries and segmentation both ways, the device
// table filled from I-Am, and change-of-value notifications.
//
//     ClientBuilder builder;
//     builder.transport(std::move(port));   // any datalink's port
//     auto client = co_await builder.build();     // Result<shared_ptr<...>>
//     auto ack = co_await (*client)->confirmed_request(mac, 12, request);
//     co_await (*client)->stop();
//
// A started client runs one receive task that consumes everything the
// datalink delivers and owns the client's transactions and device table. A
// confirmed request made on the context that task runs on, when one thread
// runs it (the I/O thread, or an event loop's driven context), starts its
// transaction and sends itself within the call; from anywhere else it posts
// itself to the task. Either way it then waits for its outcome.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/client_handles.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/network/confirmed_transaction.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace bacnet {

class BACnetClient;
class ClientCore;
struct ClientCommand;
struct RequestTicket;

/// What a visit to the receive task's state may read and change.
struct ClientCoreView {
    DeviceTable& devices;
    std::size_t pending_transactions = 0;
};

/// The device-table purge: every `purge_interval` the receive task removes
/// the devices not heard for more than `max_device_age`. Tests shorten both.
struct ClientTimings {
    std::chrono::steady_clock::duration purge_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration max_device_age = std::chrono::seconds(600);
};

/// The timing of a client's transactions: both time-outs are the configured
/// APDU time-out.
RequesterOptions requester_options(const ClientConfig& config);

class ClientBuilder {
public:
    ClientBuilder() = default;

    /// Any datalink's port, unstarted.
    ClientBuilder& transport(std::unique_ptr<TransportPort> transport);
    ClientBuilder& config(ClientConfig config);
    ClientConfig& config() noexcept { return config_; }
    ClientBuilder& timings(ClientTimings timings);

    /// Validates the configuration and starts the client.
    boost::asio::awaitable<Result<std::shared_ptr<BACnetClient>>> build();

private:
    std::unique_ptr<TransportPort> transport_;
    ClientConfig config_;
    ClientTimings timings_;
};

class BACnetClient : public std::enable_shared_from_this<BACnetClient> {
    struct Passkey {};

public:
    using Octets = std::span<const std::uint8_t>;

    /// Aborts the receive task without waiting; its transactions end with it.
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
    boost::asio::awaitable<Result<Bytes>> confirmed_request(Octets mac, ConfirmedServiceChoice service_choice,
                                                            Octets service_data);
    boost::asio::awaitable<Result<Bytes>> confirmed_request_routed(Octets router_mac, std::uint16_t dnet,
                                                                   Octets dadr, ConfirmedServiceChoice service_choice,
                                                                   Octets service_data);
    boost::asio::awaitable<Result<Bytes>> confirmed_request_inner(const ConfirmedTarget& target,
                                                                  ConfirmedServiceChoice service_choice,
                                                                  Octets service_data);

    boost::asio::awaitable<Result<void>> unconfirmed_request(Octets mac, UnconfirmedServiceChoice service_choice,
                                                             Octets service_data);
    /// A local broadcast: the NPDU carries no destination network.
    boost::asio::awaitable<Result<void>> broadcast_unconfirmed(UnconfirmedServiceChoice service_choice,
                                                               Octets service_data);

    /// Runs `visit` in the receive task, on its device table; after the
    /// task ended, here. The view tells how many transactions are open.
    boost::asio::awaitable<void> visit_core(std::function<void(ClientCoreView&)> visit) const;

    /// Use ClientBuilder.
    BACnetClient(Passkey, ClientConfig config, ClientHandles handles, runtime::Sender<ClientCommand> commands,
                 SmallOctets local_mac);

private:
    friend class ClientBuilder;

    // Starts the ticket's request on the receive task's state within this
    // call when `caller` runs on its context and one thread runs that.
    bool start_here(std::shared_ptr<RequestTicket>& ticket, const runtime::Executor& caller);

    ClientConfig config_;
    ClientHandles handles_;
    runtime::Sender<ClientCommand> commands_;
    SmallOctets local_mac_;
    std::optional<runtime::TaskHandle> receive_task_;
    // The receive task's state, which goes with the task, and the context
    // the task runs on when one thread runs it (else null).
    std::weak_ptr<ClientCore> core_;
    const void* home_ = nullptr;
};

}  // namespace bacnet
