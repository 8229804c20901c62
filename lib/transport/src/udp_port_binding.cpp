// The binding of an IP port's sockets (see ip_port_shared.hpp for the rules)
// and the look into the system's table of UDP sockets that tells whether
// another socket holds the very binding a port took.
#include "ip_port_shared.hpp"

#include "bacnet/log.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace bacnet::ip_port {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

/// SO_REUSEPORT, as a socket option Asio can set.
struct ReusePort {
    int value = 1;
    template <class Protocol>
    int level(const Protocol&) const noexcept {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const noexcept {
        return SO_REUSEPORT;
    }
    template <class Protocol>
    const void* data(const Protocol&) const noexcept {
        return &value;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const noexcept {
        return sizeof value;
    }
};

ip::address any_of(bool v6) { return v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()); }

/// A port no socket holds on any address: the system's choice for a socket
/// on the wildcard that shares nothing, which is closed again.
Result<std::uint16_t> port_free_everywhere(const asio::any_io_executor& executor, bool v6) {
    boost::system::error_code ec;
    ip::udp::socket probe(executor);
    probe.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
    if (!ec && v6) probe.set_option(ip::v6_only(true), ec);
    if (!ec) probe.bind(ip::udp::endpoint(any_of(v6), 0), ec);
    std::uint16_t port = 0;
    if (!ec) port = probe.local_endpoint(ec).port();
    if (ec) return fail(os_error(ec));
    return port;
}

/// The table writes each address as the 32-bit words of its network-order
/// octets, each in the host's order, in hexadecimal.
template <std::size_t N>
bool address_matches(std::string_view hex, const std::array<unsigned char, N>& octets) {
    if (hex.size() != 2 * N) return false;
    for (std::size_t word = 0; word < N / 4; ++word) {
        std::uint32_t written = 0;
        const char* first = hex.data() + 8 * word;
        const auto [end, error] = std::from_chars(first, first + 8, written, 16);
        if (error != std::errc{} || end != first + 8) return false;
        std::uint32_t ours = 0;
        std::memcpy(&ours, octets.data() + 4 * word, sizeof ours);
        if (written != ours) return false;
    }
    return true;
}

/// Whether the table's "address:port" column names `endpoint`.
bool names(std::string_view column, const ip::udp::endpoint& endpoint) {
    const auto colon = column.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned port = 0;
    const std::string_view port_hex = column.substr(colon + 1);
    const auto [end, error] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (error != std::errc{} || end != port_hex.data() + port_hex.size() || port != endpoint.port()) return false;
    const std::string_view address = column.substr(0, colon);
    const ip::address bound = endpoint.address();
    return bound.is_v6() ? address_matches(address, bound.to_v6().to_bytes())
                         : address_matches(address, bound.to_v4().to_bytes());
}

}  // namespace

std::optional<std::size_t> udp_sockets_bound_to(const ip::udp::endpoint& endpoint) {
    std::ifstream table(endpoint.address().is_v6() ? "/proc/self/net/udp6" : "/proc/self/net/udp");
    std::string line;
    if (!table || !std::getline(table, line)) return std::nullopt;  // the heading
    std::size_t count = 0;
    while (std::getline(table, line)) {
        // "  12: 0100007F:BAC0 00000000:0000 07 ...": the slot, then the local binding.
        const std::string_view row(line);
        const auto slot_end = row.find(':');
        if (slot_end == std::string_view::npos) continue;
        const auto first = row.find_first_not_of(' ', slot_end + 1);
        if (first == std::string_view::npos) continue;
        const auto last = row.find(' ', first);
        if (names(row.substr(first, last == std::string_view::npos ? row.npos : last - first), endpoint)) ++count;
    }
    return count;
}

Result<BoundSockets> bind_port(ip::udp::socket& socket, const OpenSocket& open, const ip::address& address,
                               std::uint16_t port, std::span<const ip::address> listen_on, std::string_view target) {
    const bool v6 = address.is_v6();
    const bool wildcard = address.is_unspecified();
    boost::system::error_code ec;
    if (wildcard) {
        socket.set_option(ReusePort{}, ec);
    } else if (port == 0 && !listen_on.empty()) {
        auto free = port_free_everywhere(socket.get_executor(), v6);
        if (!free) return fail(std::move(free.error()));
        port = *free;
    }
    if (!ec) socket.bind(ip::udp::endpoint(address, port), ec);
    ip::udp::endpoint bound;
    if (!ec) bound = socket.local_endpoint(ec);
    if (ec) return fail(os_error(ec));
    // The socket itself is one of them.
    if (const auto holders = udp_sockets_bound_to(bound); holders && *holders > 1) {
        return fail(os_error(std::make_error_code(std::errc::address_in_use)));
    }
    auto receiver = DestinationReceiver::configure(socket, v6);
    if (!receiver) return fail(std::move(receiver.error()));

    BoundSockets out{{}, *receiver};
    if (wildcard) return out;
    for (const ip::address& destination : listen_on) {
        std::shared_ptr<ip::udp::socket> listener = open(ec);
        if (!ec) listener->set_option(ReusePort{}, ec);
        if (!ec) listener->bind(ip::udp::endpoint(destination, bound.port()), ec);
        if (ec == std::errc::address_not_available) {
            BACNET_LOG(debug, target, "Not listening on a destination that is not this host's",
                       ("destination", destination.to_string()), ("error", os_error(ec)));
            ec.clear();
            continue;
        }
        if (ec) return fail(os_error(ec));
        if (auto configured = DestinationReceiver::configure(*listener, v6); !configured) {
            return fail(std::move(configured.error()));
        }
        out.listeners.push_back(std::move(listener));
    }
    return out;
}

}  // namespace bacnet::ip_port
