// An in-process datalink wired to one peer: what one port sends arrives in
// the other's queue, with the sender's own MAC as source.
#pragma once

#include "bacnet/transport/transport_port.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace bacnet {

class LoopbackTransport final : public TransportPort {
public:
    /// `peer` feeds the peer's queue; `inbox` is this port's own queue, handed
    /// out by `start`.
    LoopbackTransport(NpduSender peer, SmallOctets local_mac, NpduReceiver inbox);

    /// Two ports wired to each other, each inbox holding up to `capacity` NPDUs.
    static std::pair<LoopbackTransport, LoopbackTransport> pair(SmallOctets mac_a, SmallOctets mac_b,
                                                                std::size_t capacity);

    /// Takes the inbox; "loopback transport already started" once it is gone.
    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    /// Nothing to stop: the inbox already belongs to the consumer.
    boost::asio::awaitable<Result<void>> stop() override;
    /// Every send reaches the one peer, waiting for room in its queue; the
    /// MAC is not looked at. "loopback peer channel closed" once the peer's
    /// queue has no receiver.
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    SmallOctets local_mac() const override { return local_mac_; }
    bool is_broadcast_mac(std::span<const std::uint8_t>) const override { return false; }
    std::uint16_t max_apdu_length() const override { return 1476; }
    void abort() override {}

private:
    boost::asio::awaitable<Result<void>> deliver(std::span<const std::uint8_t> npdu, bool broadcast);

    NpduSender peer_;
    SmallOctets local_mac_;
    std::optional<NpduReceiver> inbox_;
};

}  // namespace bacnet
