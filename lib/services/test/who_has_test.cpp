/*
 * Checks Who-Has in both directions and I-Have in the encoding direction, against octets written
 * by hand. A valid Who-Has is encoded, compared, then decoded again from the literal octets, so
 * one table serves both halves. Refused input has its own table with the exact error expected,
 * offsets included. The request is optional limits under context tags 0 and 1, then one object
 * choice under tag 2 or 3, and most bad cases break one step of that order.
 */
#include "bacnet/services/who_has.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bacnet::who_has_test {
namespace {

using test::Octets;

// Packed as the type in the upper 10 bits and the instance in the lower 22: 2 shifted left by 22
// is 0x00800000, plus 5 gives the octets 00 80 00 05 seen throughout.
const ObjectIdentifier analog_value_5{ObjectType{2}, 5};

TEST(WhoHasRequest, EncodesAndDecodesEveryForm) {
    struct Case {
        const char* name;
        WhoHasRequest request;
        Octets octets;
    };
    // A lone limit is written and read back as it is, unlike in Who-Is, where the encoder drops
    // it. A name counts its character set octet in the length: "AB" is 0x3B with three octets, and
    // an empty name is still 0x39 0x00.
    const Case cases[] = {
        {"identifier, both limits", {0u, 10u, {WhoHasObject::Identifier{analog_value_5}}},
         {0x09, 0x00, 0x19, 0x0A, 0x2C, 0x00, 0x80, 0x00, 0x05}},
        {"name, high limit only",
         {std::nullopt, 10u, {WhoHasObject::Name{"AB"}}},
         {0x19, 0x0A, 0x3B, 0x00, 0x41, 0x42}},
        {"name, low limit only", {7u, std::nullopt, {WhoHasObject::Name{"AB"}}}, {0x09, 0x07, 0x3B, 0x00, 0x41, 0x42}},
        {"identifier, no limits", {std::nullopt, std::nullopt, {WhoHasObject::Identifier{analog_value_5}}},
         {0x2C, 0x00, 0x80, 0x00, 0x05}},
        {"empty name", {std::nullopt, std::nullopt, {WhoHasObject::Name{""}}}, {0x39, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(WhoHasRequest::encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        // Reads the literal octets and not the buffer, so matching mistakes in encoder and decoder
        // cannot cancel out.
        auto decoded = WhoHasRequest::decode(c.octets);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request);
    }
}

// The first data has a length of 5: character set 4, then two octets per letter. The decoded name
// is compared in its converted form, so re-encoding it need not give the same octets.
TEST(WhoHasRequest, DecodesOtherCharacterSetsAndRefusesSurplusOctets) {
    // UCS-2 "AB".
    const Octets data = {0x3D, 0x05, 0x04, 0x00, 0x41, 0x00, 0x42};
    auto decoded = WhoHasRequest::decode(data);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    // as() gives a null pointer when the object holds the other alternative, so this must pass
    // before the name is read.
    ASSERT_NE(decoded->object.as<WhoHasObject::Name>(), nullptr);
    EXPECT_EQ(decoded->object.as<WhoHasObject::Name>()->object_name, "AB");
    // Then octets no Who-Has defines: arguments too many.
    EXPECT_TRUE(test::fails_with(WhoHasRequest::decode(Octets{0x3D, 0x05, 0x04, 0x00, 0x41, 0x00, 0x42, 0x49, 0x01}),
                                 Error::reject(RejectReason::TOO_MANY_ARGUMENTS)));
}

TEST(WhoHasRequest, RefusesBadServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Offsets point at the element that failed: with limits only, 4 is the end of the data, where
    // the object choice should begin. 0x3E has the right tag number but is an opening tag, and
    // 0xC4 is an identifier with an application tag, so neither counts as a choice. A limit of
    // 2^32 is reported at its tag, 0 or 2, while a cut-off limit gives the octets needed and
    // present, 3 and 2.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"limits only", {0x09, 0x00, 0x19, 0x0A}, Error::decoding(4, "tag decode: offset beyond buffer length")},
        {"context tag 4", {0x19, 0x0A, 0x49, 0x01}, Error::decoding(2, "WhoHas expected context tag 2 or 3")},
        {"application identifier", {0xC4, 0x00, 0x80, 0x00, 0x05},
         Error::decoding(0, "WhoHas expected context tag 2 or 3")},
        {"opening tag 3", {0x3E, 0x3F}, Error::decoding(0, "WhoHas expected context tag 2 or 3")},
        {"application Boolean", {0x11}, Error::decoding(0, "WhoHas expected context tag 2 or 3")},
        {"object choice truncated", {0x2C, 0x00, 0x80}, Error::decoding(1, "WhoHas truncated at object choice")},
        {"identifier of 3 octets", {0x2B, 0x00, 0x80, 0x00},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {"low above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x39, 0x00},
         Error::decoding(0, "WhoHas low-limit 4294967296 exceeds u32")},
        {"high above u32", {0x09, 0x00, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x39, 0x00},
         Error::decoding(2, "WhoHas high-limit 4294967296 exceeds u32")},
        {"low limit truncated", {0x0A, 0x00}, Error::buffer_too_short(3, 2)},
        {"name in an unsupported character set", {0x3A, 0x03, 0x41}, Error::decoding(0, "unsupported charset: 3")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(WhoHasRequest::decode(c.data), c.error)) << c.name;
    }
}

// These fields have application tags, not the context tags of Who-Has: 0xC4 for both identifiers
// and 0x73 for the name. Device is type 8, so device 1 packs to 02 00 00 01.
TEST(IHaveRequest, EncodesItsThreeFields) {
    ByteBuffer buffer;
    ASSERT_TRUE(IHaveRequest::encode({ObjectIdentifier{ObjectType::DEVICE, 1}, analog_value_5, "AB"}, buffer));
    EXPECT_EQ(test::octets_of(buffer), (Octets{0xC4, 0x02, 0x00, 0x00, 0x01, 0xC4, 0x00, 0x80, 0x00, 0x05, 0x73, 0x00,
                                               0x41, 0x42}));
}

}  // namespace
}  // namespace bacnet::who_has_test
