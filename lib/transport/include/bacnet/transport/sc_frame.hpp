// The BVLC-SC wire format of BACnet Secure Connect: one message per binary
// WebSocket message between a node and its hub. Besides the encoder and the
// decoder this holds the pure checks both sides apply before acting on a
// message: the BVLC-Result payload decoder, the admission checks of
// Connect-Request, Connect-Accept and the four control messages (which may
// yield the NAK to send back), the conversion between data attributes and
// data options, and a raw scan for a must-understand destination option.
//
// Free functions and plain values: no I/O, no shared state.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bacnet {

/// A BACnet/SC virtual MAC address.
using ScVmac = std::array<std::uint8_t, 6>;
/// A Device UUID as carried in Connect-Request and Connect-Accept.
using ScDeviceUuid = std::array<std::uint8_t, 16>;

/// The Max-NPDU-Length of node and hub alike: the largest APDU behind the
/// longest network header, so that every NPDU the largest advertised APDU
/// travels in, routed ones included, is accepted and relayed.
inline constexpr std::uint16_t sc_max_npdu_length = largest_max_apdu_length + npdu_max_apdu_header_octets;
static_assert(sc_max_npdu_length == 1497);

inline constexpr ScVmac sc_broadcast_vmac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr ScVmac sc_zero_vmac{};

/// Neither the broadcast nor the all-zero VMAC.
constexpr bool is_valid_sc_vmac(const ScVmac& vmac) noexcept {
    return vmac != sc_broadcast_vmac && vmac != sc_zero_vmac;
}

/// The six octets of `octets` as a VMAC, when there are exactly six.
std::optional<ScVmac> sc_vmac_from(std::span<const std::uint8_t> octets) noexcept;

/// The BVLC function octet. Thirteen codes are named; every other octet is
/// `Unknown` and keeps its value, so decoding never refuses a function and
/// re-encoding restores the octet.
class ScFunction {
public:
    enum Name : std::uint8_t {
        Result,
        EncapsulatedNpdu,
        AddressResolution,
        AddressResolutionAck,
        Advertisement,
        AdvertisementSolicitation,
        ConnectRequest,
        ConnectAccept,
        DisconnectRequest,
        DisconnectAck,
        HeartbeatRequest,
        HeartbeatAck,
        ProprietaryMessage,
        Unknown,
    };

    constexpr ScFunction() noexcept : name_(Result), code_(0x00) {}
    constexpr ScFunction(Name name) noexcept  // NOLINT(google-explicit-constructor)
        : name_(name), code_(name == Unknown ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(name)) {}
    /// The function an octet names: codes 0x00 to 0x0C are named in code
    /// order, the rest are `Unknown` keeping the octet.
    static constexpr ScFunction from_code(std::uint8_t code) noexcept {
        return code < Unknown ? ScFunction(static_cast<Name>(code), code) : ScFunction(Unknown, code);
    }

    constexpr Name name() const noexcept { return name_; }
    /// The octet on the wire (the kept octet for `Unknown`).
    constexpr std::uint8_t code() const noexcept { return code_; }
    /// The name; `Unknown` shows its octet in parentheses ("Unknown(42)").
    std::string text() const;

    friend constexpr bool operator==(ScFunction a, ScFunction b) noexcept { return a.code_ == b.code_; }

private:
    constexpr ScFunction(Name name, std::uint8_t code) noexcept : name_(name), code_(code) {}

    Name name_;
    std::uint8_t code_;
};

/// Result code of a BVLC-Result (payload octet 1).
enum class ScResultCode : std::uint8_t {
    Ack = 0x00,
    Nak = 0x01,
};

/// Bits of the control flags octet.
namespace sc_control {
inline constexpr std::uint8_t reserved = 0xF0;
inline constexpr std::uint8_t originating_vmac = 0x08;
inline constexpr std::uint8_t destination_vmac = 0x04;
inline constexpr std::uint8_t destination_options = 0x02;
inline constexpr std::uint8_t data_options = 0x01;
}  // namespace sc_control

/// Bits of a header option's marker octet.
namespace sc_marker {
inline constexpr std::uint8_t more_follows = 0x80;
inline constexpr std::uint8_t must_understand = 0x40;
inline constexpr std::uint8_t header_data = 0x20;
inline constexpr std::uint8_t type_mask = 0x1F;
}  // namespace sc_marker

/// Header option types with a meaning of their own; every other type from
/// 1 to 31 passes unchanged.
enum class ScOptionType : std::uint8_t {
    SecurePath = 1,
    Proprietary = 31,
};

inline constexpr std::size_t sc_header_size = 4;
inline constexpr std::size_t sc_vmac_size = 6;
/// VMAC, Device UUID, Max-BVLC-Length, Max-NPDU-Length.
inline constexpr std::size_t sc_connect_payload_size = 26;
/// The most options one chain (and one attribute list) may hold.
inline constexpr std::size_t sc_max_options = 64;
inline constexpr std::size_t sc_max_option_data = 0xFFFF;
/// Result-for, code, marker, class (2), code (2): a NAK without details.
inline constexpr std::size_t sc_nak_payload_size = 7;

/// One header option.
struct ScOption {
    /// 1 to 31.
    std::uint8_t option_type = 0;
    bool must_understand = false;
    /// Empty or up to 65535 octets.
    std::vector<std::uint8_t> data;

    friend bool operator==(const ScOption&, const ScOption&) = default;
};

/// One BVLC-SC message. Copying copies the option lists and shares the payload.
struct ScMessage {
    ScFunction function;
    std::uint16_t message_id = 0;
    std::optional<ScVmac> originating_vmac;
    std::optional<ScVmac> destination_vmac;
    std::vector<ScOption> destination_options;
    std::vector<ScOption> data_options;
    Bytes payload;

    friend bool operator==(const ScMessage&, const ScMessage&) = default;
};

/// A decoded BVLC-Result payload.
struct ScBvlcResult {
    struct Ack {
        ScFunction result_for;
        friend bool operator==(const Ack&, const Ack&) = default;
    };
    struct Nak {
        ScFunction result_for;
        std::uint8_t error_header_marker = 0;
        ErrorClass error_class{0};
        ErrorCode error_code{0};
        /// UTF-8, possibly empty.
        std::string error_details;
        friend bool operator==(const Nak&, const Nak&) = default;
    };

    std::variant<Ack, Nak> form;

    const Nak* nak() const noexcept { return std::get_if<Nak>(&form); }
    ScFunction result_for() const noexcept {
        return std::visit([](const auto& f) { return f.result_for; }, form);
    }
    friend bool operator==(const ScBvlcResult&, const ScBvlcResult&) = default;
};

/// What an admission check decided.
struct ScAdmission {
    enum class Outcome : std::uint8_t {
        /// The message passes; the caller goes on with it.
        Admit,
        /// The caller discards the message and sends nothing.
        Drop,
        /// The caller discards the message and sends `nak`.
        Reject,
    };

    Outcome outcome = Outcome::Admit;
    /// For `Reject`: the whole encoded BVLC-Result NAK, one WebSocket message.
    Bytes nak;

    static ScAdmission admit() { return {Outcome::Admit, {}}; }
    static ScAdmission drop() { return {Outcome::Drop, {}}; }
    static ScAdmission reject(Bytes nak) { return {Outcome::Reject, std::move(nak)}; }
};

/// Appends the wire form of `message`. Never fails: option data of at most
/// 65535 octets is the producers' guarantee.
void encode_sc_message(ByteBuffer& buffer, const ScMessage& message);
/// The wire form of `message` as one immutable buffer.
Bytes encode_sc_message(const ScMessage& message);
/// Appends a non-empty chain of header options.
void encode_sc_options(ByteBuffer& buffer, std::span<const ScOption> options);

/// One whole message (everything after the header is the payload), or the
/// `Decoding` error with the offset of the fault.
[[nodiscard]] Result<ScMessage> decode_sc_message(std::span<const std::uint8_t> octets);
/// The same, the payload a slice of `octets` rather than a copy.
[[nodiscard]] Result<ScMessage> decode_sc_message(const Bytes& octets);
/// One option chain starting at `offset`; `offset` is advanced past it on
/// success.
[[nodiscard]] Result<std::vector<ScOption>> decode_sc_options(std::span<const std::uint8_t> octets,
                                                              std::size_t& offset);

/// The marker octet of the first destination option with Must Understand
/// set, found in the raw octets without decoding them; nothing when there is
/// none or the octets do not get that far.
std::optional<std::uint8_t> first_must_understand_destination_option_marker(
    std::span<const std::uint8_t> octets) noexcept;

/// The payload of a BVLC-Result, or the `Decoding` error.
[[nodiscard]] Result<ScBvlcResult> decode_sc_bvlc_result(const ScMessage& message);

/// For a Connect-Request or Connect-Accept: the error code (class
/// COMMUNICATION) of its first structural fault, nothing when acceptable.
/// Nothing for every other function.
std::optional<ErrorCode> connect_message_error(const ScMessage& message);

/// The hub's admission of a received Connect-Request; `octets` are the raw
/// octets `message` was decoded from.
ScAdmission validate_connect_request(const ScMessage& message, std::span<const std::uint8_t> octets);
/// The admission of Disconnect-Request, Disconnect-ACK, Heartbeat-Request
/// and Heartbeat-ACK; `hub_side` tells whether the hub or a node checks.
ScAdmission validate_control(const ScMessage& message, std::span<const std::uint8_t> octets, bool hub_side);

/// Data attributes travelling with an NPDU as data options, or the
/// `Encoding` error of the first attribute that cannot be one.
[[nodiscard]] Result<std::vector<ScOption>> to_data_options(std::span<const DataAttribute> attributes);
/// The message's data options as data attributes, one for one, in order.
std::vector<DataAttribute> from_data_options(const ScMessage& message);

/// A BVLC-Result NAK without details: no originating VMAC, no options, the
/// 7-octet payload.
ScMessage build_bvlc_result_nak(std::uint16_t message_id, ScFunction result_for, std::uint8_t error_header_marker,
                                std::optional<ScVmac> destination_vmac, ErrorClass error_class,
                                ErrorCode error_code);

/// For an Encapsulated-NPDU the first destination option with Must
/// Understand set (a node understands none), else null. Points into `message`.
const ScOption* unsupported_must_understand_destination_option(const ScMessage& message) noexcept;

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::ScFunction> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(bacnet::ScFunction function, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(function.text(), ctx);
    }
};
