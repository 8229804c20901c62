// Flag sets that travel as BIT STRINGs: the audited operations of
// AuditLogQuery and the Audit Reporter, and the Audit Reporter's priority
// filter.
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace bacnet {

/// Bit n is the operation whose AuditOperation value is n. Bits 16 to 31 are
/// reserved; 32 to 63 are kept for operations yet to come.
struct AuditOperationFlags {
    std::uint64_t bits = 0;

    /// Operations of value 64 or more have no bit and are left out.
    static constexpr AuditOperationFlags of(std::initializer_list<AuditOperation> operations) noexcept {
        AuditOperationFlags flags;
        for (const AuditOperation operation : operations) flags.bits |= bit(operation);
        return flags;
    }

    constexpr bool contains(AuditOperation operation) const noexcept { return (bits & bit(operation)) != 0; }
    constexpr bool empty() const noexcept { return bits == 0; }
    /// Whether any of the reserved bits 16 to 31 is set.
    constexpr bool has_reserved_bits() const noexcept { return (bits & reserved_bits) != 0; }

    /// Refuses, each at offset 0: an unused-bit count above 7, unused bits on
    /// an empty string, more than 64 bits, set padding bits, and set
    /// reserved bits.
    static Result<AuditOperationFlags> from_bacnet(std::uint8_t unused_bits, std::span<const std::uint8_t> octets);
    /// The fewest octets that hold the highest set bit; no octets for the
    /// empty set.
    static PropertyValue::BitString to_bacnet(AuditOperationFlags flags);

    friend constexpr bool operator==(AuditOperationFlags, AuditOperationFlags) noexcept = default;

private:
    static constexpr std::uint64_t reserved_bits = 0xFFFF'0000ULL;

    static constexpr std::uint64_t bit(AuditOperation operation) noexcept {
        return operation.value < 64 ? std::uint64_t{1} << operation.value : 0;
    }
};

/// Bit n stands for priority n + 1.
struct BACnetPriorityFilter {
    std::uint16_t bits = 0;

    /// `priority` 1 to 16; others are ignored.
    static constexpr BACnetPriorityFilter of(std::initializer_list<unsigned> priorities) noexcept {
        BACnetPriorityFilter filter;
        for (const unsigned priority : priorities) {
            filter.bits = static_cast<std::uint16_t>(filter.bits | bit(priority));
        }
        return filter;
    }

    constexpr bool contains(unsigned priority) const noexcept { return (bits & bit(priority)) != 0; }

    /// Always two octets and no unused bits; priority 1 is the first bit.
    static PropertyValue::BitString to_bacnet(BACnetPriorityFilter filter);

    friend constexpr bool operator==(BACnetPriorityFilter, BACnetPriorityFilter) noexcept = default;

private:
    static constexpr std::uint16_t bit(unsigned priority) noexcept {
        return priority >= 1 && priority <= 16 ? static_cast<std::uint16_t>(1U << (priority - 1)) : 0;
    }
};

}  // namespace bacnet
