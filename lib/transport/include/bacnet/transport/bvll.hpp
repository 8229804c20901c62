// The BACnet Virtual Link Layer of BACnet/IPv4: the four-octet header in
// front of every datagram, the Forwarded-NPDU frame with its originating
// address, the 6-octet B/IP address that is this datalink's MAC, and the
// payload of a BVLC-Result. Free functions without state.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

inline constexpr std::uint8_t bvlc_type_bip = 0x81;
inline constexpr std::size_t bvll_header_size = 4;
/// Header plus the originating B/IP address.
inline constexpr std::size_t bvll_forwarded_header_size = 10;
inline constexpr std::size_t bip_mac_size = 6;
inline constexpr std::size_t bvll_max_payload = 0xFFFF - bvll_header_size;
inline constexpr std::size_t bvll_max_forwarded_npdu = 0xFFFF - bvll_forwarded_header_size;

/// An IPv4 address in network order.
using Ipv4Octets = std::array<std::uint8_t, 4>;

/// An IPv4 address and UDP port: what a B/IP MAC holds.
struct BipAddress {
    Ipv4Octets address{};
    std::uint16_t port = 0;

    friend bool operator==(const BipAddress&, const BipAddress&) noexcept = default;
};

struct BvllMessage {
    /// Any function octet; what it means is the port's business.
    BvlcFunction function{};
    /// The octets after the header (after the originating address for a
    /// Forwarded-NPDU) up to the BVLC length, copied out of the datagram.
    Bytes payload;
    /// Both present for a Forwarded-NPDU, both absent otherwise.
    std::optional<Ipv4Octets> originating_address;
    std::optional<std::uint16_t> originating_port;

    friend bool operator==(const BvllMessage&, const BvllMessage&) noexcept = default;
};

/// One received datagram. Octets after the BVLC length are ignored.
[[nodiscard]] Result<BvllMessage> decode_bvll(std::span<const std::uint8_t> data);

/// Appends one frame; refuses a payload over 65531 octets and then writes nothing.
[[nodiscard]] Result<void> encode_bvll(ByteBuffer& buffer, BvlcFunction function, std::span<const std::uint8_t> payload);

/// Appends one Forwarded-NPDU frame; refuses an NPDU over 65525 octets and
/// then writes nothing.
[[nodiscard]] Result<void> encode_bvll_forwarded(ByteBuffer& buffer, const Ipv4Octets& address, std::uint16_t port,
                                   std::span<const std::uint8_t> npdu);

/// Appends a decoded message again: a Forwarded-NPDU with its originating
/// address, any other function with its payload.
[[nodiscard]] Result<void> encode_bvll(ByteBuffer& buffer, const BvllMessage& message);

/// The address and port of a 6-octet B/IP MAC.
[[nodiscard]] Result<BipAddress> decode_bip_mac(std::span<const std::uint8_t> mac);

/// The 6-octet B/IP MAC: the address in network order, then the port big-endian.
std::array<std::uint8_t, bip_mac_size> encode_bip_mac(const BipAddress& address) noexcept;

/// The result code of a decoded BVLC-Result.
[[nodiscard]] Result<BvlcResultCode> decode_bvlc_result_code(const BvllMessage& message);

}  // namespace bacnet
