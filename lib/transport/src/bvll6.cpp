/*
 * Encodes and decodes BACnet/IPv6 link frames: type, function, 16-bit length and the sender's
 * three-octet VMAC, followed for some functions by a destination VMAC. decode_bvlc6 takes off
 * these fields and leaves the rest as payload; for a forwarded NPDU that rest still begins with
 * the origin's IPv6 address and port, which decode_forwarded_npdu_payload splits off in a second
 * step. Frames of variable size are appended to the caller's buffer after a size check, while the
 * address resolution frames are plain ten-octet arrays and cannot fail.
 */
#include "bacnet/transport/bvll6.hpp"

#include "bacnet/encoding/octet_cursor.hpp"

#include <algorithm>

namespace bacnet {

namespace {

namespace ip = boost::asio::ip;

Vmac read_vmac(OctetCursor& cursor) noexcept { return cursor.array<3>(); }

// The length octets 00 0A can be constants: 4 octets of type, function and length plus two VMACs
// of 3 make 10.
std::array<std::uint8_t, 10> ten_octet_frame(Bvlc6Function function, const Vmac& first, const Vmac& second) noexcept {
    return {bvlc_type_bip6, function.code(), 0x00, 0x0A, first[0], first[1], first[2], second[0], second[1],
            second[2]};
}

// Unchecked: the caller has made sure the 18 octets are there.
std::pair<ip::address_v6, std::uint16_t> read_bip6_address(OctetCursor& cursor) noexcept {
    // A statement of its own, so that the 16 address octets are taken before the port.
    const ip::address_v6 address(cursor.array<16>());
    return {address, cursor.u16()};
}

}  // namespace

Result<Bvlc6Frame> decode_bvlc6(std::span<const std::uint8_t> data) {
    OctetCursor cursor(data);
    if (!cursor.has(bvlc6_header_size)) {
        return fail(Error::decoding(
            0, fmt::format("BVLC6 frame too short: need {} bytes, have {}", bvlc6_header_size, data.size())));
    }
    const std::size_t type_at = cursor.offset();
    if (const std::uint8_t type = cursor.u8(); type != bvlc_type_bip6) {
        return fail(Error::decoding(type_at, fmt::format("BVLC6 expected type 0x82, got 0x{:02X}", type)));
    }
    // The raw octet is kept in the frame beside the function made from it.
    const std::uint8_t code = cursor.u8();
    const Bvlc6Function function = Bvlc6Function::from_code(code);
    const std::size_t length_at = cursor.offset();
    const std::size_t length = cursor.u16();
    if (length < bvlc6_header_size) return fail(Error::decoding(length_at, "BVLC6 length less than header size"));
    // Stricter than decode_bvll: trailing octets are refused too, so the payload taken from the
    // cursor below ends exactly at the declared length.
    if (length != data.size()) {
        return fail(Error::decoding(
            length_at, fmt::format("BVLC6 length {} does not match datagram length {}", length, data.size())));
    }
    // A function without a fixed length gives an empty optional and skips this test.
    if (const auto fixed = function.fixed_length(); fixed && *fixed != length) {
        return fail(Error::decoding(length_at, fmt::format("BVLC6 function has invalid fixed length {}", length)));
    }
    // Designated initialisers run in the order written, and read_vmac moves the cursor on, so the
    // source VMAC is consumed here before any destination VMAC. The header check covers it: 1 + 1
    // + 2 + 3 = 7 octets.
    Bvlc6Frame frame{.payload = {},
                     .function = function,
                     .function_code = code,
                     .source_vmac = read_vmac(cursor),
                     .destination_vmac = std::nullopt};
    if (function.has_destination_vmac()) {
        // The header check reached only as far as the source VMAC. A 9-octet frame has 2 octets
        // left here and is refused.
        if (!cursor.has(Vmac{}.size())) {
            return fail(Error::decoding(cursor.offset(), "BVLC6 frame too short for destination VMAC"));
        }
        frame.destination_vmac = read_vmac(cursor);
    }
    frame.payload = Bytes::copy_from(cursor.rest());
    return frame;
}

Result<void> encode_bvlc6(ByteBuffer& buffer, Bvlc6Function function, const Vmac& source,
                          std::span<const std::uint8_t> payload) {
    const std::size_t length = payload.size() + bvlc6_header_size;
    // The length above is still a size_t, so the message can show the true value; it is narrowed
    // to 16 bits only after this test.
    if (payload.size() > bvlc6_max_payload) {
        return fail(Error::encoding(fmt::format("BVLC6 frame length {} exceeds 16-bit BVLC length field", length)));
    }
    buffer.reserve(buffer.size() + length);
    buffer.put_u8(bvlc_type_bip6);
    buffer.put_u8(function.code());
    buffer.put_u16(static_cast<std::uint16_t>(length));
    buffer.append(source);
    buffer.append(payload);
    return {};
}

Result<void> encode_bvlc6_original_broadcast(ByteBuffer& buffer, const Vmac& source,
                                             std::span<const std::uint8_t> npdu) {
    return encode_bvlc6(buffer, Bvlc6Function::OriginalBroadcast, source, npdu);
}

Result<void> encode_bvlc6_original_unicast(ByteBuffer& buffer, const Vmac& source, const Vmac& destination,
                                           std::span<const std::uint8_t> npdu) {
    // Three octets more than encode_bvlc6 counts, for the destination VMAC: an NPDU of 5 octets
    // gives 15.
    const std::size_t length = npdu.size() + bvlc6_addressed_header_size;
    if (npdu.size() > bvlc6_max_unicast_npdu) {
        return fail(Error::encoding(
            fmt::format("BVLC6 Original-Unicast-NPDU length {} exceeds 16-bit BVLC length field", length)));
    }
    buffer.reserve(buffer.size() + length);
    buffer.put_u8(bvlc_type_bip6);
    buffer.put_u8(Bvlc6Function(Bvlc6Function::OriginalUnicast).code());
    buffer.put_u16(static_cast<std::uint16_t>(length));
    buffer.append(source);
    buffer.append(destination);
    buffer.append(npdu);
    return {};
}

std::array<std::uint8_t, 10> encode_address_resolution(const Vmac& source, const Vmac& target) noexcept {
    return ten_octet_frame(Bvlc6Function::AddressResolution, source, target);
}

std::array<std::uint8_t, 10> encode_address_resolution_ack(const Vmac& source, const Vmac& destination) noexcept {
    return ten_octet_frame(Bvlc6Function::AddressResolutionAck, source, destination);
}

std::array<std::uint8_t, 10> encode_virtual_address_resolution_ack(const Vmac& source,
                                                                   const Vmac& destination) noexcept {
    return ten_octet_frame(Bvlc6Function::VirtualAddressResolutionAck, source, destination);
}

std::expected<ForwardedNpdu6, std::string> decode_forwarded_npdu_payload(const Bytes& payload) {
    // The original source, then at least the version and control octets.
    if (payload.size() < bip6_mac_size + 2) {
        return std::unexpected(fmt::format(
            "ForwardedNpdu payload too short: need an 18-byte address and BACnet NPDU, have {} bytes",
            payload.size()));
    }
    OctetCursor cursor(payload.span());
    const auto [address, port] = read_bip6_address(cursor);
    // The cursor stands at 18 after the address, so the slice begins with the NPDU's version
    // octet.
    return ForwardedNpdu6{ip::udp::endpoint(address, port), payload.slice_from(cursor.offset())};
}

Bip6Mac encode_bip6_mac(const ip::address_v6& address, std::uint16_t port) noexcept {
    Bip6Mac mac{};
    const auto bytes = address.to_bytes();
    std::copy(bytes.begin(), bytes.end(), mac.begin());
    // Port high octet first, after the 16 address octets, matching what read_bip6_address takes
    // apart.
    mac[16] = static_cast<std::uint8_t>(port >> 8);
    mac[17] = static_cast<std::uint8_t>(port & 0xFF);
    return mac;
}

Result<std::pair<ip::address_v6, std::uint16_t>> decode_bip6_mac(std::span<const std::uint8_t> mac) {
    // The exact size is what permits the unchecked read below.
    if (mac.size() != bip6_mac_size) {
        return fail(Error::decoding(0, fmt::format("BIP6 MAC must be 18 bytes, got {}", mac.size())));
    }
    OctetCursor cursor(mac);
    return read_bip6_address(cursor);
}

}  // namespace bacnet
