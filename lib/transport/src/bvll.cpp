/*
 * Turns BACnet/IPv4 link frames into messages and back. A frame is a type octet, a function octet
 * and a 16-bit length that counts the header too; a forwarded frame then carries the originating
 * address and port ahead of its payload. The encoders append to the caller's buffer and check the
 * size first, so a refused call leaves the buffer unchanged. The MAC helpers convert the same six
 * octets of address and port on their own.
 */
#include "bacnet/transport/bvll.hpp"

#include "bacnet/encoding/octet_cursor.hpp"

#include <fmt/format.h>

namespace bacnet {

Result<BvllMessage> decode_bvll(std::span<const std::uint8_t> data) {
    OctetCursor cursor(data);
    if (!cursor.has(bvll_header_size)) return fail(Error::decoding(0, "BVLL frame too short"));
    if (const std::uint8_t type = cursor.u8(); type != bvlc_type_bip) {
        return fail(Error::decoding(0, fmt::format("BVLL expected type 0x81, got 0x{:02X}", type)));
    }
    const BvlcFunction function{cursor.u8()};
    const std::size_t length_at = cursor.offset();
    const std::size_t length = cursor.u16();
    if (length < bvll_header_size) return fail(Error::decoding(length_at, "BVLL length less than header size"));
    // Only a length larger than the datagram is refused: 12 declared in 20 octets passes, 20
    // declared in 12 does not.
    if (length > data.size()) {
        return fail(
            Error::decoding(length_at, fmt::format("BVLL length {} exceeds data length {}", length, data.size())));
    }
    // The length field bounds the frame; octets past it are not part of it.
    OctetCursor frame(data.first(length), cursor.offset());
    BvllMessage message{.function = function, .payload = {}, .originating_address = {}, .originating_port = {}};
    if (function == BvlcFunction::FORWARDED_NPDU) {
        // The origin takes 4 + 2 octets and must lie within the declared length: with length 8 in
        // a 20-octet datagram, only 4 remain after the header and the frame is refused.
        if (!frame.has(bvll_forwarded_header_size - bvll_header_size)) {
            return fail(Error::decoding(length_at, "BVLL Forwarded-NPDU too short for originating address"));
        }
        message.originating_address = frame.array<4>();
        message.originating_port = frame.u16();
    }
    message.payload = Bytes::copy_from(frame.rest());
    return message;
}

Result<void> encode_bvll(ByteBuffer& buffer, BvlcFunction function, std::span<const std::uint8_t> payload) {
    // Has to come before the narrowing cast below, which would silently wrap a larger length.
    if (payload.size() > bvll_max_payload) {
        return fail(Error::encoding(
            fmt::format("BVLL frame length {} exceeds 16-bit BVLC length field", payload.size() + bvll_header_size)));
    }
    // The length field counts the header as well: 10 octets of payload give 14.
    const std::size_t length = payload.size() + bvll_header_size;
    buffer.reserve(buffer.size() + length);
    buffer.put_u8(bvlc_type_bip);
    buffer.put_u8(function.value);
    buffer.put_u16(static_cast<std::uint16_t>(length));
    buffer.append(payload);
    return {};
}

Result<void> encode_bvll_forwarded(ByteBuffer& buffer, const Ipv4Octets& address, std::uint16_t port,
                                   std::span<const std::uint8_t> npdu) {
    if (npdu.size() > bvll_max_forwarded_npdu) {
        return fail(Error::encoding(fmt::format("BVLL Forwarded-NPDU length {} exceeds 16-bit BVLC length field",
                                                npdu.size() + bvll_forwarded_header_size)));
    }
    const std::size_t length = npdu.size() + bvll_forwarded_header_size;
    buffer.reserve(buffer.size() + length);
    buffer.put_u8(bvlc_type_bip);
    buffer.put_u8(BvlcFunction::FORWARDED_NPDU.value);
    buffer.put_u16(static_cast<std::uint16_t>(length));
    // The origin goes between header and NPDU, where decode_bvll looks for it.
    buffer.append(address);
    buffer.put_u16(port);
    buffer.append(npdu);
    return {};
}

Result<void> encode_bvll(ByteBuffer& buffer, const BvllMessage& message) {
    // Both optionals must be set before they are dereferenced. decode_bvll fills them together, so
    // a decoded forwarded message is written back with its origin.
    if (message.function == BvlcFunction::FORWARDED_NPDU && message.originating_address &&
        message.originating_port) {
        return encode_bvll_forwarded(buffer, *message.originating_address, *message.originating_port,
                                     message.payload);
    }
    return encode_bvll(buffer, message.function, message.payload);
}

Result<BipAddress> decode_bip_mac(std::span<const std::uint8_t> mac) {
    if (mac.size() != bip_mac_size) {
        return fail(Error::decoding(0, fmt::format("BIP MAC must be 6 bytes, got {}", mac.size())));
    }
    OctetCursor cursor(mac);
    const Ipv4Octets address = cursor.array<4>();
    return BipAddress{address, cursor.u16()};
}

std::array<std::uint8_t, bip_mac_size> encode_bip_mac(const BipAddress& address) noexcept {
    // The port goes high octet first: 47808 is 0xBAC0 and ends the MAC as BA C0.
    return {address.address[0],
            address.address[1],
            address.address[2],
            address.address[3],
            static_cast<std::uint8_t>(address.port >> 8),
            static_cast<std::uint8_t>(address.port & 0xFF)};
}

Result<BvlcResultCode> decode_bvlc_result_code(const BvllMessage& message) {
    if (message.function != BvlcFunction::BVLC_RESULT) {
        return fail(Error::encoding(
            fmt::format("expected BVLC response {:?}, got {:?}", BvlcFunction::BVLC_RESULT, message.function)));
    }
    // Tested here because the u16 read below has no length check of its own in this function.
    if (message.payload.size() != 2) {
        return fail(
            Error::encoding(fmt::format("BVLC-Result payload must be 2 bytes, got {}", message.payload.size())));
    }
    return BvlcResultCode{OctetCursor(message.payload.span()).u16()};
}

}  // namespace bacnet
