#include "bacnet/transport/bvll.hpp"

#include <fmt/format.h>

namespace bacnet {

namespace {
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}
}  // namespace

Result<BvllMessage> decode_bvll(std::span<const std::uint8_t> data) {
    if (data.size() < bvll_header_size) return fail(Error::decoding(0, "BVLL frame too short"));
    if (data[0] != bvlc_type_bip) {
        return fail(Error::decoding(0, fmt::format("BVLL expected type 0x81, got 0x{:02X}", data[0])));
    }
    const BvlcFunction function{data[1]};
    const std::size_t length = read_u16(data, 2);
    if (length < bvll_header_size) return fail(Error::decoding(2, "BVLL length less than header size"));
    if (length > data.size()) {
        return fail(Error::decoding(2, fmt::format("BVLL length {} exceeds data length {}", length, data.size())));
    }
    BvllMessage message{.function = function, .payload = {}, .originating_address = {}, .originating_port = {}};
    std::size_t payload_start = bvll_header_size;
    if (function == BvlcFunction::FORWARDED_NPDU) {
        if (length < bvll_forwarded_header_size) {
            return fail(Error::decoding(2, "BVLL Forwarded-NPDU too short for originating address"));
        }
        message.originating_address = Ipv4Octets{data[4], data[5], data[6], data[7]};
        message.originating_port = read_u16(data, 8);
        payload_start = bvll_forwarded_header_size;
    }
    message.payload = Bytes::copy_from(data.subspan(payload_start, length - payload_start));
    return message;
}

Result<void> encode_bvll(ByteBuffer& buffer, BvlcFunction function, std::span<const std::uint8_t> payload) {
    if (payload.size() > bvll_max_payload) {
        return fail(Error::encoding(
            fmt::format("BVLL frame length {} exceeds 16-bit BVLC length field", payload.size() + bvll_header_size)));
    }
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
    buffer.append(address);
    buffer.put_u16(port);
    buffer.append(npdu);
    return {};
}

Result<void> encode_bvll(ByteBuffer& buffer, const BvllMessage& message) {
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
    return BipAddress{Ipv4Octets{mac[0], mac[1], mac[2], mac[3]}, read_u16(mac, 4)};
}

std::array<std::uint8_t, bip_mac_size> encode_bip_mac(const BipAddress& address) noexcept {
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
    if (message.payload.size() != 2) {
        return fail(
            Error::encoding(fmt::format("BVLC-Result payload must be 2 bytes, got {}", message.payload.size())));
    }
    return BvlcResultCode{read_u16(message.payload.span(), 0)};
}

}  // namespace bacnet
