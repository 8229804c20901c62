// What AnyTransport needs of the MS/TP port, the BACnet/IPv6 port and the
// BACnet/SC node: exactly the operations it calls, each with the behaviour it
// relies on. The ports implement these; AnyTransport adds the MAC checks and
// broadcast rules of its choices around them.
#pragma once

#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace bacnet {

/// The MS/TP master-node port over a serial line. MAC: one octet, the
/// station address; broadcast station 255.
class MstpPort {
public:
    virtual ~MstpPort() = default;

    /// Builds the master node, spawns the port task and returns the 64-entry
    /// queue. Once the serial port has been taken (a start, or a start after
    /// stop) fails with the `Encoding` error "MS/TP transport already started".
    virtual boost::asio::awaitable<Result<NpduReceiver>> start() = 0;
    /// Aborts the port task and waits for it, then empties the node's
    /// transmit queue and resets its transmit state.
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    /// Without master-node state fails with the `Transport` error (not
    /// connected) "MS/TP transport not started"; otherwise locks the node and
    /// queues `npdu` for `station` (255 for a broadcast), returning the node's
    /// refusals unchanged.
    virtual boost::asio::awaitable<Result<void>> queue_npdu(std::uint8_t station, Bytes npdu) = 0;
    /// This station's address.
    virtual std::uint8_t this_station() const = 0;
    /// Aborts the port task without waiting, closes the serial port if still
    /// held and drops the master node.
    virtual void abort_receive_task_and_release_state() = 0;
};

/// The BACnet/IPv6 port. MAC: 18 octets, IPv6 address then UDP port.
class Bip6Port {
public:
    virtual ~Bip6Port() = default;

    /// Fails with the `Transport` error (already exists) "BIP6 transport
    /// already started" while the receive task is held; may start again
    /// after `stop`.
    virtual boost::asio::awaitable<Result<NpduReceiver>> start() = 0;
    /// Aborts and waits for its tasks, then drops the socket. Never fails.
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    /// Not started: the `Transport` error (not connected) "Transport not
    /// started"; then an 18-octet check, the `Decoding` error at offset 0
    /// "BIP6 MAC must be 18 bytes, got {}"; then resolves and sends.
    virtual boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                              std::span<const std::uint8_t> mac) = 0;
    /// Not started: "Transport not started"; then the multicast broadcast.
    virtual boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) = 0;
    virtual SmallOctets local_mac() const = 0;
    virtual bool is_broadcast_mac(std::span<const std::uint8_t> mac) const = 0;
    /// The port decides what an immediate stop does; it must not wait.
    virtual void abort() = 0;
};

/// The BACnet/SC node, connected to a hub. MAC: its 6-octet VMAC.
class ScNodePort {
public:
    virtual ~ScNodePort() = default;

    /// Validates its settings, shakes hands with the hub and returns the
    /// 64-entry queue; the VMAC is final once this has returned. Once the
    /// primary WebSocket is gone fails with the `Encoding` error "BACnet/SC
    /// transport already started".
    virtual boost::asio::awaitable<Result<NpduReceiver>> start() = 0;
    /// Sends a Disconnect-Request (2 s limit, outcome ignored) when connected,
    /// tears down and waits for its tasks. Returns success.
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    /// One Encapsulated-NPDU to `vmac` carrying `attributes` as data options.
    /// First check: a VMAC that is not 6 octets fails with the `Encoding`
    /// error "BACnet/SC VMAC must be 6 bytes, got {}".
    virtual boost::asio::awaitable<Result<void>> send_unicast_inner(std::span<const std::uint8_t> npdu,
                                                                    std::span<const std::uint8_t> vmac,
                                                                    std::span<const DataAttribute> attributes) = 0;
    virtual SmallOctets local_mac() const = 0;
    /// The largest APDU the node can carry now: 1476 until the handshake and
    /// after teardown, otherwise what the hub's announced lengths leave.
    virtual std::uint16_t effective_max_apdu_length() const { return 1476; }
    /// Requests abort of the background and primary-restore tasks without
    /// waiting, drops the sockets and the connection, and returns the two
    /// task handles (either may be absent).
    virtual std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
    abort_background_task_and_drop_sockets() = 0;
};

}  // namespace bacnet
