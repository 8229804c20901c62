// The datalink chosen at run time. It forwards every operation to the active
// port and adds the MAC checks and broadcast rules of each kind.
//
//   choice      MAC                              queue
//   bip         6 octets: IPv4 address, UDP port 256
//   mstp        1 octet: station                 64
//   bip6        18 octets: IPv6 address, port    256
//   sc          6 octets: VMAC                   64
//   loopback    as configured                    as created
#pragma once

#include "bacnet/transport/bip_transport.hpp"
#include "bacnet/transport/datalink_ports.hpp"
#include "bacnet/transport/loopback_transport.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <memory>
#include <optional>
#include <variant>

namespace bacnet {

enum class Datalink : std::uint8_t { bip, mstp, bip6, sc, loopback };

class AnyTransport final : public TransportPort {
public:
    explicit AnyTransport(BipTransport port);
    explicit AnyTransport(std::unique_ptr<MstpPort> port);
    explicit AnyTransport(std::unique_ptr<Bip6Port> port);
    explicit AnyTransport(std::unique_ptr<ScNodePort> port);
    explicit AnyTransport(LoopbackTransport port);

    Datalink datalink() const noexcept { return static_cast<Datalink>(port_.index()); }

    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    /// `stop` without a word on the way out: a BACnet/SC node closes its hub
    /// connection without a Disconnect-Request. The other datalinks send
    /// nothing at stop and stop as with `stop`.
    boost::asio::awaitable<Result<void>> stop_silently();
    /// The data-attribute forms with no attributes.
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    /// Only BACnet/SC carries the attributes; the other choices drop them.
    boost::asio::awaitable<Result<void>> send_unicast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const std::uint8_t> mac,
        std::span<const DataAttribute> attributes) override;
    boost::asio::awaitable<Result<void>> send_broadcast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const DataAttribute> attributes) override;
    /// A unicast of the NPDU `head` followed by `tail` sent within this call,
    /// with its result; nothing when the datalink must be awaited (any but
    /// BACnet/IPv4, or a full send buffer), and `send_unicast` then sends it.
    std::optional<Result<void>> try_send_unicast(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                                 std::span<const std::uint8_t> mac);
    SmallOctets local_mac() const override;
    /// The largest APDU this datalink carries: 1476 on BACnet/IPv4, IPv6 and
    /// loopback, 480 on MS/TP, on BACnet/SC the node's current limit.
    std::uint16_t max_apdu_length() const;
    /// A MAC of the wrong length for the datalink is never a broadcast address.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override;
    void abort() override;

private:
    // In the order of `Datalink`.
    std::variant<BipTransport, std::unique_ptr<MstpPort>, std::unique_ptr<Bip6Port>, std::unique_ptr<ScNodePort>,
                 LoopbackTransport>
        port_;
};

}  // namespace bacnet
