// What the BACnet/IPv4 and BACnet/IPv6 ports do alike: the receive buffer
// of their sockets, the UDP send, the head of their receive loops, the
// periodic foreign-device re-registration and the small texts their logs
// use. Internal to the transport library.
#pragma once

#include "bacnet/runtime/task.hpp"
#include "destination_receiver.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet::ip_port {

inline Error os_error(const boost::system::error_code& ec) { return Error::transport(ec); }

inline bool is_cancellation(const Error& error) {
    const auto* transport = error.as<Error::Transport>();
    return transport != nullptr && transport->code == std::errc::operation_canceled;
}

std::string destination_text(const std::optional<boost::asio::ip::address>& destination);

/// A socket for a port whose tasks run on `home`. On a driven context it
/// lives on that context's descriptor home, which no thread runs: its waits
/// go through `watch_socket`, and its own asynchronous operations are never
/// used. It is unwatched when it goes.
std::shared_ptr<boost::asio::ip::udp::socket> make_socket(const runtime::Executor& home);

/// Starts the watch of an open socket made by `make_socket` on a driven
/// context; nothing for any other.
boost::system::error_code watch_socket(boost::asio::ip::udp::socket& socket);

/// The receive buffer the ports ask for on each socket they read: room for
/// a burst of datagrams while the receive task is busy. On loopback the
/// system's default (208 KiB) holds 90 to 250 datagrams (1400 down to 100
/// octets), this 3600 to 10000. The system caps it (net.core.rmem_max).
inline constexpr int receive_buffer_request = 4 * 1024 * 1024;

/// Asks for `receive_buffer_request` octets of receive buffer on `socket`
/// and logs at DEBUG what the system granted; a refusal leaves the default.
void enlarge_receive_buffer(boost::asio::ip::udp::socket& socket, std::string_view target);

/// A port's sockets once bound: its own, and with one address (not the
/// wildcard) a second one on every address at the same port, null on the
/// wildcard; each tells a datagram's destination through `receiver`.
struct BoundSockets {
    std::shared_ptr<boost::asio::ip::udp::socket> every_address;
    DestinationReceiver receiver;
};

/// Binds `socket` to `address` and `port`. With one address the second
/// socket, made by `open(error_code&)`, is bound on every address first, so
/// that a port the system chooses (port 0) is one that no other socket holds
/// on any address, and `socket` then takes that port. A bind to an address
/// of another host fails with the system's error.
template <class Open>
Result<BoundSockets> bind_port(boost::asio::ip::udp::socket& socket, Open open, const boost::asio::ip::address& address,
                               std::uint16_t port) {
    namespace ip = boost::asio::ip;
    const bool v6 = address.is_v6();
    const ip::address any = v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    boost::system::error_code ec;
    std::shared_ptr<ip::udp::socket> every_address;
    if (!address.is_unspecified()) {
        every_address = open(ec);
        if (!ec) every_address->bind(ip::udp::endpoint(any, port), ec);
        if (!ec) port = every_address->local_endpoint(ec).port();
        if (ec) return fail(os_error(ec));
        if (auto configured = DestinationReceiver::configure(*every_address, v6); !configured) {
            return fail(std::move(configured.error()));
        }
    }
    socket.bind(ip::udp::endpoint(address.is_unspecified() ? any : address, port), ec);
    if (ec) return fail(os_error(ec));
    auto receiver = DestinationReceiver::configure(socket, v6);
    if (!receiver) return fail(std::move(receiver.error()));
    return BoundSockets{std::move(every_address), std::move(*receiver)};
}

/// One datagram to `to`; the error of the send, if any.
boost::asio::awaitable<boost::system::error_code> send_to(boost::asio::ip::udp::socket& socket,
                                                          std::span<const std::uint8_t> datagram,
                                                          const boost::asio::ip::udp::endpoint& to);

/// A receive loop takes the datagrams already queued at its socket one
/// after the other without a wait, and lets the other tasks of its strand
/// run after this many of them.
inline constexpr std::size_t receive_burst_limit = 32;

/// The next datagram of a receive loop: at once when one is queued,
/// otherwise after a wait for one. `taken_without_wait` counts the datagrams
/// since the loop last waited or yielded. A datagram refused for its
/// metadata is logged at DEBUG and skipped; none means the loop ends:
/// quietly when the receive was cancelled, otherwise after a WARN
/// `error_message`.
boost::asio::awaitable<std::optional<ReceivedDatagram>> next_datagram(const DestinationReceiver& receiver,
                                                                      boost::asio::ip::udp::socket& socket,
                                                                      std::span<std::uint8_t> buffer,
                                                                      std::size_t& taken_without_wait,
                                                                      std::string_view target,
                                                                      std::string_view error_message);

/// Aborts the tasks held in `slots`, in that order, empties the slots and
/// hands the tasks back for a stop to wait on.
std::vector<runtime::TaskHandle> abort_tasks(std::initializer_list<std::optional<runtime::TaskHandle>*> slots);
/// Waits for each task to end, in order.
boost::asio::awaitable<void> join_all(std::vector<runtime::TaskHandle> tasks);

/// Half the time-to-live, but at least 30 s.
inline std::chrono::seconds foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept {
    return std::chrono::seconds(std::max<unsigned>(time_to_live_seconds / 2u, 30u));
}

/// Awaits `register_again()` every `period`, on a fixed beat from now, until
/// aborted. The first registration is the start's own.
template <class Register>
boost::asio::awaitable<void> reregister_every(std::chrono::seconds period, Register register_again) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await register_again();
    }
}

}  // namespace bacnet::ip_port
