/*
 * Checks the coding of a stage limit value, which is a REAL limit, a BIT STRING of flags and a
 * REAL deadband in that order, each with its application tag. Accepted inputs are decoded and
 * encoded again to show that both directions agree octet for octet. Refused inputs pin the error
 * together with its offset. The remaining tests cover the comparison of whole lists and the
 * untagged eight-octet form of a date range.
 */
#include "bacnet/encoding/stage_limit_value.hpp"

#include "bacnet/encoding/date_range.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>

namespace bacnet::stage_limit_value_test {
namespace {

using test::fails_with;
using test::Octets;
using test::octets_of;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Application tag 4 with length 4, then the IEEE 754 single for 1.0. This and 0.5 are exact in
// binary, so the tests can compare with plain equality.
const Octets real_1{0x44, 0x3F, 0x80, 0x00, 0x00};
const Octets real_half{0x44, 0x3F, 0x00, 0x00, 0x00};

TEST(StageLimitValue, DecodesAndRoundTrips) {
    struct Case {
        Octets values;
        std::vector<bool> flags;
    };
    // After the tag, the first content octet counts the unused low bits of the last one. 0x05,
    // 0xA0 leaves the top three bits 101, hence true, false, true; 0x07, 0x01, 0x80 leaves nine
    // flags across two octets.
    const std::vector<Case> cases = {
        {{0x82, 0x05, 0xA0}, {true, false, true}},
        {{0x81, 0x00}, {}},
        {{0x82, 0x00, 0xFF}, {true, true, true, true, true, true, true, true}},
        {{0x83, 0x07, 0x01, 0x80}, {false, false, false, false, false, false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        // The extra leading octet puts the value at offset 1, so a decoder that returned a
        // relative position would fail the check on `next`.
        const Octets data = concat({{0x00}, real_1, c.values, real_half});
        const auto decoded = test::read_at(data, 1, decode_stage_limit_value);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value().limit, 1.0F);
        EXPECT_EQ(decoded.value().values, c.flags);
        EXPECT_EQ(decoded.value().deadband, 0.5F);
        EXPECT_EQ(decoded.next, data.size());

        ByteBuffer buffer;
        encode_stage_limit_value(buffer, decoded.value());
        EXPECT_EQ(octets_of(buffer), concat({real_1, c.values, real_half}));
    }
}

TEST(StageLimitValue, RefusesOtherKindsAndBadBitStrings) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // The same number 1.0, but as a Double: the kind of the element decides, not its value.
    const Octets double_1{0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    // Most offsets point just past the refused element: the Double takes 10 octets, and an
    // Unsigned after the 5-octet limit ends at 7. In 0xA1 the lowest of the five unused bits is
    // set. The Unsigned 0x22 announces two octets but has one, and that shortage is reported
    // before its kind.
    const std::vector<Case> cases = {
        {"limit as Double", concat({double_1, {0x82, 0x05, 0xA0}, real_half}),
         at(10, "stage limit must be application REAL")},
        {"values as Unsigned", concat({real_1, {0x21, 0x05}, real_half}),
         at(7, "stage values must be application BIT STRING")},
        {"deadband as Unsigned", concat({real_1, {0x82, 0x05, 0xA0}, {0x21, 0x05}}),
         at(10, "stage deadband must be application REAL")},
        {"padding bit set", concat({real_1, {0x82, 0x05, 0xA1}, real_half}),
         at(8, "stage values BIT STRING has nonzero padding bits")},
        {"empty with unused bits", concat({real_1, {0x81, 0x03}, real_half}),
         at(7, "empty stage values BIT STRING must declare zero unused bits")},
        {"decoder error passes through", {0x22, 0x01}, Error::buffer_too_short(3, 2)},
        {"deadband missing", concat({real_1, {0x81, 0x00}}), at(7, "tag decode: offset beyond buffer length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, decode_stage_limit_value), c.error));
    }
}

TEST(StageLimitValue, ListsCompareLimitsAsFloats) {
    const BACnetStageLimitValue stage{1.0F, {true, false}, 0.5F};
    const std::vector<BACnetStageLimitValue> list{stage, {2.0F, {}, 0.0F}};
    EXPECT_TRUE(stage_limit_values_equal(list, list));
    // The one entry in the shorter list matches, so only the difference in length can make them
    // unequal.
    EXPECT_FALSE(stage_limit_values_equal(list, std::span(list).first(1)));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<BACnetStageLimitValue> with_nan{{nan, {}, 0.0F}};
    // NaN is unequal to itself, so a list holding it does not even equal itself; a shortcut for
    // identical spans would break this.
    EXPECT_FALSE(stage_limit_values_equal(with_nan, with_nan));

    const std::vector<BACnetStageLimitValue> signed_zero{{-0.0F, {true}, 0.0F}};
    const std::vector<BACnetStageLimitValue> zero{{0.0F, {true}, -0.0F}};
    // Negative and positive zero have different octets but compare equal as floats, in the limit
    // as well as the deadband.
    EXPECT_TRUE(stage_limit_values_equal(signed_zero, zero));

    const std::vector<BACnetStageLimitValue> other_values{{1.0F, {true, true}, 0.5F}};
    EXPECT_FALSE(stage_limit_values_equal(std::span(list).first(1), other_values));
    // The extra flag is false, so treating absent flags as false would wrongly call the two equal.
    const std::vector<BACnetStageLimitValue> longer_values{{1.0F, {true, false, false}, 0.5F}};
    EXPECT_FALSE(stage_limit_values_equal(std::span(list).first(1), longer_values));
}

TEST(DateRange, EncodesBothDatesUntagged) {
    const BACnetDateRange range{{124, 1, 1, 1}, {255, 12, 31, 255}};
    // Start date first, four octets each. The 255 entries are written unchanged.
    EXPECT_EQ(BACnetDateRange::encode(range), (std::array<std::uint8_t, 8>{124, 1, 1, 1, 255, 12, 31, 255}));
}

}  // namespace
}  // namespace bacnet::stage_limit_value_test
