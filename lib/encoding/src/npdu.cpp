/*
 * Decodes and encodes the BACnet network-layer header that precedes an APDU or a network message.
 * A control octet says which optional parts follow, and their order is fixed: destination, source,
 * hop count, message type with vendor ID, then payload. The decoder carries one position through
 * these parts and checks the remaining length before each read; the encoder derives the control
 * bits from which fields are set and writes in the same order. Both refuse network numbers and
 * address lengths that are invalid for their role. A small separate decoder reads the reject
 * message's payload.
 */
#include "bacnet/encoding/npdu.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>

namespace bacnet {

namespace {

constexpr std::uint8_t protocol_version = 0x01;

constexpr std::uint8_t control_network_message = 0x80;
constexpr std::uint8_t control_reserved = 0x50;  // bits 6 and 4
constexpr std::uint8_t control_destination = 0x20;
constexpr std::uint8_t control_source = 0x08;
constexpr std::uint8_t control_expecting_reply = 0x04;
constexpr std::uint8_t control_priority = 0x03;

// The MAC length travels in a single octet.
constexpr std::size_t max_mac_length = 255;

// Big-endian. The caller must have checked that at + 1 lies inside the data.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) noexcept {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// Copies the octets into storage of their own, so the address does not depend on the input buffer.
SmallOctets mac_at(std::span<const std::uint8_t> data, std::size_t at, std::size_t length) {
    const auto octets = data.subspan(at, length);
    return SmallOctets(octets.begin(), octets.end());
}

}  // namespace

Result<Npdu> decode_npdu(const Bytes& octets) {
    const std::span<const std::uint8_t> data = octets.span();
    const std::size_t size = data.size();
    if (size < 2) return fail(Error::buffer_too_short(2, size));
    if (data[0] != protocol_version) {
        return fail(Error::decoding(0, fmt::format("unsupported BACnet protocol version: {}", data[0])));
    }

    const std::uint8_t control = data[1];
    // Reserved bits are logged and otherwise ignored, so such a message still decodes.
    if ((control & control_reserved) != 0) {
        BACNET_LOG(warn, "bacnet_encoding::npdu", "NPDU control byte has reserved bits set (bits 4 or 6)",
                   ("control_byte", control));
    }

    Npdu npdu;
    npdu.network_message = (control & control_network_message) != 0;
    npdu.expecting_reply = (control & control_expecting_reply) != 0;
    npdu.priority = control & control_priority;
    std::size_t p = 2;

    if ((control & control_destination) != 0) {
        // Version, control, a two-octet network number and the length octet make five, which must
        // exist before DLEN can be read.
        if (size < 5) return fail(Error::decoding(2, "NPDU too short for destination fields"));
        const std::uint16_t dnet = read_u16(data, 2);
        const std::size_t dlen = data[4];
        if (size < 5 + dlen) {
            return fail(Error::decoding(5, fmt::format("NPDU destination address truncated: DLEN={}", dlen)));
        }
        if (dnet == 0) return fail(Error::decoding(2, "NPDU destination network 0 is invalid"));
        // Unlike for a source, length 0 and network 0xFFFF are accepted: they address a broadcast
        // on the remote network and on all networks.
        npdu.destination = NpduAddress{dnet, mac_at(data, 5, dlen)};
        p = 5 + dlen;
    }

    if ((control & control_source) != 0) {
        // p is at most size at this point, with or without a destination, so the subtraction
        // cannot wrap. The same holds for the later ones.
        if (size - p < 3) return fail(Error::decoding(p, "NPDU too short for source fields"));
        const std::uint16_t snet = read_u16(data, p);
        const std::size_t slen = data[p + 2];
        if (slen == 0) return fail(Error::decoding(p + 2, "NPDU source SLEN=0 is invalid"));
        if (size - (p + 3) < slen) {
            return fail(Error::decoding(p + 3, fmt::format("NPDU source address truncated: SLEN={}", slen)));
        }
        // 0xFFFF is the global broadcast number and cannot name where a message came from.
        if (snet == 0xFFFF) return fail(Error::decoding(p, "NPDU source network 0xFFFF is invalid"));
        if (snet == 0) return fail(Error::decoding(p, "NPDU source network 0 is invalid"));
        npdu.source = NpduAddress{snet, mac_at(data, p + 3, slen)};
        p += 3 + slen;
    }

    // The hop count belongs to the destination but is sent after the source, so it has to wait
    // until both are read. With one-octet MACs in each, the destination ends at 6, the source at
    // 10, and the hop count is octet 10.
    if (npdu.destination) {
        if (p >= size) return fail(Error::decoding(p, "NPDU too short for hop count"));
        npdu.hop_count = data[p++];
    }

    if (npdu.network_message) {
        if (p >= size) return fail(Error::decoding(p, "NPDU too short for network message type"));
        const NetworkMessageType type{data[p++]};
        npdu.message_type = type;
        // Proprietary types are followed by a two-octet vendor ID; for standard types the payload
        // starts at once.
        if (type >= NetworkMessageType::FIRST_PROPRIETARY) {
            if (size - p < 2) return fail(Error::decoding(p, "NPDU too short for proprietary vendor ID"));
            npdu.vendor_id = read_u16(data, p);
            p += 2;
        }
    }

    npdu.payload = octets.slice_from(p);
    return npdu;
}

// Checks are mixed with writes, so after an error the buffer holds the start of an NPDU and the
// caller has to discard it.
Result<void> encode_npdu(ByteBuffer& buffer, const Npdu& npdu) {
    // The priority is cut to its two bits so that it cannot disturb other flags. A destination, an
    // expected reply and priority 1 give 0x20 | 0x04 | 0x01 = 0x25.
    std::uint8_t control = npdu.priority & control_priority;
    if (npdu.network_message) control |= control_network_message;
    if (npdu.destination) control |= control_destination;
    if (npdu.source) control |= control_source;
    if (npdu.expecting_reply) control |= control_expecting_reply;
    buffer.put_u8(protocol_version);
    buffer.put_u8(control);

    if (const auto& destination = npdu.destination) {
        if (destination->network == 0) return fail(Error::encoding("NPDU DNET must not be 0"));
        buffer.put_u16(destination->network);
        if (destination->mac.size() > max_mac_length) {
            return fail(Error::encoding("NPDU destination MAC address exceeds 255 bytes"));
        }
        buffer.put_u8(static_cast<std::uint8_t>(destination->mac.size()));
        buffer.append(destination->mac);
    }

    if (const auto& source = npdu.source) {
        if (source->network == 0 || source->network == 0xFFFF) {
            return fail(Error::encoding(fmt::format("NPDU SNET must be 1..65534, got {}", source->network)));
        }
        // An empty MAC is refused for a source but allowed for a destination, matching the
        // decoder.
        if (source->mac.empty()) return fail(Error::encoding("NPDU SLEN must not be 0"));
        buffer.put_u16(source->network);
        if (source->mac.size() > max_mac_length) {
            return fail(Error::encoding("NPDU source MAC address exceeds 255 bytes"));
        }
        buffer.put_u8(static_cast<std::uint8_t>(source->mac.size()));
        buffer.append(source->mac);
    }

    // Written after the source, where the decoder looks for it.
    if (npdu.destination) buffer.put_u8(npdu.hop_count);

    if (npdu.network_message && npdu.message_type) {
        buffer.put_u8(npdu.message_type->value);
        // A missing vendor ID is sent as 0, because the field itself must be present for
        // proprietary types.
        if (*npdu.message_type >= NetworkMessageType::FIRST_PROPRIETARY) buffer.put_u16(npdu.vendor_id.value_or(0));
    }

    buffer.append(npdu.payload);
    return {};
}

Result<RejectMessageToNetwork> decode_reject_message_to_network(std::span<const std::uint8_t> payload) {
    // One reason octet and a two-octet network number: 01 00 05 gives reason 1 for network 5.
    if (payload.size() != 3) {
        return fail(Error::decoding(
            0, fmt::format("Reject-Message-To-Network payload must be exactly 3 octets, got {}", payload.size())));
    }
    return RejectMessageToNetwork{NetworkRejectReason{payload[0]}, read_u16(payload, 1)};
}

}  // namespace bacnet
