/*
 * Checks the BACnetTimeStamp codec in two forms: the bare choice, and the choice inside the
 * opening and closing tags of an enclosing field. The round trips compare the written octets with
 * hand-written ones, then decode them and check where the reader stopped, since a caller goes on
 * reading from there. The refusal tables feed broken input to the same two decoders through
 * read_at and pin down both the message and the offset of each error.
 */
#include "bacnet/encoding/timestamp.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bacnet::timestamp_test {
namespace {

using test::is_decoding_error;
using test::Octets;
using test::octets_of;

const Time afternoon{13, 45, 30, 99};
// The year octet counts from 1900, so 124 is 2024. The last octet is the weekday, with 1 for
// Monday and 5 for Friday.
const Date may_17{124, 5, 17, 5};

TEST(TimeStamp, EncodesEachChoiceAndDecodesItBack) {
    struct Case {
        BACnetTimeStamp timestamp;
        Octets choice;
    };
    // The choices use context tags 0, 1 and 2. A sequence number takes as few octets as it needs:
    // 255 fits the single octet after 0x19, while 256 needs the two after 0x1A. A default Time
    // goes out as four 0xFF octets, the unspecified value. A DateTime is constructed, so 0x2E and
    // 0x2F enclose an application-tagged Date (0xA4) and Time (0xB4).
    const std::vector<Case> cases = {
        {afternoon, {0x0C, 13, 45, 30, 99}},
        {Time{}, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::uint16_t{0}, {0x19, 0x00}},
        {std::uint16_t{255}, {0x19, 0xFF}},
        {std::uint16_t{256}, {0x1A, 0x01, 0x00}},
        {std::uint16_t{65535}, {0x1A, 0xFF, 0xFF}},
        {DateTime{may_17, afternoon}, {0x2E, 0xA4, 124, 5, 17, 5, 0xB4, 13, 45, 30, 99, 0x2F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.choice));
        ByteBuffer choice;
        encode_timestamp_choice(choice, c.timestamp);
        EXPECT_EQ(octets_of(choice), c.choice);
        const auto decoded_choice = test::read_at(choice, 0, decode_timestamp_choice);
        // A failed assertion leaves the whole test, because value() below needs a result. The
        // remaining cases are then not run.
        ASSERT_TRUE(decoded_choice.has_value()) << to_debug(decoded_choice.error());
        EXPECT_EQ(decoded_choice.value(), c.timestamp);
        EXPECT_EQ(decoded_choice.next, choice.size());

        // Tag number 3 fits in the initial octet, giving 0x3E and 0x3F. Numbers above 14 need an
        // extra octet, so 20 opens with 0xFE 0x14 and the decoder has to step over both.
        for (const std::uint8_t number : {3, 20}) {
            ByteBuffer wrapped;
            wrapped.put_u8(0x00);  // decoding starts at an offset
            encode_timestamp(wrapped, number, c.timestamp);
            ByteBuffer expected;
            expected.put_u8(0x00);
            encode_opening_tag(expected, number);
            expected.append(c.choice);
            encode_closing_tag(expected, number);
            EXPECT_EQ(octets_of(wrapped), octets_of(expected));

            const auto decoded = test::read_at(wrapped, 1, decode_timestamp, number);
            ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
            EXPECT_EQ(decoded.value(), c.timestamp);
            // The reader's offset is absolute: it includes the leading pad octet, so a complete
            // read ends at size().
            EXPECT_EQ(decoded.next, wrapped.size());
        }
    }
}

// The three contents octets 0x00 0x10 0x00 are 4096, which the encoder would write in two. The
// limit of 65535 applies to the value, not to the octet count. The trailing 0x21 belongs to
// whatever follows and must stay unread, hence the stop at 4.
TEST(TimeStamp, AcceptsANonMinimalSequenceNumber) {
    const Octets data{0x1B, 0x00, 0x10, 0x00, 0x21};
    const auto decoded = test::read_at(data, 0, decode_timestamp_choice);
    ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
    EXPECT_EQ(decoded.value(), BACnetTimeStamp{std::uint16_t{4096}});
    EXPECT_EQ(decoded.next, 4u);
}

TEST(TimeStamp, ChoiceRefusals) {
    struct Case {
        Octets data;
        std::size_t error_offset;
        std::string message;
    };
    // Truncation is reported where the contents begin: at 1 for a lone Time, at 7 for the Time of
    // a DateTime (one opening octet, five of Date, one tag). A wrong tag is reported at the tag
    // itself, as with 6 for a second Date. 0xAC has the number and length of a Date but the
    // context class bit, and 0x2C has number 2 without being an opening tag.
    const std::vector<Case> cases = {
        {{}, 0, "tag decode: offset beyond buffer length"},
        {{0x06}, 0, "reserved application tag L/V/T"},
        {{0x1B, 0x01, 0x00, 0x00}, 1, "BACnetTimeStamp sequence-number 65536 exceeds 65535"},
        {{0x1A, 0x01}, 1, "BACnetTimeStamp SequenceNumber truncated"},
        {{0x18}, 0, "unsigned requires 1-8 bytes, got 0"},
        {{0x0C, 0x01, 0x02, 0x03}, 1, "BACnetTimeStamp Time truncated"},
        // Contents errors keep the offset 0 of the contents decoder.
        {{0x0B, 0x01, 0x02, 0x03}, 0, "Time expects exactly 4 bytes, got 3"},
        {{0x21, 0x05}, 0, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x0E, 0x0F}, 0, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x1F}, 0, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x2C, 1, 2, 3, 4}, 0, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x3E}, 0, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x2E}, 1, "tag decode: offset beyond buffer length"},
        {{0x2E, 0x21, 0x05}, 1, "BACnetTimeStamp DateTime expected Date"},
        {{0x2E, 0xB4, 13, 45, 30, 99}, 1, "BACnetTimeStamp DateTime expected Date"},
        {{0x2E, 0xAC, 1, 2, 3, 4}, 1, "BACnetTimeStamp DateTime expected Date"},
        {{0x2E, 0xA4, 124, 5}, 2, "BACnetTimeStamp DateTime Date truncated"},
        {{0x2E, 0xA3, 124, 5, 17}, 0, "Date expects exactly 4 bytes, got 3"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xA4, 1, 2, 3, 4}, 6, "BACnetTimeStamp DateTime expected Time"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xB4, 13, 45}, 7, "BACnetTimeStamp DateTime Time truncated"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xB5, 0x05, 1, 2, 3, 4, 5}, 0, "Time expects exactly 4 bytes, got 5"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xB4, 13, 45, 30, 99, 0x3F}, 11,
         "BACnetTimeStamp DateTime missing closing tag 2"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xB4, 13, 45, 30, 99, 0x2E}, 11,
         "BACnetTimeStamp DateTime missing closing tag 2"},
        {{0x2E, 0xA4, 124, 5, 17, 5, 0xB4, 13, 45, 30, 99}, 11, "tag decode: offset beyond buffer length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(is_decoding_error(test::read_at(c.data, 0, decode_timestamp_choice), c.error_offset, c.message));
    }
}

TEST(TimeStamp, WrapperRefusals) {
    struct Case {
        Octets data;
        std::size_t offset;
        std::uint8_t number;
        std::size_t error_offset;
        std::string message;
    };
    // Error offsets count from the start of the data, not from the starting offset: for the
    // truncated Time, the pad, the opening tag and the Time tag put the contents at 3. A matching
    // number is not enough, since 0x19 is a primitive tag 1 and 0x3F closes where an opening is
    // due.
    const std::vector<Case> cases = {
        {{0x3E, 0x19, 0x05, 0x3F}, 0, 2, 0, "expected opening tag 2 for BACnetTimeStamp"},
        {{0x00, 0x19, 0x05}, 1, 1, 1, "expected opening tag 1 for BACnetTimeStamp"},
        {{0x3F}, 0, 3, 0, "expected opening tag 3 for BACnetTimeStamp"},
        {{0x3E, 0x19, 0x05, 0x2F}, 0, 3, 3, "expected closing tag 3 for BACnetTimeStamp"},
        {{0x3E, 0x19, 0x05, 0x3E}, 0, 3, 3, "expected closing tag 3 for BACnetTimeStamp"},
        {{0x3E, 0x19, 0x05}, 0, 3, 3, "tag decode: offset beyond buffer length"},
        {{0x3E, 0x21, 0x05, 0x3F}, 0, 3, 1, "BACnetTimeStamp: unexpected inner choice tag"},
        {{0x00, 0x3E, 0x0C, 1, 2, 3}, 1, 3, 3, "BACnetTimeStamp Time truncated"},
        {{}, 0, 0, 0, "tag decode: offset beyond buffer length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        EXPECT_TRUE(is_decoding_error(test::read_at(c.data, c.offset, decode_timestamp, c.number), c.error_offset, c.message));
    }
}

}  // namespace
}  // namespace bacnet::timestamp_test
