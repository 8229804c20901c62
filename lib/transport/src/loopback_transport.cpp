/*
 * Joins two transports in one process by a pair of channels, so that what one end sends arrives in
 * the inbox of the other, marked with the sender's MAC. The inbox is handed out by start, once;
 * sending does not depend on it.
 */
#include "bacnet/transport/loopback_transport.hpp"

namespace bacnet {

LoopbackTransport::LoopbackTransport(NpduSender peer, SmallOctets local_mac, NpduReceiver inbox)
    : peer_(std::move(peer)), local_mac_(std::move(local_mac)), inbox_(std::move(inbox)) {}

std::pair<LoopbackTransport, LoopbackTransport> LoopbackTransport::pair(SmallOctets mac_a, SmallOctets mac_b,
                                                                        std::size_t capacity) {
    // Crossed over: the end with mac_a reads inbox_a and sends into to_b, which feeds inbox_b.
    auto [to_a, inbox_a] = runtime::make_channel<ReceivedNpdu>(capacity);
    auto [to_b, inbox_b] = runtime::make_channel<ReceivedNpdu>(capacity);
    return {LoopbackTransport(std::move(to_b), std::move(mac_a), std::move(inbox_a)),
            LoopbackTransport(std::move(to_a), std::move(mac_b), std::move(inbox_b))};
}

boost::asio::awaitable<Result<NpduReceiver>> LoopbackTransport::start() {
    if (!inbox_) co_return fail(Error::encoding("loopback transport already started"));
    NpduReceiver inbox = std::move(*inbox_);
    // A moved-from optional still holds a value; without the reset a second start would hand out
    // an emptied receiver instead of failing.
    inbox_.reset();
    co_return inbox;
}

boost::asio::awaitable<Result<void>> LoopbackTransport::stop() { co_return Result<void>{}; }

// The destination MAC is ignored, as there is only one peer.
boost::asio::awaitable<Result<void>> LoopbackTransport::send_unicast(std::span<const std::uint8_t> npdu,
                                                                     std::span<const std::uint8_t>) {
    co_return co_await deliver(npdu, false);
}

boost::asio::awaitable<Result<void>> LoopbackTransport::send_broadcast(std::span<const std::uint8_t> npdu) {
    co_return co_await deliver(npdu, true);
}

boost::asio::awaitable<Result<void>> LoopbackTransport::deliver(std::span<const std::uint8_t> npdu, bool broadcast) {
    // The octets are copied because the frame waits in the channel after the caller's span may be
    // gone.
    ReceivedNpdu frame{Bytes::copy_from(npdu), local_mac_, {}, broadcast, std::nullopt};
    if (!co_await peer_.send(std::move(frame))) co_return fail(Error::encoding("loopback peer channel closed"));
    co_return Result<void>{};
}

}  // namespace bacnet
