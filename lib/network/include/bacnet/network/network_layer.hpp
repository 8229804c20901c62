// The network layer of a device that is not a router: it wraps outgoing
// APDUs in NPDUs for its one datalink and runs one dispatch task that passes
// received APDUs up, optionally passes network-layer messages up, and
// discards whatever is addressed to another network.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <span>
#include <vector>

namespace bacnet {

/// One APDU for this device.
struct ReceivedApdu {
    /// A slice of the received octets.
    Bytes apdu;
    /// The datalink sender: the router's MAC when the APDU was routed to us.
    SmallOctets source_mac;
    /// SNET and SADR, when the NPDU carries a source.
    std::optional<NpduAddress> source_network;
    std::vector<DataAttribute> data_attributes;
    std::optional<ReplySender> reply;
    bool is_broadcast = false;
    /// Addressed to a group: a datalink broadcast without NPDU destination, a
    /// global broadcast, or a remote broadcast.
    bool group_delivery = false;
};

/// One network-layer message, undecoded beyond the NPDU header.
struct ReceivedNetworkControl {
    Npdu npdu;
    std::vector<DataAttribute> data_attributes;
    SmallOctets source_mac;
    bool is_broadcast = false;
    /// 1 for the first message the layer receives, then counting up.
    std::uint64_t ingress_sequence = 0;
};

/// What one received NPDU holds for this device: an APDU, a network-layer
/// message, or nothing (an NPDU that does not decode, or one routed to
/// another network).
using ReceivedMessage = std::variant<std::monostate, ReceivedApdu, ReceivedNetworkControl>;

using ApduReceiver = runtime::Receiver<ReceivedApdu>;
using NetworkControlReceiver = runtime::Receiver<ReceivedNetworkControl>;

/// The next number after the counter's value; stays at the largest value
/// once reached.
std::uint64_t next_ingress_sequence(std::atomic<std::uint64_t>& counter) noexcept;

/// Whether an APDU in `npdu`, received with that datalink-broadcast flag, was
/// addressed to a group rather than to this device alone.
bool is_group_delivery(const Npdu& npdu, bool is_broadcast) noexcept;

/// The APDU `frame` carries for this device, or nothing (logged) for an
/// NPDU that does not decode, a network-layer message or a message routed
/// to another network: what the dispatch task hands on.
std::optional<ReceivedApdu> local_apdu(ReceivedNpdu frame);

/// The NPDU of a routed send: DNET, DADR, hop count 255, then the APDU.
Result<ByteBuffer> encode_routed_npdu_buf(std::span<const std::uint8_t> apdu, std::uint16_t destination_network,
                                          std::span<const std::uint8_t> destination_address, bool expecting_reply,
                                          std::uint8_t priority);

/// Sends share the layer; `start`, `stop` and `enable_network_control_receiver`
/// need it alone. Every NPDU sent has hop count 255 when it has a
/// destination. `priority` takes its low two bits.
class NetworkLayer {
public:
    static constexpr std::size_t apdu_queue_capacity = 256;
    static constexpr std::size_t network_control_queue_capacity = 256;

    /// Over any datalink's port, which must not be null.
    explicit NetworkLayer(std::unique_ptr<TransportPort> transport);
    /// Aborts the dispatch task without waiting, then aborts the transport.
    ~NetworkLayer();
    NetworkLayer(const NetworkLayer&) = delete;
    NetworkLayer& operator=(const NetworkLayer&) = delete;

    /// The queue of network-layer messages; without it they are discarded.
    /// Only before `start`, and only once.
    Result<NetworkControlReceiver> enable_network_control_receiver();

    /// Starts the transport and the dispatch task; returns the APDU queue.
    boost::asio::awaitable<Result<ApduReceiver>> start();
    /// Starts the transport alone and returns its NPDU queue, for a consumer
    /// that reads each NPDU itself, without the dispatch task between them:
    /// through `accept`, which keeps network-layer messages, or `local_apdu`,
    /// which drops them. Refused once the network-control receiver is
    /// enabled.
    boost::asio::awaitable<Result<NpduReceiver>> start_direct();
    /// For a consumer of `start_direct` that takes network-layer messages
    /// too: the NPDU read as the dispatch task reads it, each network-layer
    /// message numbered in the order received (see `ingress_sequence`).
    ReceivedMessage accept(ReceivedNpdu frame);
    /// The same for an NPDU its consumer has decoded already.
    ReceivedMessage accept(ReceivedNpdu frame, Npdu npdu);
    /// Aborts the dispatch task and waits for it, then stops the transport.
    boost::asio::awaitable<Result<void>> stop();
    /// `stop` with the transport's `stop_silently`: no BACnet/SC
    /// Disconnect-Request.
    boost::asio::awaitable<Result<void>> stop_silently();

    SmallOctets local_mac() const { return transport_->local_mac(); }
    /// The number of the last network-layer message received (0 before the
    /// first): a message numbered above a value read now came after it.
    std::uint64_t ingress_sequence() const noexcept { return ingress_counter_->load(); }
    TransportPort& transport() noexcept { return *transport_; }
    const TransportPort& transport() const noexcept { return *transport_; }

    using Octets = std::span<const std::uint8_t>;
    using Attributes = std::span<const DataAttribute>;

    /// To one datalink address on the local network.
    boost::asio::awaitable<Result<void>> send_apdu(Octets mac, Octets apdu, bool expecting_reply,
                                                   std::uint8_t priority);
    boost::asio::awaitable<Result<void>> send_apdu_with_data_attributes(Octets mac, Octets apdu,
                                                                        bool expecting_reply,
                                                                        std::uint8_t priority,
                                                                        Attributes attributes);
    /// `send_apdu`, or with a router `send_apdu_routed`, done within this
    /// call when the datalink takes the NPDU at once: the result of the send,
    /// or nothing when it must be awaited, sent then by the awaited form.
    std::optional<Result<void>> try_send_apdu(Octets mac, Octets apdu, bool expecting_reply, std::uint8_t priority);
    std::optional<Result<void>> try_send_apdu_routed(std::uint16_t destination_network, Octets destination_address,
                                                     Octets router_mac, Octets apdu, bool expecting_reply,
                                                     std::uint8_t priority);
    /// A local broadcast.
    boost::asio::awaitable<Result<void>> broadcast_apdu(Octets apdu, bool expecting_reply, std::uint8_t priority);
    boost::asio::awaitable<Result<void>> broadcast_apdu_with_data_attributes(Octets apdu, bool expecting_reply,
                                                                             std::uint8_t priority,
                                                                             Attributes attributes);
    /// A global broadcast (DNET 0xFFFF) sent as a local broadcast.
    boost::asio::awaitable<Result<void>> broadcast_global_apdu(Octets apdu, bool expecting_reply,
                                                               std::uint8_t priority);
    /// A remote broadcast on `destination_network`, for the routers to carry;
    /// 0xFFFF is refused (that is `broadcast_global_apdu`).
    boost::asio::awaitable<Result<void>> broadcast_to_network(std::uint16_t destination_network, Octets apdu,
                                                              bool expecting_reply, std::uint8_t priority);
    boost::asio::awaitable<Result<void>> broadcast_to_network_with_data_attributes(std::uint16_t destination_network,
                                                                                   Octets apdu,
                                                                                   bool expecting_reply,
                                                                                   std::uint8_t priority,
                                                                                   Attributes attributes);
    /// To a device on a remote network, through the router at `router_mac`.
    boost::asio::awaitable<Result<void>> send_apdu_routed(std::uint16_t destination_network,
                                                          Octets destination_address, Octets router_mac,
                                                          Octets apdu, bool expecting_reply, std::uint8_t priority);
    boost::asio::awaitable<Result<void>> send_apdu_routed_with_data_attributes(
        std::uint16_t destination_network, Octets destination_address, Octets router_mac, Octets apdu,
        bool expecting_reply, std::uint8_t priority, Attributes attributes);
    /// To a device on a remote network when no router is known: a local
    /// broadcast that the router for that network picks up.
    boost::asio::awaitable<Result<void>> send_apdu_routed_via_local_broadcast(std::uint16_t destination_network,
                                                                              Octets destination_address,
                                                                              Octets apdu, bool expecting_reply,
                                                                              std::uint8_t priority);
    boost::asio::awaitable<Result<void>> send_apdu_routed_via_local_broadcast_with_data_attributes(
        std::uint16_t destination_network, Octets destination_address, Octets apdu, bool expecting_reply,
        std::uint8_t priority, Attributes attributes);

private:
    boost::asio::awaitable<void> end_dispatch();

    std::unique_ptr<TransportPort> transport_;
    std::shared_ptr<std::atomic<std::uint64_t>> ingress_counter_;
    std::optional<runtime::TaskHandle> dispatch_task_;
    std::optional<runtime::Sender<ReceivedNetworkControl>> network_control_sender_;
};

}  // namespace bacnet
