/*
 * Tests single-property reads: the request names an object, a property and an optional array index
 * under context tags 0 to 2, and the acknowledgement repeats them and adds the value between
 * opening and closing tag 3. Messages are assembled from a shared reference of seven octets,
 * decoded, and compared as whole records or as exact errors. The two decoders differ in one
 * respect worth keeping: surplus octets make a request a reject with a reason, but make an
 * acknowledgement a decoding error with an offset.
 */
#include "bacnet/services/read_property.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::read_property_test {
namespace {

using test::Octets;

// The first argument is copied, which lets the shared reference begin many messages and lets calls
// nest.
Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Object (0, 1), property 85.
const Octets reference = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};
const ObjectIdentifier analog_input_1{ObjectType{0}, 1};

TEST(ReadPropertyRequest, DecodesWithAndWithoutArrayIndex) {
    auto plain = ReadPropertyRequest::decode(reference);
    ASSERT_TRUE(plain) << to_debug(plain.error());
    EXPECT_EQ(*plain, (ReadPropertyRequest{analog_input_1, PropertyIdentifier{85}, std::nullopt}));

    // Context tag 2 directly after the property is the index; without it the optional stays empty,
    // as the plain case shows.
    auto indexed = ReadPropertyRequest::decode(concat(reference, {0x29, 0x03}));
    ASSERT_TRUE(indexed) << to_debug(indexed.error());
    EXPECT_EQ(indexed->array_index, 3u);
}

TEST(ReadPropertyRequest, RefusesAnObjectTypeBeyondTenBitsAndAppendsNothing) {
    ByteBuffer buffer;
    // The type field has 10 bits, so 1023 is the largest and 1024 the first refused. Property and
    // index are valid here, which isolates the object type as the cause. The empty buffer
    // afterwards shows that a failed encode leaves no partial request behind.
    const auto written =
        ReadPropertyRequest::encode({ObjectIdentifier{ObjectType{1024}, 1}, PropertyIdentifier{85}, 2u}, buffer);
    EXPECT_TRUE(test::is_error<Error::Encoding>(written, "object type 1024 exceeds the 10-bit maximum 1023"));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReadPropertyRequest, EncodesAndRoundTrips) {
    // Uses the largest instance and index to fill their fields. Device is type 8, so type and
    // instance combine to 0x023FFFFF. Property 4194303 fits in three octets and gets 0x1B, while
    // the index needs four and gets 0x2C.
    const ReadPropertyRequest request{ObjectIdentifier{ObjectType::DEVICE, 4194303}, PropertyIdentifier{4194303},
                                      4294967295u};
    ByteBuffer buffer;
    EXPECT_TRUE(ReadPropertyRequest::encode(request, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), (Octets{0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x1B, 0x3F, 0xFF, 0xFF, 0x2C, 0xFF,
                                               0xFF, 0xFF, 0xFF}));
    auto decoded = ReadPropertyRequest::decode(buffer.span());
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, request);
}

TEST(ReadPropertyRequest, RefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Contents errors point past the tag: the oversized property has a two-octet tag at 5 and 6,
    // so it is reported at 7. Once the property is read, anything except a primitive context tag 2
    // counts as a surplus argument, which is why tag 3 and opening tag 2 give the same reject as
    // trailing octets. A truncated index is recognised as an index, so it remains a decoding
    // error.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"property first", {0x19, 0x55},
         Error::decoding(0, "ReadProperty request expected context tag 0 for object-id")},
        {"object truncated", {0x0C, 0x00, 0x00}, Error::decoding(1, "ReadProperty request truncated at object-id")},
        {"object of 3 octets", {0x0B, 0x00, 0x00, 0x01, 0x19, 0x55},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {"no property", {0x0C, 0x00, 0x00, 0x00, 0x01}, Error::decoding(5, "tag decode: offset beyond buffer length")},
        {"property as tag 2", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x29, 0x55},
         Error::decoding(5, "ReadProperty request property-id expected context tag 1")},
        {"property truncated", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1A, 0x55},
         Error::decoding(6, "ReadProperty request property-id truncated")},
        {"property above u32", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(7, "ReadProperty request property-id 4294967296 exceeds u32")},
        {"context tag 3 for the index", concat(reference, {0x39, 0x03}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"opening tag 2 for the index", concat(reference, {0x2E, 0x2F}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"index truncated", concat(reference, {0x2A, 0x03}),
         Error::decoding(8, "ReadProperty request array-index truncated")},
        {"trailing data", concat(reference, {0x29, 0x03, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(ReadPropertyRequest::decode(c.data), c.error)) << c.name;
    }
}

TEST(ReadPropertyACK, DecodesAndRoundTrips) {
    // Reference, index 3, then the value wrapped in 0x3E and 0x3F; the wrapper is not part of the
    // decoded value.
    const Octets data = concat(reference, concat(concat({0x29, 0x03, 0x3E}, real_72), {0x3F}));
    auto decoded = ReadPropertyACK::decode(data);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    const ReadPropertyACK expected{analog_input_1, PropertyIdentifier{85}, 3u, real_72};
    EXPECT_EQ(*decoded, expected);

    ByteBuffer buffer;
    EXPECT_TRUE(ReadPropertyACK::encode(expected, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), data);

    // A constructed value, and an empty one, come back whole.
    for (const Octets& value : {Octets{0x0E, 0x21, 0x01, 0x3E, 0x3F, 0x0F}, Octets{}}) {
        ByteBuffer out;
        const ReadPropertyACK ack{analog_input_1, PropertyIdentifier{85}, std::nullopt, value};
        EXPECT_TRUE(ReadPropertyACK::encode(ack, out).has_value());
        auto back = ReadPropertyACK::decode(out.span());
        ASSERT_TRUE(back) << to_debug(back.error());
        EXPECT_EQ(back->value, value);
    }
}

TEST(ReadPropertyACK, RefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Seven octets when wrapped: an opening tag, five octets of Real and a closing tag. Rows
    // append it so that an earlier fault is the only one in the message.
    const Octets value = concat(concat({0x3E}, real_72), {0x3F});
    // After the property at offset 7, either an index or opening tag 3 may follow. Opening tag 2
    // is not accepted as an index, so the error asks for tag 3 at 7. Unlike the request, the
    // acknowledgement cannot end there: stopping after the property or the index is an error at 7
    // or 9. An unclosed value is reported at 8, its first content octet, and trailing data at 14,
    // after seven octets of reference and seven of value.
    const Case cases[] = {
        {"property first", {0x19, 0x55}, Error::decoding(0, "ReadPropertyACK expected context tag 0 for object-id")},
        {"object truncated", {0x0C, 0x00}, Error::decoding(1, "ReadPropertyACK truncated at object-id")},
        {"property above u32", concat({0x0C, 0x00, 0x00, 0x00, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, value),
         Error::decoding(7, "ReadPropertyACK property-id 4294967296 exceeds u32")},
        {"ends after the property", reference, Error::decoding(7, "tag decode: offset beyond buffer length")},
        {"ends after the index", concat(reference, {0x29, 0x03}),
         Error::decoding(9, "tag decode: offset beyond buffer length")},
        {"index as opening tag 2", concat(reference, {0x2E, 0x21, 0x01, 0x2F}),
         Error::decoding(7, "ReadPropertyACK expected opening tag 3")},
        {"index above u32", concat(concat(reference, {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), value),
         Error::decoding(9, "ReadPropertyACK array-index 4294967296 exceeds u32")},
        {"value without its tag", concat(reference, real_72),
         Error::decoding(7, "ReadPropertyACK expected opening tag 3")},
        {"value as opening tag 4", concat(reference, {0x4E, 0x4F}),
         Error::decoding(7, "ReadPropertyACK expected opening tag 3")},
        {"value unclosed", concat(reference, {0x3E, 0x21, 0x01}), Error::decoding(8, "missing closing tag 3")},
        {"trailing data", concat(concat(reference, value), {0x00}),
         Error::decoding(14, "ReadPropertyACK has trailing data")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(ReadPropertyACK::decode(c.data), c.error)) << c.name;
    }
}

TEST(ReadPropertyACK, AcceptsLegacyEventParametersOnlyAtTheEnd) {
    // Property 0x53 is 83, event parameters in the standard's numbering. The head ends with
    // opening tag 3 at 7, so the value starts at 8.
    const Octets head = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x53, 0x3E};
    const Octets body = {0xFE, 0xFF, 0x21, 0x01, 0xFF, 0xFF};
    // Here the body is directly followed by 0x3F and nothing else, and it comes back unchanged,
    // including its leading 0xFE 0xFF and closing 0xFF 0xFF.
    auto decoded = ReadPropertyACK::decode(concat(concat(head, body), {0x3F}));
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(decoded->value, body);

    // The same message with two more octets after 0x3F is refused. The error is placed at the
    // start of the value, not at the extra octets, so this property does not produce the usual
    // trailing data message.
    EXPECT_TRUE(test::is_decoding_error(ReadPropertyACK::decode(concat(concat(head, body), {0x3F, 0x49, 0x01})), 8,
                                        "legacy EventParameters value is missing its closing tags"));
}

}  // namespace
}  // namespace bacnet::read_property_test
