/*
 * Tests two related requests: a subscription to an object, and one to a single property of it.
 * Both start with the process identifier and the object, followed by an optional flag and
 * lifetime; the property form adds an enclosed reference and an optional increment. The octet
 * constants build on each other in that order, and the expected error offsets depend on their
 * lengths. The object form is tested in both directions, the property form only through decode.
 */
#include "bacnet/services/subscribe_cov.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::subscribe_cov_test {
namespace {

using test::Octets;

// Copies its first operand, so head and the longer constants can serve as prefixes for many cases.
Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Process 18, analog input 7.
const Octets head = {0x09, 0x12, 0x1C, 0x00, 0x00, 0x00, 0x07};
// Matches the last four octets of head: analog input is type 0, so the upper 10 bits are zero and
// only instance 7 shows.
const ObjectIdentifier analog_input_7{ObjectType::ANALOG_INPUT, 7};

TEST(SubscribeCOVRequest, EncodesEachOptionOnItsOwnAndRoundTrips) {
    struct Case {
        const char* name;
        SubscribeCOVRequest request;
        Octets wire;
    };
    // The flag (context tag 2) and the lifetime (context tag 3) are independent, so all four
    // combinations appear. The value 4294967295 takes four octets and changes the tag octet from
    // 0x39 to 0x3C, or from 0x09 to 0x0C for the process identifier.
    const Case cases[] = {
        {"cancellation", {18, analog_input_7, std::nullopt, std::nullopt}, head},
        {"both options", {18, analog_input_7, true, 120u}, concat(head, {0x29, 0x01, 0x39, 0x78})},
        {"lifetime only", {18, analog_input_7, std::nullopt, 4294967295u},
         concat(head, {0x3C, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"flag only", {4294967295u, analog_input_7, false, std::nullopt},
         {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x00, 0x00, 0x00, 0x07, 0x29, 0x00}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(SubscribeCOVRequest::encode(c.request, buffer).has_value()) << c.name;
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
        // Decodes the literal octets, not the buffer, so an encoder error cannot hide or cause a
        // decoder failure.
        auto decoded = SubscribeCOVRequest::decode(c.wire);
        ASSERT_TRUE(decoded) << c.name << ": " << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request) << c.name;
    }
}

TEST(SubscribeCOVRequest, RefusesAnObjectTypeBeyondTenBitsAndAppendsNothing) {
    ByteBuffer buffer;
    // Only the object type is invalid. The process identifier comes before it on the wire, so the
    // size check below shows that it was not left in the buffer.
    const auto written = SubscribeCOVRequest::encode({1, ObjectIdentifier{ObjectType{1024}, 1}, true, 60u}, buffer);
    EXPECT_TRUE(test::is_error<Error::Encoding>(written, "object type 1024 exceeds the 10-bit maximum 1023"));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(SubscribeCOVRequest, AcceptsANonMinimalProcessIdentifier) {
    // 0x0A announces two octets, 0x00 0x05, which still mean 5. Leading zeros are tolerated on
    // input although the encoder writes 18 in a single octet.
    auto decoded = SubscribeCOVRequest::decode(Octets{0x0A, 0x00, 0x05, 0x1C, 0x00, 0x00, 0x00, 0x07});
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(decoded->subscriber_process_identifier, 5u);
}

TEST(SubscribeCOVRequest, RefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // The options start at offset 7, after head. A bad flag value is reported at its tag, 7, but a
    // truncated lifetime at its content, 8. Options are read in tag order: once the lifetime 0x39
    // has been taken, a later flag 0x29 is surplus and leads to TOO_MANY_ARGUMENTS, just as an
    // unknown tag 4 does.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"process above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x07},
         Error::decoding(0, "SubscribeCOV process-id exceeds u32")},
        {"object as tag 2", {0x09, 0x12, 0x2C, 0x00, 0x00, 0x00, 0x07},
         Error::decoding(2, "SubscribeCOV object-id expected context tag 1")},
        {"object truncated", {0x09, 0x12, 0x1C, 0x00, 0x00}, Error::decoding(3, "SubscribeCOV object-id truncated")},
        {"flag of value 2", concat(head, {0x29, 0x02}),
         Error::decoding(7, "SubscribeCOV confirmed-notifications expected Boolean 0 or 1")},
        {"lifetime truncated", concat(head, {0x3A, 0x01}), Error::decoding(8, "SubscribeCOV lifetime truncated")},
        {"context tag 4 after the lifetime", concat(head, {0x39, 0x78, 0x49, 0x01}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"options out of order", concat(head, {0x39, 0x78, 0x29, 0x01}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
    };
    for (const Case& c : cases) EXPECT_TRUE(test::fails_with(SubscribeCOVRequest::decode(c.data), c.error)) << c.name;
}

// Head, flag, lifetime 120, then [4] present-value index 2.
const Octets property_head = concat(head, {0x29, 0x01, 0x39, 0x78});
// With the 11 octets of property_head in front, this part fills offsets 11 to 16, and an increment
// would have its tag at 17 and its content from 18.
const Octets monitored = {0x4E, 0x09, 0x55, 0x19, 0x02, 0x4F};

TEST(SubscribeCOVPropertyRequest, DecodesTheReferenceAndTheIncrement) {
    auto with_increment = SubscribeCOVPropertyRequest::decode(
        concat(concat(property_head, monitored), {0x5C, 0x3F, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(with_increment) << to_debug(with_increment.error());
    // 0x5C is context tag 5 with four octets, and 0x3F000000 is 0.5 as a 32-bit float. The inner
    // parentheses keep the commas of the braced initialiser from splitting the macro arguments.
    EXPECT_EQ(*with_increment,
              (SubscribeCOVPropertyRequest{18, analog_input_7, true, 120u,
                                           PropertyReference{PropertyIdentifier::PRESENT_VALUE, 2u}, 0.5f}));

    // Both options absent, no index, no increment.
    auto bare = SubscribeCOVPropertyRequest::decode(concat(head, {0x4E, 0x09, 0x55, 0x4F}));
    ASSERT_TRUE(bare) << to_debug(bare.error());
    // Here the opening tag 4 comes directly after the object, so the decoder has to skip both
    // options without consuming it.
    EXPECT_EQ(*bare, (SubscribeCOVPropertyRequest{18, analog_input_7, std::nullopt, std::nullopt,
                                                  PropertyReference{PropertyIdentifier::PRESENT_VALUE, std::nullopt},
                                                  std::nullopt}));
}

TEST(SubscribeCOVPropertyRequest, RefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Already a complete request without an increment, so the cases that append to it fail only
    // because of what they append.
    const Octets full = concat(property_head, monitored);
    // The first two cases stop early, which shows that a bad value is reported before the missing
    // remainder. Inside the reference, the property is at 12 and the closing tag is due at 14. The
    // truncated increment is reported at 18, its content, while the three-octet one gets offset 0.
    // An application tag after the reference is not taken for an increment and counts as surplus.
    const Case cases[] = {
        {"process above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(0, "SubscribeCOVProperty process-id exceeds u32")},
        {"flag of value 2", concat(head, {0x29, 0x02}),
         Error::decoding(7, "SubscribeCOVProperty confirmed-notifications expected Boolean 0 or 1")},
        {"ends after the lifetime", property_head, Error::decoding(11, "tag decode: offset beyond buffer length")},
        {"primitive tag 4", concat(property_head, {0x49, 0x55}),
         Error::decoding(11, "SubscribeCOVProperty expected opening tag 4")},
        {"reference without property", concat(property_head, {0x4E, 0x19, 0x02, 0x4F}),
         Error::decoding(12, "PropertyReference property-id expected context tag 0")},
        {"closing tag 5", concat(property_head, {0x4E, 0x09, 0x55, 0x5F}),
         Error::decoding(14, "SubscribeCOVProperty expected closing tag 4")},
        {"no closing tag", concat(property_head, {0x4E, 0x09, 0x55}),
         Error::decoding(14, "tag decode: offset beyond buffer length")},
        {"increment of three octets", concat(full, {0x5B, 0x3F, 0x00, 0x00}),
         Error::decoding(0, "Real expects exactly 4 bytes, got 3")},
        {"increment truncated", concat(full, {0x5C, 0x3F}),
         Error::decoding(18, "SubscribeCOVProperty COV increment truncated")},
        {"trailing after the increment", concat(full, {0x5C, 0x3F, 0x00, 0x00, 0x00, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"application tag after the reference", concat(full, {0x21, 0x01}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(SubscribeCOVPropertyRequest::decode(c.data), c.error)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::subscribe_cov_test
