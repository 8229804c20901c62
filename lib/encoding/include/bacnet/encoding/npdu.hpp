// The network-layer PDU: version, control, optional destination and source
// addresses, hop count, optional network message type, and the payload (an
// APDU or a network message body).
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// The longest network control information in front of an APDU when the
/// addresses are six octets long (as on BACnet/IPv4, Ethernet and
/// BACnet/SC): version, control, DNET, DLEN, DADR, SNET, SLEN, SADR and hop
/// count. A datalink that may receive routed NPDUs carries an APDU of
/// `length` in NPDUs of up to `length` plus this.
inline constexpr std::size_t npdu_max_apdu_header_octets = 1 + 1 + 2 + 1 + 6 + 2 + 1 + 6 + 1;

struct NpduAddress {
    std::uint16_t network = 0;
    /// 0 to 255 octets; empty means broadcast on `network`.
    SmallOctets mac{};

    friend bool operator==(const NpduAddress&, const NpduAddress&) noexcept = default;
};

struct Npdu {
    bool network_message = false;
    bool expecting_reply = false;
    /// 0 normal, 1 urgent, 2 critical equipment, 3 life safety; only the low
    /// two bits go on the wire.
    std::uint8_t priority = 0;
    /// DNET 0xFFFF is a global broadcast.
    std::optional<NpduAddress> destination{};
    std::optional<NpduAddress> source{};
    /// Written only with a destination; 255 when decoded without one.
    std::uint8_t hop_count = 255;
    /// Written only when `network_message` is set.
    std::optional<NetworkMessageType> message_type{};
    /// Written only for message types 0x80 to 0xFF (0 when absent).
    std::optional<std::uint16_t> vendor_id{};
    /// When decoded, shares the received buffer.
    Bytes payload{};

    friend bool operator==(const Npdu&, const Npdu&) noexcept = default;
};

/// One received NPDU. Reserved control bits are reported as a warning event
/// and otherwise ignored.
Result<Npdu> decode_npdu(const Bytes& octets);

/// Appends `npdu`. On refusal the octets written before the refused field stay
/// in `buffer`.
Result<void> encode_npdu(ByteBuffer& buffer, const Npdu& npdu);

struct RejectMessageToNetwork {
    NetworkRejectReason reason{};
    std::uint16_t network = 0;

    friend bool operator==(const RejectMessageToNetwork&, const RejectMessageToNetwork&) noexcept = default;
};

/// The body of a Reject-Message-To-Network: exactly reason and network number.
Result<RejectMessageToNetwork> decode_reject_message_to_network(std::span<const std::uint8_t> payload);

}  // namespace bacnet
