// The peer-address form of each datalink, as its registry row names it
// (datalink_registry.hpp). Each reads the text users write for a peer into
// the MAC octets requests are sent to, and is defined beside the port that
// writes its MACs the same way (`TransportPort::mac_text`). Each answers
// nothing for a text that is not in its form; otherwise the MAC, or the
// refusal: an `Encoding` error whose bare message users see. The text alone
// decides; host names are never resolved. Internal to the transport library.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bacnet {

using PeerAddress = std::optional<Result<SmallOctets>>;

/// "a.b.c.d:port", any text with a colon that no other form takes
/// (bip_transport.cpp).
PeerAddress bip_peer_address(std::string_view text);
/// "[address]:port" (bip6_transport.cpp).
PeerAddress bip6_peer_address(std::string_view text);
/// "aa:bb:...", two hexadecimal digits per octet, two octets or more
/// (transport_port.cpp).
PeerAddress hex_peer_address(std::string_view text);
/// "N" or "mstp:N", a station 0 to 254 (mstp_port.cpp).
PeerAddress mstp_peer_address(std::string_view text);

namespace peer_text {

inline std::unexpected<Error> refused(std::string message) { return fail(Error::encoding(std::move(message))); }

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline bool all_digits(std::string_view text) noexcept {
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

/// A UDP port in decimal, with one optional leading plus sign; the reasons
/// are those users see after "invalid port: " (ip_port_shared.cpp).
Result<std::uint16_t> udp_port(std::string_view text);

/// `address` followed by the port, high octet first: the MAC of an IP
/// datalink.
template <class Address>
SmallOctets ip_mac(const Address& address, std::uint16_t port) {
    SmallOctets mac(address.begin(), address.end());
    mac.push_back(static_cast<std::uint8_t>(port >> 8));
    mac.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return mac;
}

}  // namespace peer_text
}  // namespace bacnet
