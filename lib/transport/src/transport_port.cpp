/*
 * Supplies the fallback behaviour of a transport port and the text forms of its addresses. The
 * attribute-carrying sends forward to the plain ones, and silent stopping forwards to stop, so a
 * port that overrides none of them still works. Addresses are written and parsed as two-digit
 * hexadecimal octets joined by colons.
 */
#include "bacnet/transport/transport_port.hpp"

#include "peer_addresses.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bacnet {

boost::asio::awaitable<Result<void>> TransportPort::stop_silently() { co_return co_await stop(); }

// Declines without looking at the arguments; nullopt means nothing was sent, as distinct from a
// failed send.
std::optional<Result<void>> TransportPort::try_send_unicast(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>) {
    return std::nullopt;
}

// The attributes are dropped, and the caller is not told.
boost::asio::awaitable<Result<void>> TransportPort::send_unicast_with_data_attributes(
    std::span<const std::uint8_t> npdu, std::span<const std::uint8_t> mac, std::span<const DataAttribute>) {
    co_return co_await send_unicast(npdu, mac);
}

boost::asio::awaitable<Result<void>> TransportPort::send_broadcast_with_data_attributes(
    std::span<const std::uint8_t> npdu, std::span<const DataAttribute>) {
    co_return co_await send_broadcast(npdu);
}

Result<std::string> TransportPort::mac_text(std::span<const std::uint8_t> mac) const {
    return fmt::format("{:02x}", fmt::join(mac, ":"));
}

PeerAddress hex_peer_address(std::string_view text) {
    // A colon is required, so a lone octet such as "0a" is refused.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    const auto hex_value = [](char c) -> std::optional<std::uint8_t> {
        if (peer_text::is_digit(c)) return static_cast<std::uint8_t>(c - '0');
        // Setting bit 0x20 turns an ASCII capital into its small letter.
        const char lower = static_cast<char>(c | 0x20);
        if (lower >= 'a' && lower <= 'f') return static_cast<std::uint8_t>(lower - 'a' + 10);
        return std::nullopt;
    };
    SmallOctets mac;
    for (std::size_t pos = 0;;) {
        const std::size_t end = text.find(':', pos);
        const std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (piece.size() != 2) return std::nullopt;
        const auto high = hex_value(piece[0]);
        const auto low = hex_value(piece[1]);
        if (!high || !low) return std::nullopt;
        // For "0A:ff" the first piece gives 0 << 4 | 10 = 0x0a and the second 0xff. A trailing
        // colon leaves an empty piece, which the length check refuses.
        mac.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
        if (end == std::string_view::npos) return mac;
        pos = end + 1;
    }
}

std::string DatalinkRefusal::text() const {
    if (const auto* encoding = error.as<Error::Encoding>()) return encoding->message;
    return error.message();
}

}  // namespace bacnet
