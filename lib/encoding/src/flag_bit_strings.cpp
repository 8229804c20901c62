/*
 * Converts flag sets between a 64-bit integer, where flag n is the bit of weight 2^n, and BACnet
 * bit strings, which number their bits from the top of the first octet. Decoding checks the
 * string's shape before it gathers bits and then refuses reserved flags. Encoding goes through a
 * shared packing helper; audit flags get the shortest string that holds the highest set flag, and
 * the priority filter has a fixed width.
 */
#include "bacnet/encoding/flag_bit_strings.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <vector>

namespace bacnet {

namespace {

// Bit n of a string is bit 7 - n % 8 of octet n / 8.
std::vector<std::uint8_t> pack(std::uint64_t bits, std::size_t octet_count) {
    // Starting from zero leaves unset flags and padding clear. Bits 0x05 in one octet set flags 0
    // and 2, giving 0x80 | 0x20 = 0xA0.
    std::vector<std::uint8_t> octets(octet_count, 0);
    for (std::size_t n = 0; n < octet_count * 8 && n < 64; ++n) {
        if (((bits >> n) & 1U) != 0) octets[n / 8] = static_cast<std::uint8_t>(octets[n / 8] | (0x80U >> (n % 8)));
    }
    return octets;
}

}  // namespace

Result<AuditOperationFlags> AuditOperationFlags::from_bacnet(std::uint8_t unused_bits,
                                                             std::span<const std::uint8_t> octets) {
    if (unused_bits >= 8) {
        return fail(Error::decoding(0, fmt::format("BACnetAuditOperationFlags: unused_bits must be 0-7, got {}",
                                                   unused_bits)));
    }
    // Handled before the arithmetic below: back() needs an octet, and 0 * 8 minus a nonzero count
    // would wrap around.
    if (octets.empty()) {
        if (unused_bits != 0) {
            return fail(
                Error::decoding(0, "BACnetAuditOperationFlags: an empty bit string must have zero unused bits"));
        }
        return AuditOperationFlags{};
    }
    const std::size_t bit_count = octets.size() * 8 - unused_bits;
    // Keeps the shift by n below 64. Eight full octets pass, while nine octets with 7 unused bits
    // still hold 65 and fail.
    if (bit_count > 64) {
        return fail(Error::decoding(0, fmt::format("BACnetAuditOperationFlags: {} bits exceeds the 64-bit limit",
                                                   bit_count)));
    }
    // Covers the low bits of the last octet: 3 unused bits give 0x07.
    const auto padding = static_cast<std::uint8_t>((1U << unused_bits) - 1);
    if ((octets.back() & padding) != 0) {
        return fail(Error::decoding(0, "BACnetAuditOperationFlags: final-octet padding bits must be zero"));
    }
    AuditOperationFlags flags;
    for (std::size_t n = 0; n < bit_count; ++n) {
        if (((octets[n / 8] >> (7 - n % 8)) & 1U) != 0) flags.bits |= std::uint64_t{1} << n;
    }
    if (flags.has_reserved_bits()) {
        return fail(Error::decoding(0, "BACnetAuditOperationFlags: reserved bits 16-31 must be zero"));
    }
    return flags;
}

PropertyValue::BitString AuditOperationFlags::to_bacnet(AuditOperationFlags flags) {
    // Zero needs its own answer, since it has no highest flag and 63 - 64 would wrap below.
    if (flags.bits == 0) return {0, {}};
    // Trailing zero flags are dropped. For bits 0x104 the highest flag is 8, so two octets are
    // needed, 16 - 9 = 7 bits are unused, and the octets are 20 80.
    const auto highest = static_cast<std::size_t>(63 - std::countl_zero(flags.bits));
    const std::size_t octet_count = highest / 8 + 1;
    return {static_cast<std::uint8_t>(octet_count * 8 - (highest + 1)), pack(flags.bits, octet_count)};
}

PropertyValue::BitString BACnetPriorityFilter::to_bacnet(BACnetPriorityFilter filter) {
    // All 16 positions are written even when the filter is empty, so the length does not vary with
    // the value.
    return {0, pack(filter.bits, 2)};
}

}  // namespace bacnet
