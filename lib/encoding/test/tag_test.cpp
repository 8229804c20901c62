/*
 * Pins the octets of tag headers in both directions and the two readers built on them. Decoding
 * accepts only the shortest form of a number or length, the form that encode_tag writes, so the
 * round trips are exact. read_enclosed walks over whole elements up to the closing tag that
 * matches an opening tag already consumed. read_optional_context looks at one element and treats a
 * different tag as absent, but a malformed one as an error. Offsets, in results as in decoding
 * errors, count from the start of the buffer.
 */
#include "bacnet/encoding/tag.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bacnet::tag_test {
namespace {

using test::is_decoding_error;
using test::Octets;
using test::octets_of;

constexpr auto App = TagClass::Application;
constexpr auto Ctx = TagClass::Context;

// Leaves out the last two fields, which mark opening and closing tags, so a comparison also checks
// that neither mark is set.
Tag primitive(std::uint8_t number, TagClass tag_class, std::uint32_t lvt) { return Tag{number, tag_class, lvt}; }
// The length field is 0 here: the 6 or 7 in the low bits of the header is a marker and not a
// length.
Tag opening(std::uint8_t number) { return Tag{number, Ctx, 0, true, false}; }
Tag closing(std::uint8_t number) { return Tag{number, Ctx, 0, false, true}; }

TEST(DecodeTag, AcceptsCanonicalHeaders) {
    struct Case {
        Octets data;
        std::size_t offset;
        Tag tag;
        std::size_t next;
    };
    // The high four bits of the first octet hold the number, 0x08 marks context class and the low
    // three bits hold the length. A number of 15 moves to the next octet, a length of 5 to the
    // octets after that: 0xFD, 0x20, 0xFE, 0x01, 0x00 is context tag 32 with length 256. Only the
    // header is read, so 0x65, 0xFD succeeds although its 253 octets of contents are absent.
    const std::vector<Case> cases = {
        {{0x09, 0x05}, 0, primitive(0, Ctx, 1), 1},
        {{0x31, 0x05}, 0, primitive(3, App, 1), 1},
        {{0x10}, 0, primitive(1, App, 0), 1},
        {{0x11}, 0, primitive(1, App, 1), 1},
        {{0x3E}, 0, opening(3), 1},
        {{0x3F}, 0, closing(3), 1},
        {{0x0E}, 0, opening(0), 1},
        {{0x0F}, 0, closing(0), 1},
        {{0xF9, 0x0F, 0x05}, 0, primitive(15, Ctx, 1), 2},
        {{0xF4, 0xFE}, 0, primitive(254, App, 4), 2},
        {{0xFE, 0xFE}, 0, opening(254), 2},
        {{0xFF, 0x14}, 0, closing(20), 2},
        {{0x65, 0x05}, 0, primitive(6, App, 5), 2},
        {{0x65, 0xFD}, 0, primitive(6, App, 253), 2},
        {{0x65, 0xFE, 0x00, 0xFE}, 0, primitive(6, App, 254), 4},
        {{0x65, 0xFE, 0xFF, 0xFF}, 0, primitive(6, App, 65535), 4},
        {{0x65, 0xFF, 0x00, 0x01, 0x00, 0x00}, 0, primitive(6, App, 65536), 6},
        {{0x65, 0xFF, 0x00, 0x10, 0x00, 0x00}, 0, primitive(6, App, max_tag_length), 6},
        // Extended number first, then the extended length.
        {{0xFD, 0x20, 0xFE, 0x01, 0x00}, 0, primitive(32, Ctx, 256), 5},
        {{0x00, 0x00, 0x21, 0x07}, 2, primitive(2, App, 1), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const auto decoded = test::read_at(c.data, c.offset, test::read_tag);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), c.tag);
        EXPECT_EQ(decoded.next, c.next);
    }
}

TEST(DecodeTag, RefusesMalformedHeaders) {
    struct Case {
        Octets data;
        std::size_t offset;
        // Points at the field at fault, such as the extended number or the length digits. A
        // reserved marker or an excessive length is reported at the first octet of the tag.
        std::size_t error_offset;
        std::string message;
    };
    // Each longer form is refused when a shorter one would do: number 14 fits the first octet,
    // length 4 its low three bits, 253 a single octet and 65535 two. The last rows exceed the
    // length limit, one by a single octet.
    const std::vector<Case> cases = {
        {{}, 0, 0, "tag decode: offset beyond buffer length"},
        {{0x21}, 1, 1, "tag decode: offset beyond buffer length"},
        {{0x21}, 7, 7, "tag decode: offset beyond buffer length"},
        {{0x06}, 0, 0, "reserved application tag L/V/T"},
        {{0x07}, 0, 0, "reserved application tag L/V/T"},
        {{0xF6, 0x20}, 0, 0, "reserved application tag L/V/T"},
        {{0xF9}, 0, 1, "truncated extended tag number"},
        {{0xF9, 0x0E}, 0, 1, "invalid extended tag number 14"},
        {{0xF9, 0x00}, 0, 1, "invalid extended tag number 0"},
        {{0xF9, 0xFF}, 0, 1, "invalid extended tag number 255"},
        {{0xAA, 0xF9, 0x0E}, 1, 2, "invalid extended tag number 14"},
        {{0x25}, 0, 1, "truncated extended length"},
        {{0xFD, 0x20}, 0, 2, "truncated extended length"},
        {{0x65, 0x00}, 0, 1, "non-canonical extended tag length 0"},
        {{0x65, 0x04}, 0, 1, "non-canonical extended tag length 4"},
        {{0x65, 0xFE, 0x00}, 0, 2, "truncated 2-byte extended length"},
        {{0x65, 0xFE, 0x00, 0xFD}, 0, 2, "non-canonical 2-byte extended tag length 253"},
        {{0x65, 0xFE, 0x00, 0x05}, 0, 2, "non-canonical 2-byte extended tag length 5"},
        {{0x65, 0xFF, 0x00, 0x00, 0xFF}, 0, 2, "truncated 4-byte extended length"},
        {{0x65, 0xFF, 0x00, 0x00, 0xFF, 0xFF}, 0, 2, "non-canonical 4-byte extended tag length 65535"},
        {{0x65, 0xFF, 0x00, 0x10, 0x00, 0x01}, 0, 0, "tag length (1048577) exceeds sanity limit (1048576)"},
        {{0x00, 0x00, 0xFD, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 2,
         "tag length (4294967295) exceeds sanity limit (1048576)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(is_decoding_error(test::read_at(c.data, c.offset, test::read_tag), c.error_offset, c.message));
    }
}

TEST(EncodeTag, WritesTheShortestForm) {
    ByteBuffer buffer;
    // 300 is above 253, so the marker 0xFE and two octets follow: 0x01, 0x2C.
    encode_tag(buffer, 2, App, 300);
    EXPECT_EQ(octets_of(buffer), (Octets{0x25, 0xFE, 0x01, 0x2C}));

    // encode_tag appends, so without clearing the earlier header would still be in front.
    buffer.clear();
    encode_tag(buffer, 20, Ctx, 2);
    EXPECT_EQ(octets_of(buffer), (Octets{0xFA, 0x14}));

    buffer.clear();
    // 70000 does not fit two octets, so the marker 0xFF and four octets are used; 70000 is
    // 0x00011170.
    encode_tag(buffer, 9, Ctx, 70000);
    EXPECT_EQ(octets_of(buffer), (Octets{0x9D, 0xFF, 0x00, 0x01, 0x11, 0x70}));
}

TEST(EncodeTag, RoundTripsEveryLengthFormAndNumberForm) {
    struct Length {
        std::uint32_t value;
        std::size_t length_octets;  // after the first octet and any extended number
    };
    // The lengths come in pairs on either side of a change of form: 4 and 5, 253 and 254, 65535
    // and 65536, then the largest length accepted.
    const std::vector<Length> lengths = {{0, 0},   {4, 0},     {5, 1},     {253, 1},
                                         {254, 3}, {65535, 3}, {65536, 5}, {max_tag_length, 5}};
    for (const std::uint8_t number : {0, 1, 14, 15, 20, 254}) {
        for (const TagClass tag_class : {App, Ctx}) {
            for (const auto& length : lengths) {
                SCOPED_TRACE(testing::Message() << "number " << int{number} << " length " << length.value);
                ByteBuffer buffer;
                encode_tag(buffer, number, tag_class, length.value);
                // One first octet, one more for a number above 14, then the length octets: number
                // 20 with length 254 takes 1 + 1 + 3 = 5.
                EXPECT_EQ(buffer.size(), 1 + (number > 14 ? 1 : 0) + length.length_octets);
                const auto decoded = test::read_at(buffer, 0, test::read_tag);
                ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
                EXPECT_EQ(decoded.value(), primitive(number, tag_class, length.value));
                EXPECT_EQ(decoded.next, buffer.size());
            }
        }
    }
}

TEST(EncodeTag, OpeningAndClosingTagsRoundTrip) {
    struct Case {
        std::uint8_t number;
        Octets opening;
        Octets closing;
    };
    // 14 is the last number that fits the first octet. From 15 on the high bits are all set and
    // the number follows, while the low bits still tell opening from closing.
    const std::vector<Case> cases = {
        {0, {0x0E}, {0x0F}},
        {3, {0x3E}, {0x3F}},
        {14, {0xEE}, {0xEF}},
        {15, {0xFE, 0x0F}, {0xFF, 0x0F}},
        {254, {0xFE, 0xFE}, {0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.number});
        ByteBuffer open;
        encode_opening_tag(open, c.number);
        EXPECT_EQ(octets_of(open), c.opening);
        EXPECT_EQ(test::read_at(open, 0, test::read_tag).value(), opening(c.number));

        ByteBuffer close;
        encode_closing_tag(close, c.number);
        EXPECT_EQ(octets_of(close), c.closing);
        EXPECT_EQ(test::read_at(close, 0, test::read_tag).value(), closing(c.number));
    }
}

TEST(ExtractContextValue, ReturnsTheEnclosedOctetsInPlace) {
    struct Case {
        // `start` lies just after the opening tag, which need not be in the data at all.
        Octets data;
        std::size_t start;
        std::uint8_t number;
        std::size_t length;  // of the value, from `start`
        // Lies past the closing tag, while the value stops before it. For 0xFE, 0x14 to 0xFF, 0x0F
        // the value has 6 octets and the two-octet closing tag 15 puts `next` at 8.
        std::size_t next;
    };
    const std::vector<Case> cases = {
        {{0x09, 0x01, 0x2E, 0x21, 0x05, 0x2F, 0x1F}, 0, 1, 6, 7},
        {{0x1E, 0x09, 0x01, 0x1F, 0x00}, 1, 1, 2, 4},
        {{0x1F}, 0, 1, 0, 1},
        // An application Boolean has no contents: 0x1F is the closing tag.
        {{0x10, 0x11, 0x1F}, 0, 1, 2, 3},
        // Contents that look like closing tags are skipped whole.
        {{0x09, 0x1F, 0x1F}, 0, 1, 2, 3},
        {{0x65, 0x05, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, 0, 1, 7, 8},
        {{0xFE, 0x14, 0x21, 0x00, 0xFF, 0x14, 0xFF, 0x0F}, 0, 15, 6, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const auto value = test::read_at(c.data, c.start, test::read_enclosed, c.number);
        ASSERT_TRUE(value.has_value()) << to_debug(value.error());
        // Equal addresses show that the result is a view into the input, not a copy, so the input
        // has to outlive it.
        EXPECT_EQ(value.value().data(), c.data.data() + c.start);
        EXPECT_EQ(value.value().size(), c.length);
        EXPECT_EQ(value.next, c.next);
    }
}

TEST(ExtractContextValue, RefusesUnbalancedOrTruncatedValues) {
    struct Case {
        Octets data;
        std::size_t start;
        std::uint8_t number;
        std::size_t error_offset;
        std::string message;
    };
    // A missing closing tag is reported at the start of the value, not where the data ran out. A
    // wrong closing tag is reported at its own offset and measured against the innermost open tag,
    // so 0x1F inside an open 2 is an error although it would close the outer value. Too little
    // data is reported where the contents begin: after 0x65, 0x06 that is offset 4.
    const std::vector<Case> cases = {
        {{}, 0, 1, 0, "missing closing tag 1"},
        {{0x1F}, 1, 1, 1, "missing closing tag 1"},
        {{0xAA, 0x21, 0x05}, 1, 1, 1, "missing closing tag 1"},
        {{0x2E, 0x21, 0x05, 0x2F}, 0, 1, 0, "missing closing tag 1"},
        {{0x3E, 0x2F}, 0, 1, 1, "closing tag 2 does not match opening tag 3"},
        {{0x2F}, 0, 1, 0, "closing tag 2 does not match opening tag 1"},
        {{0x2E, 0x1F}, 0, 1, 1, "closing tag 1 does not match opening tag 2"},
        {{0x21}, 0, 1, 1, "tag data overflows buffer: need 1 bytes at offset 1"},
        {{0x09, 0x00, 0x65, 0x06, 0x00}, 0, 1, 4, "tag data overflows buffer: need 6 bytes at offset 4"},
        {{0x09, 0x00, 0x06}, 0, 1, 2, "reserved application tag L/V/T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(is_decoding_error(test::read_at(c.data, c.start, test::read_enclosed, c.number), c.error_offset, c.message));
    }
}

TEST(ExtractContextValue, NestsUpToThirtyTwoTags) {
    // The outer tag plus `inner` opening tags, each closed again.
    auto nested = [](std::size_t inner) {
        Octets data(inner, 0x2E);
        data.insert(data.end(), inner, 0x2F);
        data.push_back(0x1F);
        return data;
    };

    // 31 inner tags and the outer one reach the limit of 32. The value is 31 opening and 31
    // closing octets, 62 in all, and the outer closing tag makes 63.
    const Octets deepest = nested(31);
    const auto accepted = test::read_at(deepest, 0, test::read_enclosed, 1);
    ASSERT_TRUE(accepted.has_value()) << to_debug(accepted.error());
    EXPECT_EQ(accepted.value().size(), 62u);
    EXPECT_EQ(accepted.next, 63u);

    // Closing tags give their depth back.
    Octets twice = nested(31);
    // Dropping the outer closing tag keeps the second run inside the same value. It then holds 62
    // opening tags but is never deeper than 32, so a count that was not lowered on closing would
    // refuse it.
    twice.pop_back();
    const Octets again = nested(31);
    twice.insert(twice.end(), again.begin(), again.end());
    EXPECT_TRUE(test::read_at(twice, 0, test::read_enclosed, 1).has_value());

    // The 32nd inner opening tag, at offset 31, would make the depth 33.
    EXPECT_TRUE(is_decoding_error(test::read_at(nested(32), 0, test::read_enclosed, 1), 31,
                                  "context tag nesting depth exceeds maximum (32)"));
}

TEST(DecodeOptionalContext, ReturnsContentsOfTheMatchingPrimitiveOnly) {
    struct Case {
        Octets data;
        std::size_t offset;
        std::uint8_t number;
        bool present;
        std::size_t contents_at;
        std::size_t length;
        std::size_t next;
    };
    // A present element without contents, 0x08, is distinct from an absent one. Another number,
    // application class, an opening or closing tag, and an offset at or beyond the end all count
    // as absent, not as errors.
    const std::vector<Case> cases = {
        {{0x09, 0x05}, 0, 0, true, 1, 1, 2},
        {{0x08}, 0, 0, true, 1, 0, 1},
        {{0x21, 0x1A, 0x01, 0x02}, 1, 1, true, 2, 2, 4},
        {{0xF9, 0x0F, 0x07}, 0, 15, true, 2, 1, 3},
        {{0x09, 0x05}, 0, 1, false, 0, 0, 0},
        {{0x09, 0x05}, 2, 0, false, 0, 0, 0},
        {{0x09, 0x05}, 9, 0, false, 0, 0, 0},
        {{}, 0, 0, false, 0, 0, 0},
        {{0x21, 0x05}, 0, 2, false, 0, 0, 0},
        {{0x0E, 0x0F}, 0, 0, false, 0, 0, 0},
        {{0x0F}, 0, 0, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const auto result = test::read_at(c.data, c.offset, test::read_optional_context, c.number);
        ASSERT_TRUE(result.has_value()) << to_debug(result.error());
        // Two layers: the outer result says whether reading succeeded, the inner one whether the
        // element was there.
        ASSERT_EQ(result->has_value(), c.present);
        // The zeros in the rows for absent elements are only fillers, so position and length are
        // not checked for them.
        if (!c.present) continue;
        EXPECT_EQ((*result)->data(), c.data.data() + c.contents_at);
        EXPECT_EQ((*result)->size(), c.length);
        EXPECT_EQ(result.next, c.next);
    }
}

TEST(DecodeOptionalContext, MalformedOrTruncatedElementIsAnError) {
    const Octets reserved{0x06};
    // The header is checked before it is compared: a reserved marker is an error even though its
    // application class would not match anyway.
    EXPECT_TRUE(is_decoding_error(test::read_at(reserved, 0, test::read_optional_context, 0), 0, "reserved application tag L/V/T"));
    const Octets cut_number{0xF9};
    EXPECT_TRUE(is_decoding_error(test::read_at(cut_number, 0, test::read_optional_context, 15), 1, "truncated extended tag number"));

    // Context tag 0 at offset 1 announces two octets, which would end at 4, but the buffer has 3.
    // Both figures count from the start of the buffer, not from the element.
    const Octets truncated{0x00, 0x0A, 0x01};
    const auto result = test::read_at(truncated, 1, test::read_optional_context, 0);
    ASSERT_FALSE(result.has_value());
    // Missing contents give a different kind of error from a malformed header, so the kind is
    // looked up before its figures are read.
    const auto* short_buffer = result.error().as<Error::BufferTooShort>();
    ASSERT_NE(short_buffer, nullptr) << to_debug(result.error());
    EXPECT_EQ(short_buffer->need, 4u);
    EXPECT_EQ(short_buffer->have, 3u);
}

}  // namespace
}  // namespace bacnet::tag_test
