// Peer addresses as users write them, in the form of any datalink's MAC,
// turned into the MAC octets that requests are sent to. The text alone
// decides the form; host names are never resolved.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <string_view>

namespace bacnet {

/// The MAC octets of a peer address, tried in this order:
///   "mstp:N"         MS/TP station N (1 octet)
///   "N"              MS/TP station N (1 octet)
///   "[ipv6]:port"    BACnet/IPv6 (16 address octets, then the port, 18 in all)
///   "aa:bb:..."      raw MAC, two hexadecimal digits per octet (2 or more)
///   "a.b.c.d:port"   BACnet/IPv4 (4 address octets, then the port, 6 in all)
/// The first form whose shape matches decides; its failure is final. Every
/// failure is an `Encoding` error whose bare message is what the user sees
/// (`mac_text_error_message`).
Result<SmallOctets> parse_mac_text(std::string_view text);

/// An MS/TP station text without prefix: a decimal number 0 to 254.
Result<std::uint8_t> parse_mstp_peer_address(std::string_view text);

/// The message of an error from the parsers above, without the kind's prefix.
std::string_view mac_text_error_message(const Error& error) noexcept;

}  // namespace bacnet
