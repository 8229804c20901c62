// The BACnet Virtual Link Control of BACnet/IPv6: the header in front of every
// datagram with the 3-octet virtual addresses (VMACs) of sender and, for some
// functions, receiver; the 18-octet B/IPv6 address (IPv6 address and UDP
// port) that is this datalink's MAC and the original source of a forwarded
// frame. Free functions without state.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/text_form.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace bacnet {

inline constexpr std::uint8_t bvlc_type_bip6 = 0x82;
inline constexpr std::size_t bvlc6_header_size = 7;
/// Header plus the destination VMAC.
inline constexpr std::size_t bvlc6_addressed_header_size = 10;
inline constexpr std::size_t bip6_mac_size = 18;
inline constexpr std::size_t bvlc6_max_payload = 0xFFFF - bvlc6_header_size;
inline constexpr std::size_t bvlc6_max_unicast_npdu = 0xFFFF - bvlc6_addressed_header_size;

using Vmac = std::array<std::uint8_t, 3>;
using Bip6Mac = std::array<std::uint8_t, bip6_mac_size>;

/// The function of a BACnet/IPv6 frame. A code without a name is `Unknown`
/// and keeps its octet.
class Bvlc6Function {
public:
    enum Name : std::uint8_t {
        Result,
        OriginalUnicast,
        OriginalBroadcast,
        AddressResolution,
        ForwardedAddressResolution,
        AddressResolutionAck,
        VirtualAddressResolution,
        VirtualAddressResolutionAck,
        ForwardedNpdu,
        RegisterForeignDevice,
        DeleteForeignDeviceEntry,
        DistributeBroadcastToNetwork,
        Unknown,
    };

    constexpr Bvlc6Function(Name name) noexcept  // NOLINT(google-explicit-constructor)
        : name_(name), code_(entry(name).code) {}
    /// The function a code octet names; an unnamed code gives `Unknown`
    /// keeping it (which is how an encoder writes an unnamed code).
    static constexpr Bvlc6Function from_code(std::uint8_t code) noexcept {
        for (const Entry& e : table) {
            if (e.name != Unknown && e.code == code) return Bvlc6Function(e.name, code);
        }
        return Bvlc6Function(Unknown, code);
    }

    constexpr Name name() const noexcept { return name_; }
    constexpr std::uint8_t code() const noexcept { return code_; }
    /// Octets 7 to 9 hold a destination VMAC.
    constexpr bool has_destination_vmac() const noexcept { return entry(name_).destination_vmac; }
    /// The only BVLC length the function allows, where it has one.
    constexpr std::optional<std::size_t> fixed_length() const noexcept {
        const std::size_t length = entry(name_).fixed_length;
        return length == 0 ? std::nullopt : std::optional<std::size_t>(length);
    }
    /// The function's name; `Unknown` without its code.
    constexpr std::string_view text() const noexcept { return entry(name_).text; }

    friend constexpr bool operator==(Bvlc6Function a, Bvlc6Function b) noexcept {
        return a.name_ == b.name_ && a.code_ == b.code_;
    }

private:
    struct Entry {
        Name name;
        std::uint8_t code;
        bool destination_vmac;
        std::size_t fixed_length;  // 0: none
        std::string_view text;
    };
    // One row per function, in the order of `Name`.
    static constexpr std::array<Entry, 13> table{{
        {Result, 0x00, false, 9, "Result"},
        {OriginalUnicast, 0x01, true, 0, "OriginalUnicast"},
        {OriginalBroadcast, 0x02, false, 0, "OriginalBroadcast"},
        {AddressResolution, 0x03, true, 10, "AddressResolution"},
        {ForwardedAddressResolution, 0x04, true, 28, "ForwardedAddressResolution"},
        {AddressResolutionAck, 0x05, true, 10, "AddressResolutionAck"},
        {VirtualAddressResolution, 0x06, false, 7, "VirtualAddressResolution"},
        {VirtualAddressResolutionAck, 0x07, true, 10, "VirtualAddressResolutionAck"},
        {ForwardedNpdu, 0x08, false, 0, "ForwardedNpdu"},
        {RegisterForeignDevice, 0x09, false, 9, "RegisterForeignDevice"},
        {DeleteForeignDeviceEntry, 0x0A, false, 25, "DeleteForeignDeviceEntry"},
        {DistributeBroadcastToNetwork, 0x0C, false, 0, "DistributeBroadcastToNetwork"},
        {Unknown, 0xFF, false, 0, "Unknown"},
    }};
    static constexpr const Entry& entry(Name name) noexcept { return table[static_cast<std::size_t>(name)]; }

    constexpr Bvlc6Function(Name name, std::uint8_t code) noexcept : name_(name), code_(code) {}

    Name name_;
    std::uint8_t code_;
};

struct Bvlc6Frame {
    /// The octets after the header (after the destination VMAC where there
    /// is one), copied out of the receive buffer.
    Bytes payload;
    Bvlc6Function function = Bvlc6Function::Unknown;
    /// The function octet as received.
    std::uint8_t function_code = 0;
    Vmac source_vmac{};
    std::optional<Vmac> destination_vmac;
};

/// One received datagram, exactly: trailing octets are refused.
[[nodiscard]] Result<Bvlc6Frame> decode_bvlc6(std::span<const std::uint8_t> data);

/// Appends one frame; a destination VMAC, where the function has one, is the
/// start of `payload`. Refuses a payload over 65528 octets and then writes
/// nothing.
[[nodiscard]] Result<void> encode_bvlc6(ByteBuffer& buffer, Bvlc6Function function, const Vmac& source,
                                        std::span<const std::uint8_t> payload);
[[nodiscard]] Result<void> encode_bvlc6_original_broadcast(ByteBuffer& buffer, const Vmac& source,
                                                           std::span<const std::uint8_t> npdu);
/// Refuses an NPDU over 65525 octets and then writes nothing.
[[nodiscard]] Result<void> encode_bvlc6_original_unicast(ByteBuffer& buffer, const Vmac& source,
                                                         const Vmac& destination, std::span<const std::uint8_t> npdu);

/// The 10-octet frames: sender first, then target or destination.
std::array<std::uint8_t, 10> encode_address_resolution(const Vmac& source, const Vmac& target) noexcept;
std::array<std::uint8_t, 10> encode_address_resolution_ack(const Vmac& source, const Vmac& destination) noexcept;
std::array<std::uint8_t, 10> encode_virtual_address_resolution_ack(const Vmac& source,
                                                                   const Vmac& destination) noexcept;

struct ForwardedNpdu6 {
    /// Flow information and scope 0.
    boost::asio::ip::udp::endpoint original_source;
    Bytes npdu;
};

/// The original source and NPDU of a Forwarded-NPDU's payload, or a text
/// saying why not.
[[nodiscard]] std::expected<ForwardedNpdu6, std::string> decode_forwarded_npdu_payload(const Bytes& payload);

Bip6Mac encode_bip6_mac(const boost::asio::ip::address_v6& address, std::uint16_t port) noexcept;
[[nodiscard]] Result<std::pair<boost::asio::ip::address_v6, std::uint16_t>> decode_bip6_mac(
    std::span<const std::uint8_t> mac);

}  // namespace bacnet

/// Debug form: the name, or Unknown(code) in decimal.
template <>
struct fmt::formatter<bacnet::Bvlc6Function> : bacnet::detail::TextFormParser {
    template <class Context>
    auto format(bacnet::Bvlc6Function f, Context& ctx) const {
        if (f.name() == bacnet::Bvlc6Function::Unknown) return fmt::format_to(ctx.out(), "Unknown({})", f.code());
        return fmt::format_to(ctx.out(), "{}", f.text());
    }
};
