/*
 * Checks WriteProperty service data in both directions: accepted requests must decode to the
 * expected fields and encode back to the same octets, and malformed data must fail with an exact
 * error. Most inputs are built by appending octets to one valid request or to its first seven
 * octets, so the expected offsets follow from those lengths. A last test covers event parameters
 * in a legacy form, which are kept undecoded.
 */
#include "bacnet/services/write_property.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::write_property_test {
namespace {

using test::Octets;

Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Object (0, 1), property 85, REAL 72.0: 14 octets.
const Octets write_real = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x3F};
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};
const ObjectIdentifier analog_input_1{ObjectType{0}, 1};

TEST(WritePropertyRequest, DecodesTheOptionalFields) {
    struct Case {
        const char* name;
        Octets data;
        WritePropertyRequest expected;
    };
    // Object, property, array index, value and priority use context tags 0 to 4, so index 2 is
    // 0x29 0x02 and priority 8 is 0x49 0x08. The priorities 1 and 16 are both ends of the range
    // the decoder accepts.
    const Case cases[] = {
        {"value only", write_real, {analog_input_1, PropertyIdentifier{85}, std::nullopt, real_72, std::nullopt}},
        {"priority", concat(write_real, {0x49, 0x08}),
         {analog_input_1, PropertyIdentifier{85}, std::nullopt, real_72, std::uint8_t{8}}},
        {"priority 16", concat(write_real, {0x49, 0x10}),
         {analog_input_1, PropertyIdentifier{85}, std::nullopt, real_72, std::uint8_t{16}}},
        {"index and priority",
         {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x57, 0x29, 0x02, 0x3E, 0x91, 0x01, 0x3F, 0x49, 0x01},
         {analog_input_1, PropertyIdentifier{87}, 2u, {0x91, 0x01}, std::uint8_t{1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = WritePropertyRequest::decode(c.data);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.expected);

        ByteBuffer buffer;
        EXPECT_TRUE(WritePropertyRequest::encode(c.expected, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.data);
    }
}

TEST(WritePropertyRequest, EncodesAnyPriorityAsHeld) {
    ByteBuffer buffer;
    // Priority 0 is written without a range check, although the decoder refuses the same octets; a
    // caller that wants 1 to 16 has to check before encoding.
    const WritePropertyRequest request{analog_input_1, PropertyIdentifier{85}, std::nullopt, real_72, std::uint8_t{0}};
    EXPECT_TRUE(WritePropertyRequest::encode(request, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), concat(write_real, {0x49, 0x00}));
}

TEST(WritePropertyRequest, RefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Object identifier and property only, 5 + 2 octets, so whatever a case appends starts at
    // offset 7.
    const Octets reference(write_real.begin(), write_real.begin() + 7);
    // Offsets usually point at the contents, not the tag: a priority tag after the 14 octets of
    // `write_real` sits at 14 and its value at 15. The index above u32 has an extra length octet,
    // so its contents start at 9. A priority with no contents reports offset 0 instead. Surplus
    // octets, or another tag in place of the priority, give a reject and not a decoding error.
    const Case cases[] = {
        {"property first", {0x19, 0x55}, Error::decoding(0, "WriteProperty expected context tag 0 for object-id")},
        {"object truncated", {0x0C, 0x00}, Error::decoding(1, "WriteProperty truncated at object-id")},
        {"property truncated", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1B, 0x55},
         Error::decoding(6, "WriteProperty property-id truncated")},
        {"ends after the property", reference, Error::decoding(7, "tag decode: offset beyond buffer length")},
        {"ends after the index", concat(reference, {0x29, 0x01}),
         Error::decoding(9, "tag decode: offset beyond buffer length")},
        {"index above u32", concat(reference, {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3E, 0x3F}),
         Error::decoding(9, "WriteProperty array-index 4294967296 exceeds u32")},
        {"value without its tag", concat(reference, real_72),
         Error::decoding(7, "WriteProperty expected opening tag 3")},
        {"index as opening tag 2", concat(reference, {0x2E, 0x2F}),
         Error::decoding(7, "WriteProperty expected opening tag 3")},
        {"value unclosed", concat(reference, {0x3E, 0x21, 0x01}), Error::decoding(8, "missing closing tag 3")},
        {"priority 0", concat(write_real, {0x49, 0x00}),
         Error::decoding(15, "WriteProperty priority 0 out of range 1-16")},
        {"priority 17", concat(write_real, {0x49, 0x11}),
         Error::decoding(15, "WriteProperty priority 17 out of range 1-16")},
        {"context tag 5 for the priority", concat(write_real, {0x59, 0x08}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"priority truncated", concat(write_real, {0x4A, 0x08}),
         Error::decoding(15, "WriteProperty truncated at priority")},
        {"priority without contents", concat(write_real, {0x48}),
         Error::decoding(0, "unsigned requires 1-8 bytes, got 0")},
        {"trailing data", concat(write_real, {0x49, 0x08, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(WritePropertyRequest::decode(c.data), c.error)) << c.name;
    }
}

TEST(WritePropertyRequest, AcceptsLegacyEventParametersBeforeTheEndOrAFinalPriority) {
    // Property 83, with the value opened at offset 7, so the value itself starts at offset 8.
    const Octets head = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x53, 0x3E};
    const Octets body = {0xFE, 0xFF, 0x21, 0x01, 0xFF, 0xFF};
    const Octets closed = concat(concat(head, body), {0x3F});

    auto at_end = WritePropertyRequest::decode(closed);
    ASSERT_TRUE(at_end) << to_debug(at_end.error());
    // The octets between opening and closing tag 3 come back exactly as sent, without the
    // enclosing tags.
    EXPECT_EQ(at_end->value, body);
    EXPECT_FALSE(at_end->priority);

    auto with_priority = WritePropertyRequest::decode(concat(closed, {0x49, 0x08}));
    ASSERT_TRUE(with_priority) << to_debug(with_priority.error());
    EXPECT_EQ(with_priority->value, body);
    EXPECT_EQ(with_priority->priority, 8);

    // The closing tag counts only when the data ends there or when one complete priority finishes
    // it. Any other follower makes the value itself fail at its start, offset 8, where an ordinary
    // value followed by the same octets gives TOO_MANY_ARGUMENTS.
    for (const Octets& follower : {Octets{0x49, 0x08, 0x00}, Octets{0x59, 0x08}}) {
        EXPECT_TRUE(test::is_decoding_error(WritePropertyRequest::decode(concat(closed, follower)), 8,
                                            "legacy EventParameters value is missing its closing tags"));
    }
}

}  // namespace
}  // namespace bacnet::write_property_test
