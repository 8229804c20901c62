/*
 * Pins down, octet by octet, how property values are read, skipped, validated and written. Tables
 * give wire octets, with the value or error they must lead to, and loops pass them to the helpers
 * in namespace test, which work from a given offset. Reading and skipping must agree on end
 * position and error, while validation also refuses some octets that reading takes. The writing
 * tests run the other way, and the last one encodes what was just decoded. No state is shared
 * between tests, so their order does not matter.
 */
#include "bacnet/encoding/application_value.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bacnet::application_value_test {
namespace {

using test::fails_with;
using test::Octets;
using test::octets_of;
using PV = PropertyValue;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

TEST(DecodeApplicationValue, DecodesEachKind) {
    struct Case {
        Octets data;
        std::size_t offset;
        PropertyValue value;
        std::size_t next;
    };
    // The high four bits of a tag octet hold the tag number, and the low three the length, where 5
    // means that the length follows in its own octet. So 25 08 is tag 2 with eight octets of
    // contents, and next is 1 + 1 + 8 = 10. BOOLEAN keeps its value in the length bits and has no
    // contents. An object identifier puts the type above 22 instance bits: 00 C0 00 01 is type 3,
    // instance 1. Context-tagged and constructed elements come back as raw octets, tags included.
    const std::vector<Case> cases = {
        {{0x00}, 0, PV::Null{}, 1},
        {{0x10}, 0, PV::Boolean{false}, 1},
        {{0x11}, 0, PV::Boolean{true}, 1},
        {{0x21, 0x05}, 0, PV::Unsigned{5}, 2},
        {{0x21, 0x00}, 0, PV::Unsigned{0}, 2},
        {{0x22, 0x00, 0x05}, 0, PV::Unsigned{5}, 3},
        {{0x25, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
         PV::Unsigned{std::numeric_limits<std::uint64_t>::max()}, 10},
        {{0x31, 0x80}, 0, PV::Signed{-128}, 2},
        {{0x32, 0x00, 0x05}, 0, PV::Signed{5}, 3},  // redundant sign octet is accepted here
        {{0x44, 0x3F, 0x80, 0x00, 0x00}, 0, PV::Real{1.0F}, 5},
        {{0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 0, PV::Double{1.0}, 10},
        {{0x60}, 0, PV::OctetString{}, 1},
        {{0x63, 0x01, 0x02, 0x03}, 0, PV::OctetString{{0x01, 0x02, 0x03}}, 4},
        {{0x75, 0x06, 0x00, 'h', 'e', 'l', 'l', 'o'}, 0, PV::CharacterString{"hello"}, 8},
        {{0x75, 0x05, 0x04, 0x00, 0x41, 0x00, 0xE9}, 0, PV::CharacterString{"A\xC3\xA9"}, 7},
        {{0x82, 0x05, 0xA0}, 0, PV::BitString{5, {0xA0}}, 3},
        {{0x94, 0xFF, 0xFF, 0xFF, 0xFF}, 0, PV::Enumerated{4294967295U}, 5},
        {{0xA4, 0x7C, 0x05, 0x11, 0x05}, 0, Date{124, 5, 17, 5}, 5},
        {{0xB4, 0x17, 0x3B, 0xFF, 0x00}, 0, Time{23, 59, 255, 0}, 5},
        {{0xC4, 0x00, 0xC0, 0x00, 0x01}, 0, ObjectIdentifier(ObjectType{3}, 1), 5},
        {{0x09, 0x05}, 0, PV::ApplicationData{{0x09, 0x05}}, 2},
        {{0xF9, 0x20, 0x07}, 0, PV::ApplicationData{{0xF9, 0x20, 0x07}}, 3},
        {{0x2E, 0x21, 0x05, 0x2F}, 0, PV::ApplicationData{{0x2E, 0x21, 0x05, 0x2F}}, 4},
        {{0x3E, 0x0E, 0x0F, 0x3F, 0x21}, 0, PV::ApplicationData{{0x3E, 0x0E, 0x0F, 0x3F}}, 4},
        // Only the element at the offset is read.
        {{0x11, 0x21, 0x07, 0x11}, 1, PV::Unsigned{7}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const auto decoded = test::read_at(c.data, c.offset, test::read_value);
        // An ASSERT leaves the whole test, so later rows are not tried after a failed decode; the
        // trace above tells which row it was.
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), c.value);
        EXPECT_EQ(decoded.next, c.next);
        // Skipping must land exactly where reading does, or code that steps over an element would
        // start the next one in the wrong place.
        EXPECT_EQ(test::stopped_at(test::read_at(c.data, c.offset, test::skip_value)), c.next);
    }
}

TEST(DecodeApplicationValue, RefusesMalformedElements) {
    struct Case {
        Octets data;
        Error error;
    };
    // Positions depend on which layer finds the fault. ENUMERATED 95 05 01 00 00 00 00 holds 2^32,
    // one above the u32 limit, and is reported at 2, where its contents begin. A missing closing
    // tag is reported at 1, just after the opening tag. The pair in buffer_too_short is octets
    // needed, then octets present: 22 01 needs one tag octet and two of contents, so 3 against 2.
    const std::vector<Case> cases = {
        {{0x01, 0x00}, at(0, "application NULL must have no contents")},
        {{0x12}, at(0, "application BOOLEAN L/V/T must be 0 or 1")},
        {{0x95, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, at(2, "ENUMERATED exceeds u32")},
        {{0x2F}, at(0, "unexpected closing tag")},
        {{0xD0}, at(0, "unknown application tag number 13")},
        {{0xF0, 0x20}, at(0, "unknown application tag number 32")},
        {{0x22, 0x01}, Error::buffer_too_short(3, 2)},
        {{0x0A, 0x01}, Error::buffer_too_short(3, 2)},
        {{0xD1}, Error::buffer_too_short(2, 1)},  // the bounds come before the tag number
        {{0x2E, 0x21, 0x05}, at(1, "missing closing tag 2")},
        {{0x2E, 0x3F}, at(1, "closing tag 3 does not match opening tag 2")},
        // Contents decoders report positions within the contents.
        {{0x73, 0x01, 0x00, 0x41}, at(0, "unsupported charset: 1")},
        {{0x43, 0x00, 0x00, 0x00}, at(0, "Real expects exactly 4 bytes, got 3")},
        {{0x20}, at(0, "unsigned requires 1-8 bytes, got 0")},
        {{0x35, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}, at(0, "signed requires 1-4 bytes, got 5")},
        {{0x81, 0x08}, at(0, "BitString unused_bits must be 0-7, got 8")},
        {{0xC3, 0x00, 0x00, 0x00}, at(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {{}, at(0, "tag decode: offset beyond buffer length")},
        {{0x06}, at(0, "reserved application tag L/V/T")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, test::read_value), c.error));
        // Skipping gives the same error as reading even for faults inside the contents, such as an
        // unsupported charset, so it cannot merely jump over the stated length.
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, test::skip_value), c.error));
    }
}

TEST(DecodeWholePropertyValue, KeepsEveryElement) {
    // An object list of two: both come back, in order.
    const Octets two{0xC4, 0x02, 0x00, 0x00, 0x01, 0xC4, 0x00, 0x00, 0x00, 0x02};
    // Two or more elements become a List. The first identifier, 02 00 00 01, has 8 above the 22
    // instance bits, hence type 8, instance 1.
    EXPECT_EQ(decode_whole_property_value(two),
              Result<PV>(PV(PV::List{{PV(ObjectIdentifier(ObjectType(8), 1)), PV(ObjectIdentifier(ObjectType(0), 2))}})));
    // A single element comes back bare, not as a list of one.
    EXPECT_EQ(decode_whole_property_value(Octets{0x44, 0x42, 0x90, 0x00, 0x00}), Result<PV>(PV(PV::Real{72.0f})));
    // Empty input is a valid empty list, neither an error nor Null.
    EXPECT_EQ(decode_whole_property_value(Octets{}), Result<PV>(PV(PV::List{})));
    // A fault in a later element is reported, not dropped.
    EXPECT_EQ(decode_whole_property_value(Octets{0x21, 0x05, 0x2F}), Result<PV>(fail(at(2, "unexpected closing tag"))));
}

TEST(EncodedPropertyValue, GivesTheWholeEncodingOrNothing) {
    EXPECT_EQ(encoded_property_value(PV::Real{72.0f}), Result<Octets>(Octets{0x44, 0x42, 0x90, 0x00, 0x00}));
    // A list whose second element cannot be written gives its error, not the first element.
    const PV list = PV::List{{PV(PV::Unsigned{5}), PV(ObjectIdentifier(ObjectType(2000), 1))}};
    const auto refused = encoded_property_value(list);
    ASSERT_FALSE(refused);
    // The list adds no wording or position of its own: its error equals that of the identifier
    // encoded alone.
    EXPECT_EQ(refused.error(), encoded_property_value(PV(ObjectIdentifier(ObjectType(2000), 1))).error());
}

TEST(ValidateApplicationValue, AcceptsWellFormedElements) {
    // The two-octet signed rows sit at the edge of the shortest-form rule. FF 7F is -129 and 00 80
    // is 128; dropping the first octet would turn them into 127 and -128, so the sign octet is
    // needed. In the first UCS-4 row the length 9 is one charset octet plus two characters of
    // four.
    const std::vector<Octets> cases = {
        {0x73, 0x01, 0x03, 0xA4},                                // DBCS, code page, no characters
        {0x72, 0x02, 0x41},                                      // JIS X 0208, unchecked
        {0x75, 0x09, 0x03, 0, 0, 0, 0x41, 0, 0x10, 0xFF, 0xFF},  // UCS-4 A, U+10FFFF
        {0x71, 0x03},                                            // UCS-4, empty
        {0x75, 0x06, 0x00, 'h', 'e', 'l', 'l', 'o'},
        {0x73, 0x04, 0x00, 0x41},
        {0x72, 0x05, 0xE9},
        {0x31, 0x80},
        {0x32, 0xFF, 0x7F},
        {0x32, 0x00, 0x80},
        {0x21, 0x05},
        {0x10},
        {0x82, 0x05, 0xA0},
    };
    for (const auto& data : cases) {
        SCOPED_TRACE(testing::PrintToString(data));
        const auto next = test::stopped_at(test::read_at(data, 0, test::validate_value));
        ASSERT_TRUE(next.has_value()) << to_debug(next.error());
        EXPECT_EQ(*next, data.size());
    }
}

TEST(ValidateApplicationValue, RefusesWhatDecodingAccepts) {
    struct Case {
        Octets data;
        Error error;
    };
    // In 00 05 and FF 80 the second octet already carries the right sign, so the first is
    // redundant. The last UCS-4 row reports 7 because tag, length, charset and the first character
    // take positions 0 to 6; its value 110000 is one past the highest code point. By contrast, the
    // invalid UTF-8 row reports 1, counted within the contents, although the octet is at 2 in the
    // buffer.
    const std::vector<Case> cases = {
        {{0x09, 0x05}, at(0, "expected an application-tagged value")},
        {{0x0E, 0x0F}, at(0, "expected an application-tagged value")},
        {{0x32, 0x00, 0x05}, at(0, "signed contains a redundant sign octet")},
        {{0x32, 0xFF, 0x80}, at(0, "signed contains a redundant sign octet")},
        {{0x33, 0x00, 0x00}, Error::buffer_too_short(4, 3)},
        // Positions of the character-set checks are absolute.
        {{0x70}, at(1, "CharacterString requires a character-set octet")},
        {{0x71, 0x06}, at(1, "reserved character set: 6")},
        {{0x72, 0x01, 0x03}, at(2, "DBCS CharacterString requires a two-octet code page")},
        {{0x74, 0x03, 0x00, 0x00, 0x00}, at(2, "UCS-4 CharacterString length must be a multiple of four")},
        {{0x75, 0x05, 0x03, 0x00, 0x00, 0xD8, 0x00}, at(3, "invalid UCS-4 code point")},
        {{0x75, 0x09, 0x03, 0, 0, 0, 0x41, 0x00, 0x11, 0x00, 0x00}, at(7, "invalid UCS-4 code point")},
        {{0x73, 0x03}, Error::buffer_too_short(4, 2)},
        // The converting decoder's own positions pass through.
        {{0x73, 0x00, 0xC3, 0x28}, at(1, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0")},
        {{0x74, 0x04, 0xD8, 0x00, 0x00}, at(1, "UCS-2 data must have even length")},
        // Every other tag gets the decoder's checks.
        {{0x12}, at(0, "application BOOLEAN L/V/T must be 0 or 1")},
        {{0x22, 0x01}, Error::buffer_too_short(3, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, test::validate_value), c.error));
    }
}

TEST(EncodePropertyValue, WritesEachKind) {
    struct Case {
        PropertyValue value;
        Octets octets;
    };
    // Integers take the fewest octets that keep the value: -200 needs two, since one reaches only
    // -128, and 128 needs a leading zero to stay positive. Zero still takes one octet. Lists have
    // no tag of their own, so nested ones are flattened and an empty one writes nothing. Text is
    // written with charset 0, which leaves one octet of contents for an empty string.
    const std::vector<Case> cases = {
        {PV::Null{}, {0x00}},
        {PV::Boolean{false}, {0x10}},
        {PV::Boolean{true}, {0x11}},
        {PV::Unsigned{0}, {0x21, 0x00}},
        {PV::Unsigned{256}, {0x22, 0x01, 0x00}},
        {PV::Unsigned{std::uint64_t{1} << 56}, {0x25, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {PV::Signed{-1}, {0x31, 0xFF}},
        {PV::Signed{-200}, {0x32, 0xFF, 0x38}},
        {PV::Signed{128}, {0x32, 0x00, 0x80}},
        {PV::Real{1.0F}, {0x44, 0x3F, 0x80, 0x00, 0x00}},
        {PV::Double{1.0}, {0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {PV::OctetString{{0xDE, 0xAD}}, {0x62, 0xDE, 0xAD}},
        {PV::CharacterString{"A"}, {0x72, 0x00, 0x41}},
        {PV::CharacterString{""}, {0x71, 0x00}},
        {PV::BitString{3, {0xA8}}, {0x82, 0x03, 0xA8}},
        {PV::Enumerated{256}, {0x92, 0x01, 0x00}},
        {Date{124, 5, 17, 255}, {0xA4, 0x7C, 0x05, 0x11, 0xFF}},
        {Time{23, 59, 0, 99}, {0xB4, 0x17, 0x3B, 0x00, 0x63}},
        {ObjectIdentifier(ObjectType{8}, 4194303), {0xC4, 0x02, 0x3F, 0xFF, 0xFF}},
        {PV::List{{PV::Unsigned{1}, PV::Boolean{true}}}, {0x21, 0x01, 0x11}},
        {PV::List{}, {}},
        {PV::List{{PV::List{{PV::Null{}}}, PV::List{}, PV::Enumerated{1}}}, {0x00, 0x91, 0x01}},
        {PV::ApplicationData{{0x2E, 0x21, 0x05, 0x2F}}, {0x2E, 0x21, 0x05, 0x2F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.value));
        ByteBuffer buffer;
        buffer.put_u8(0x99);  // values append to what is there
        ASSERT_TRUE(encode_property_value(buffer, c.value).has_value());
        Octets expected{0x99};
        expected.insert(expected.end(), c.octets.begin(), c.octets.end());
        EXPECT_EQ(octets_of(buffer), expected);
    }
}

TEST(EncodePropertyValue, WritesDecodedElementsBackUnchanged) {
    // Rows must already be in the form the encoder writes. 22 00 05, for example, would not fit
    // here: it decodes to the same Unsigned 5 as 21 05, so the longer form is lost.
    const std::vector<Octets> cases = {
        {0x09, 0x05},
        {0xF9, 0x20, 0x07},
        {0x1D, 0x05, 1, 2, 3, 4, 5},
        {0x0E, 0x0F},
        {0x2E, 0x21, 0x05, 0x2F},
        {0x3E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x65, 0x05, 1, 2, 3, 4, 5, 0x1F, 0x11, 0x3F},
        {0xFE, 0x20, 0x10, 0xFF, 0x20},
        {0x65, 0x05, 1, 2, 3, 4, 5},
        {0x74, 0x00, 'a', 'b', 'c'},
        {0x82, 0x03, 0xA8},
    };
    for (const auto& data : cases) {
        SCOPED_TRACE(testing::PrintToString(data));
        const auto decoded = test::read_at(data, 0, test::read_value);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        // Checked before encoding, because a decode that stopped early would leave part of the row
        // untested.
        EXPECT_EQ(decoded.next, data.size());
        ByteBuffer buffer;
        ASSERT_TRUE(encode_property_value(buffer, decoded.value()).has_value());
        EXPECT_EQ(octets_of(buffer), data);
    }
}

}  // namespace
}  // namespace bacnet::application_value_test
