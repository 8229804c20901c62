/*
 * Pins the COV notification codec to exact octets, in both directions. Fixtures are glued together
 * from a 14-octet head and ready-made values, so the offsets expected in errors can be worked out
 * by adding lengths. The plain decoder returns just an error, while the detailed one pairs the
 * same error with a reject reason, and the tests hold the two in step. The last test covers the
 * function that turns an error from a property value into such a reason.
 */
#include "bacnet/services/cov_notification.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bacnet::cov_notification_test {
namespace {

using test::Octets;

// Takes the first operand by value, so the shared constants stay unchanged and calls can be
// nested.
Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Process 18, device 1, analog input 7, 60 seconds left; the list starts at 14.
const Octets head = {0x09, 0x12, 0x1C, 0x02, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x07, 0x39, 0x3C};
// Property 85, then the value between opening tag 2 (2E) and closing tag 2 (2F). 44 announces a
// four-octet REAL, and 42 90 00 00 is 72.0.
const Octets present_value_72 = {0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F};
// Property 111 with a bit string: 82 means two octets of contents, the 04 says four bits of the
// last octet are unused, and the four flags are clear.
const Octets status_flags = {0x09, 0x6F, 0x2E, 0x82, 0x04, 0x00, 0x2F};

// Opening tag 4 lands at offset 14, so the first value starts at 15. With the nine-octet present
// value alone, the closing tag is at 24 and anything trailing starts at 25.
Octets in_list(const Octets& values) { return concat(concat(concat(head, {0x4E}), values), {0x4F}); }

// Matches the octets of the head plus both values above. Each value is held as raw encoded octets,
// application tag included, without the tags 2 around it.
const COVNotificationRequest two_values{
    18,
    ObjectIdentifier{ObjectType::DEVICE, 1},
    ObjectIdentifier{ObjectType::ANALOG_INPUT, 7},
    60,
    {BACnetPropertyValue{PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x44, 0x42, 0x90, 0x00, 0x00}, std::nullopt},
     BACnetPropertyValue{PropertyIdentifier::STATUS_FLAGS, std::nullopt, {0x82, 0x04, 0x00}, std::nullopt}}};

TEST(COVNotificationRequest, EncodesAndRoundTripsThroughBothDecoders) {
    ByteBuffer buffer;
    ASSERT_TRUE(COVNotificationRequest::encode(two_values, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), in_list(concat(present_value_72, status_flags)));

    // Both decoders read the same buffer and must rebuild an equal request.
    auto detailed = COVNotificationRequest::decode_detailed(buffer.span());
    ASSERT_TRUE(detailed) << to_debug(detailed.error().error);
    EXPECT_EQ(*detailed, two_values);
    auto plain = COVNotificationRequest::decode(buffer.span());
    ASSERT_TRUE(plain) << to_debug(plain.error());
    EXPECT_EQ(*plain, two_values);

    // Index and priority on a value, the largest integers in front of the list.
    COVNotificationRequest wide = two_values;
    // 4294967295 is 2^32 - 1, the last value before the "exceeds u32" refusal tested below.
    wide.subscriber_process_identifier = 4294967295u;
    wide.time_remaining = 4294967295u;
    wide.values[0].array_index = 3u;
    // 16 is the top of the accepted range 1-16.
    wide.values[0].priority = 16;
    ByteBuffer wide_buffer;
    ASSERT_TRUE(COVNotificationRequest::encode(wide, wide_buffer).has_value());
    auto decoded = COVNotificationRequest::decode(wide_buffer.span());
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, wide);
}

// Encoding is looser than decoding here: an empty list is written as 4E 4F, yet the decoder
// refuses those same octets in the "empty list" case below.
TEST(COVNotificationRequest, EncoderWritesAnEmptyListAndRefusesABadObjectType) {
    COVNotificationRequest empty = two_values;
    empty.values.clear();
    ByteBuffer buffer;
    ASSERT_TRUE(COVNotificationRequest::encode(empty, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), concat(head, {0x4E, 0x4F}));

    COVNotificationRequest bad = two_values;
    // An object identifier packs a 10-bit type and a 22-bit instance into four octets, so 1024 is
    // the first type that does not fit. This field comes third on the wire, and the size check
    // shows that the two before it are not left behind in the buffer.
    bad.monitored_object_identifier = ObjectIdentifier{ObjectType{1024}, 7};
    ByteBuffer untouched;
    EXPECT_TRUE(test::is_error<Error::Encoding>(COVNotificationRequest::encode(bad, untouched),
                                                "object type 1024 exceeds the 10-bit maximum 1023"));
    EXPECT_EQ(untouched.size(), 0u);
}

TEST(COVNotificationRequest, ClassifiesEachMalformedNotificationByItsRejectReason) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
        std::uint8_t reason;
    };
    // A valid remainder from the device up to the opening of the list, so that the process id is
    // the part refused in the rows that use it.
    const Octets device_to_end = {0x1C, 0x02, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x07, 0x39, 0x3C, 0x4E};
    // Offsets are part of the expectation. Time remaining is reported at 12, which is 2 + 5 + 5
    // octets of earlier fields, while the three-octet device gives 0 although its tag is at 2. In
    // these rows reason 5 goes with an absent field, 4 with tag trouble, 6 with a value or count
    // outside its range and 10 with bad contents. The three trailing-data rows share one error but
    // not one reason: a complete application tag gives 7, an opening tag or a cut-off header gives
    // 4. The reason therefore cannot be derived from the error alone.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "COVNotification process-id is missing"), 5},
        {"process as context tag 1", {0x19, 0x12},
         Error::decoding(0, "COVNotification process-id expected context tag 0"), 4},
        {"process as opening tag 0", {0x0E, 0x0F},
         Error::decoding(0, "COVNotification process-id expected context tag 0"), 4},
        {"process header truncated", {0x0D}, Error::decoding(1, "truncated extended length"), 4},
        {"process contents truncated", {0x0A, 0x01},
         Error::decoding(1, "COVNotification process-id has invalid data encoding"), 10},
        {"process 00 05", concat({0x0A, 0x00, 0x05}, device_to_end),
         Error::decoding(0, "COVNotification process-id is not minimally encoded"), 10},
        {"process above u32", concat({0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, device_to_end),
         Error::decoding(0, "COVNotification process-id exceeds u32"), 6},
        {"process of nine octets", {0x0D, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         Error::decoding(0, "unsigned requires 1-8 bytes, got 9"), 10},
        {"device of three octets", {0x09, 0x12, 0x1B, 0x02, 0x00, 0x00},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3"), 10},
        {"ends after the device", {0x09, 0x12, 0x1C, 0x02, 0x00, 0x00, 0x01},
         Error::decoding(7, "COVNotification monitored-id is missing"), 5},
        {"time remaining 00 3C",
         {0x09, 0x12, 0x1C, 0x02, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x07, 0x3A, 0x00, 0x3C},
         Error::decoding(12, "COVNotification time-remaining is not minimally encoded"), 10},
        {"ends before the list", head, Error::decoding(14, "COVNotification list-of-values is missing"), 5},
        {"primitive tag 4", concat(head, {0x49, 0x01}),
         Error::decoding(14, "COVNotification expected opening tag 4"), 4},
        {"unclosed list", concat(head, {0x4E}), Error::decoding(15, "COVNotification missing closing tag 4"), 4},
        {"unclosed after a value", concat(concat(head, {0x4E}), present_value_72),
         Error::decoding(24, "BACnetPropertyValue is missing its list boundary"), 10},
        {"empty list", concat(head, {0x4E, 0x4F}),
         Error::decoding(16, "COVNotification list-of-values must contain at least one value"), 6},
        {"trailing application tag", concat(in_list(present_value_72), {0x21, 0x01}),
         Error::decoding(25, "COVNotification has trailing data"), 7},
        {"trailing opening tag", concat(in_list(present_value_72), {0x5E, 0x5F}),
         Error::decoding(25, "COVNotification has trailing data"), 4},
        {"trailing truncated header", concat(in_list(present_value_72), {0x1D}),
         Error::decoding(25, "COVNotification has trailing data"), 4},
        {"property as application tag", in_list({0x21, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F}),
         Error::decoding(15, "BACnetPropertyValue property-id expected context tag 0"), 4},
        {"value without opening tag 2", in_list({0x09, 0x55, 0x44, 0x42, 0x90, 0x00, 0x00}),
         Error::decoding(17, "BACnetPropertyValue expected opening tag 2"), 4},
        {"priority 0", in_list(concat(present_value_72, {0x39, 0x00})),
         Error::decoding(25, "BACnetPropertyValue priority 0 out of range 1-16"), 6},
    };
    for (const Case& c : cases) {
        auto detailed = COVNotificationRequest::decode_detailed(c.data);
        // Stops the test if a row decodes, because the lines below read the error, which exists
        // only on failure.
        ASSERT_FALSE(detailed) << c.name;
        EXPECT_EQ(detailed.error().error, c.error) << c.name << ": got " << to_debug(detailed.error().error);
        EXPECT_EQ(detailed.error().reject_reason, RejectReason{c.reason}) << c.name;
        // The plain decoder must report the identical error, offset included.
        EXPECT_TRUE(test::fails_with(COVNotificationRequest::decode(c.data), c.error)) << c.name;
    }
}

TEST(COVNotificationRequest, AcceptsTenThousandValuesAndRefusesOneMore) {
    // Six octets per value, so 10000 of them make 60000 octets.
    const Octets small_value = {0x09, 0x55, 0x2E, 0x21, 0x01, 0x2F};  // Unsigned 1
    Octets values;
    for (int i = 0; i < 10000; ++i) values.insert(values.end(), small_value.begin(), small_value.end());
    auto full = COVNotificationRequest::decode_detailed(in_list(values));
    ASSERT_TRUE(full) << to_debug(full.error().error);
    EXPECT_EQ(full->values.size(), 10000u);

    // Has to be computed before the next value is appended: 14 + 1 + 60000 = 60015, the offset
    // where value 10001 starts.
    const std::size_t extra_at = head.size() + 1 + values.size();
    values.insert(values.end(), small_value.begin(), small_value.end());
    auto over = COVNotificationRequest::decode_detailed(in_list(values));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().error, Error::decoding(extra_at, "COVNotification values exceeds max"));
    EXPECT_EQ(over.error().reject_reason, RejectReason::BUFFER_OVERFLOW);
}

TEST(PropertyValueRejectReason, MapsErrorKindsAndMessages) {
    struct Case {
        Error error;
        std::uint8_t reason;
    };
    // The decoding errors all have offset 0, so their message text decides: "expected ... tag"
    // gives 4, "out of range" gives 6, and "missing closing tag 2" falls to 10. Rewording a
    // message in the codec can therefore change the reason. The X stands in for any prefix. The
    // remaining rows are told apart by the kind of error.
    const Case cases[] = {
        {Error::decoding(0, "X expected context tag 0"), 4},
        {Error::decoding(0, "X expected opening tag 2"), 4},
        {Error::decoding(0, "X expected closing tag 2"), 4},
        {Error::decoding(0, "X priority 0 out of range 1-16"), 6},
        {Error::decoding(0, "missing closing tag 2"), 10},
        {Error::buffer_too_short(4, 2), 10},
        {Error::invalid_tag("bad"), 4},
        {Error::out_of_range("big"), 6},
        {Error::encoding("odd"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(property_value_reject_reason(c.error), RejectReason{c.reason}) << to_debug(c.error);
}

}  // namespace
}  // namespace bacnet::cov_notification_test
