/*
 * Checks the conversion between integer flag masks and BACnet bit strings in both directions. Bit
 * 0 of the mask is the first bit of the string, which is the most significant bit of the first
 * octet. AuditOperationFlags strings end at the highest set bit and are checked for padding,
 * length and reserved bits when read. BACnetPriorityFilter strings keep a fixed width of two
 * octets.
 */
#include "bacnet/encoding/flag_bit_strings.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::flag_bit_strings_test {
namespace {

using test::is_decoding_error;
using test::Octets;

AuditOperationFlags bits_of(std::uint64_t bits) { return AuditOperationFlags{bits}; }

TEST(AuditOperationFlags, ConvertsBothWays) {
    struct Case {
        const char* what;
        AuditOperationFlags flags;
        std::uint8_t unused_bits;
        Octets octets;
    };
    // The string is just long enough for its highest set bit. Bit 35 needs 36 bits, so five octets
    // with 40 - 36 = 4 unused, and it lands in octet 35 / 8 = 4 as 0x80 >> 3 = 0x10. An empty set
    // gives no octets at all, with zero unused bits.
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"READ", AuditOperationFlags::of({AuditOperation::READ}), 7, {0x80}},
        {"WRITE", AuditOperationFlags::of({AuditOperation::WRITE}), 6, {0x40}},
        {"GENERAL", AuditOperationFlags::of({AuditOperation::GENERAL}), 0, {0x00, 0x01}},
        {"READ and DEVICE_RESET", AuditOperationFlags::of({AuditOperation::READ, AuditOperation::DEVICE_RESET}), 7,
         {0x80, 0x80}},
        {"bit 35 of 40", bits_of(1ULL << 35), 4, {0x00, 0x00, 0x00, 0x00, 0x10}},
        {"bit 63", bits_of(1ULL << 63), 0, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"all but the reserved", bits_of(0xFFFFFFFF0000FFFFULL), 0, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto string = AuditOperationFlags::to_bacnet(c.flags);
        EXPECT_EQ(int{string.unused_bits}, int{c.unused_bits});
        EXPECT_EQ(string.data, c.octets);
        EXPECT_EQ(AuditOperationFlags::from_bacnet(c.unused_bits, c.octets), c.flags);
    }
}

TEST(AuditOperationFlags, AcceptsLongerStringsThanNeeded) {
    // 40 bits with only bit 35 set, but with no unused bits declared.
    EXPECT_EQ(AuditOperationFlags::from_bacnet(0, Octets{0x00, 0x00, 0x00, 0x00, 0x10}), bits_of(1ULL << 35));
    // Trailing zero bits carry no meaning, so a peer may send more octets than to_bacnet would
    // write for the same set.
    EXPECT_EQ(AuditOperationFlags::from_bacnet(0, Octets{0x80, 0x00}),
              AuditOperationFlags::of({AuditOperation::READ}));
}

// Writing does not check the reserved range, whereas from_bacnet refuses bits 16 to 31, so such a
// mask does not survive a round trip. Bit 20 needs 21 bits, which leaves 24 - 21 = 3 unused.
TEST(AuditOperationFlags, WritesReservedBitsAsTheyAre) {
    const auto string = AuditOperationFlags::to_bacnet(bits_of(1ULL << 20));
    EXPECT_EQ(int{string.unused_bits}, 3);
    EXPECT_EQ(string.data, (Octets{0x00, 0x00, 0x08}));
}

TEST(AuditOperationFlags, RefusesMalformedStrings) {
    struct Case {
        const char* what;
        std::uint8_t unused_bits;
        Octets octets;
        std::string message;
    };
    // The order of checks shows where an input breaks two rules: the unused count is tested before
    // emptiness, and padding before reserved bits. The size limit counts used bits, so nine octets
    // with 7 unused are 72 - 7 = 65 and still one too many.
    const std::vector<Case> cases = {
        {"8 unused bits", 8, {0x00}, "BACnetAuditOperationFlags: unused_bits must be 0-7, got 8"},
        {"unused bits checked first", 9, {}, "BACnetAuditOperationFlags: unused_bits must be 0-7, got 9"},
        {"empty with unused bits", 1, {}, "BACnetAuditOperationFlags: an empty bit string must have zero unused bits"},
        {"72 bits", 0, Octets(9, 0x00), "BACnetAuditOperationFlags: 72 bits exceeds the 64-bit limit"},
        {"65 bits", 7, Octets(9, 0x00), "BACnetAuditOperationFlags: 65 bits exceeds the 64-bit limit"},
        {"padding bit set", 6, {0x41}, "BACnetAuditOperationFlags: final-octet padding bits must be zero"},
        {"padding before reserved", 1, {0x00, 0x00, 0x81},
         "BACnetAuditOperationFlags: final-octet padding bits must be zero"},
        {"bit 16", 0, {0x00, 0x00, 0x80}, "BACnetAuditOperationFlags: reserved bits 16-31 must be zero"},
        {"bit 31", 0, {0x00, 0x00, 0x00, 0x01}, "BACnetAuditOperationFlags: reserved bits 16-31 must be zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(is_decoding_error(AuditOperationFlags::from_bacnet(c.unused_bits, c.octets), 0, c.message));
    }
}

TEST(PriorityFilter, AlwaysTwoOctetsPriorityOneFirst) {
    struct Case {
        std::vector<unsigned> priorities;
        Octets octets;
    };
    const std::vector<Case> cases = {
        {{}, {0x00, 0x00}},
        {{1}, {0x80, 0x00}},
        {{16}, {0x00, 0x01}},
        {{1, 8, 9, 16}, {0x81, 0x81}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.priorities));
        BACnetPriorityFilter filter;
        // Priority p is stored in bit p - 1. The cast is needed because the OR is computed as
        // unsigned int, wider than the 16-bit field.
        for (const unsigned p : c.priorities) filter.bits = static_cast<std::uint16_t>(filter.bits | (1U << (p - 1)));
        const auto string = BACnetPriorityFilter::to_bacnet(filter);
        EXPECT_EQ(int{string.unused_bits}, 0);
        EXPECT_EQ(string.data, c.octets);
        for (const unsigned p : c.priorities) EXPECT_TRUE(filter.contains(p));
    }
    EXPECT_EQ(BACnetPriorityFilter::of({1, 16}), BACnetPriorityFilter{0x8001});
    // Priorities outside 1 to 16 are dropped by of and leave the filter empty, and asking for
    // priority 0 is answered with false.
    EXPECT_FALSE(BACnetPriorityFilter::of({0, 17}).contains(0));
    EXPECT_EQ(BACnetPriorityFilter::of({0, 17}), BACnetPriorityFilter{});
}

}  // namespace
}  // namespace bacnet::flag_bit_strings_test
