// UDP reception that also reports the address each datagram was sent to, so
// an IP port bound to every address can still tell a unicast to this host
// from a broadcast or a datagram meant for another address.
#pragma once

#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace bacnet {

/// The error kind of every datagram refused for its metadata (truncated,
/// odd source, missing or malformed destination). Receive loops drop such a
/// datagram and carry on; any other error ends them.
inline constexpr std::errc invalid_data = std::errc::bad_message;

inline bool is_invalid_data(const Error& error) noexcept {
    const auto* transport = error.as<Error::Transport>();
    return transport != nullptr && transport->code == std::make_error_code(invalid_data);
}

/// The error of a non-blocking receive that found nothing queued.
inline bool is_would_block(const Error& error) noexcept {
    const auto* transport = error.as<Error::Transport>();
    return transport != nullptr && (transport->code == std::errc::operation_would_block ||
                                    transport->code == std::errc::resource_unavailable_try_again);
}

/// Waits until `socket` may be readable: through its reactor, or, for a
/// socket made on a driven context's descriptor home (see ip_port::make_socket),
/// through that context's watch of it. `operation_aborted` when cancelled.
boost::asio::awaitable<boost::system::error_code> wait_readable(boost::asio::ip::udp::socket& socket);

struct ReceivedDatagram {
    /// IPv4, or IPv6 with flow information and scope.
    boost::asio::ip::udp::endpoint source;
    std::size_t length = 0;
    std::optional<boost::asio::ip::address> destination;
};

class DestinationReceiver {
public:
    /// Switches on IP_PKTINFO (IPv4) or IPV6_RECVPKTINFO (IPv6) on `socket`.
    static Result<DestinationReceiver> configure(boost::asio::ip::udp::socket& socket, bool ipv6);

    /// One non-blocking receive into `buffer`. Operating-system errors (would
    /// block included) come back unchanged; metadata faults as `invalid_data`.
    Result<ReceivedDatagram> try_recv_from(boost::asio::ip::udp::socket& socket,
                                           std::span<std::uint8_t> buffer) const;

    /// Waits until a datagram has been received. A cancelled wait returns
    /// `operation_aborted`.
    boost::asio::awaitable<Result<ReceivedDatagram>> recv_from(boost::asio::ip::udp::socket& socket,
                                                               std::span<std::uint8_t> buffer) const;
    /// The same over two sockets configured alike: the next datagram of
    /// whichever has one first (`first` when both have).
    boost::asio::awaitable<Result<ReceivedDatagram>> recv_from_either(boost::asio::ip::udp::socket& first,
                                                                      boost::asio::ip::udp::socket& second,
                                                                      std::span<std::uint8_t> buffer) const;

    bool ipv6() const noexcept { return ipv6_; }

private:
    explicit DestinationReceiver(bool ipv6) noexcept : ipv6_(ipv6) {}
    bool ipv6_;
};

}  // namespace bacnet
