/*
 * Covers ReadRange from three sides: requests with their optional index and range, the small field
 * readers that ranges are built on, and acknowledgements with result flags, item count, raw items
 * and an optional first sequence number. Requests and acknowledgements begin with the same object
 * and property octets, and tables append the part under test. Valid rows run through encode and
 * decode, so they must match in both directions. Malformed rows fix offset and message, and the
 * base of an offset depends on which decoder raised it.
 */
#include "bacnet/services/read_range.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::read_range_test {
namespace {

using test::is_decoding_error;
using test::Octets;

// Copies its first argument, so the shared seven octets can begin every row without being
// modified.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Works for requests and acknowledgements alike. A failed encode is recorded but does not stop the
// test, since a fatal assertion needs a function returning void.
template <class Record>
Octets encoded(const Record& record) {
    ByteBuffer buffer;
    EXPECT_TRUE(Record::encode(record, buffer).has_value());
    return test::octets_of(buffer);
}

const ObjectIdentifier trend_log_1{ObjectType::TREND_LOG, 1};
// [0] TREND_LOG 1, [1] LOG_BUFFER: seven octets.
const Octets log_buffer_of_trend_log_1 = {0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x83};
// Fields are year, month, day and weekday. The year counts from 1900, so 124 means 2024, and
// weekday 5 is Friday with Monday as 1.
const Date friday{124, 5, 17, 5};
const Time half_past_noon{12, 30, 0, 0};

// Keeps object and property fixed so that a row shows only what varies. No range at all is valid
// and asks for the list without narrowing it.
ReadRangeRequest log_buffer_request(std::optional<std::uint32_t> index, std::optional<RangeChoice> range) {
    return {trend_log_1, PropertyIdentifier::LOG_BUFFER, index, range};
}

// The opening tag selects the kind of range: 3 for position, 6 for sequence number, 7 for time.
// Inside, the reference comes first and a signed count last, and a negative count is two's
// complement in the fewest octets: -5 becomes 0xFB and -32768 becomes 0x80 0x00. The widest row
// combines the largest unsigned reference with the lowest count allowed.
TEST(ReadRangeRequest, EncodesAndDecodesEachRangeKind) {
    struct Case {
        const char* name;
        ReadRangeRequest request;
        Octets tail;  // after object and property
    } cases[] = {
        {"whole list", log_buffer_request(std::nullopt, std::nullopt), {}},
        {"index without range", log_buffer_request(1, std::nullopt), {0x29, 0x01}},
        {"by position, backwards", log_buffer_request(std::nullopt, RangeByPosition{1, -5}),
         {0x3E, 0x21, 0x01, 0x31, 0xFB, 0x3F}},
        {"by position, widest", log_buffer_request(7, RangeByPosition{0xFFFFFFFF, -32768}),
         {0x29, 0x07, 0x3E, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0x32, 0x80, 0x00, 0x3F}},
        {"by sequence number", log_buffer_request(std::nullopt, RangeBySequenceNumber{256, 32767}),
         {0x6E, 0x22, 0x01, 0x00, 0x32, 0x7F, 0xFF, 0x6F}},
        {"by time", log_buffer_request(std::nullopt, RangeByTime{friday, half_past_noon, 100}),
         {0x7E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x31, 0x64, 0x7F}},
    };
    for (const Case& c : cases) {
        const Octets wire = concat(log_buffer_of_trend_log_1, c.tail);
        EXPECT_EQ(encoded(c.request), wire) << c.name;
        EXPECT_EQ(ReadRangeRequest::decode(wire), c.request) << c.name;
    }
}

TEST(ReadRangeRequest, RefusesMalformedRequests) {
    // An alias for the seven shared octets; rows that test the property itself start from the five
    // object octets below instead.
    const Octets& head = log_buffer_of_trend_log_1;
    const Octets object = {0x0C, 0x05, 0x00, 0x00, 0x01};
    // Offsets inside a range count from the octet after its opening tag.
    struct Case {
        const char* name;
        Octets wire;
        std::size_t offset;
        // Outside a range, offsets are message positions and name the tag, so an oversized
        // property is reported at 5 and not at its contents. ALL, OPTIONAL and REQUIRED are
        // refused because they stand for several properties. After one index, a second is taken
        // for the range and fails at 9. A range without its closing tag is reported at 8 in the
        // message, because its contents cannot be delimited yet. Once delimited, they are decoded
        // by themselves: the sequence range without a count runs out at 3, the length of its
        // reference, although 0x6F follows in the message.
        std::string message;
    } cases[] = {
        {"no object", {0x19, 0x83}, 0, "ReadRange request object-id expected context tag 0"},
        {"ALL", concat(object, {0x19, 0x08}), 5, "ReadRange request property-id may not be ALL, REQUIRED, or OPTIONAL"},
        {"OPTIONAL", concat(object, {0x19, 0x50}), 5,
         "ReadRange request property-id may not be ALL, REQUIRED, or OPTIONAL"},
        {"REQUIRED", concat(object, {0x19, 0x69}), 5,
         "ReadRange request property-id may not be ALL, REQUIRED, or OPTIONAL"},
        {"property above u32", concat(object, {0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), 5,
         "ReadRange request property-id exceeds u32"},
        {"index 0", concat(head, {0x29, 0x00}), 7, "ReadRange request array-index may not be zero"},
        {"range under tag 4", concat(head, {0x4E, 0x21, 0x01, 0x31, 0x01, 0x4F}), 7,
         "ReadRange request has invalid range choice"},
        {"range as a primitive", concat(head, {0x39, 0x01}), 7, "ReadRange request has invalid range choice"},
        {"second index", concat(head, {0x29, 0x01, 0x29, 0x02}), 9, "ReadRange request has invalid range choice"},
        {"range not closed", concat(head, {0x3E, 0x21, 0x01, 0x31, 0xFB}), 8, "missing closing tag 3"},
        {"count 0", concat(head, {0x3E, 0x21, 0x01, 0x31, 0x00, 0x3F}), 2,
         "ReadRange byPosition count may not be zero"},
        {"count 32768", concat(head, {0x3E, 0x21, 0x01, 0x33, 0x00, 0x80, 0x00, 0x3F}), 2,
         "ReadRange byPosition count exceeds INTEGER16"},
        {"count -32769", concat(head, {0x3E, 0x21, 0x01, 0x33, 0xFF, 0x7F, 0xFF, 0x3F}), 2,
         "ReadRange byPosition count exceeds INTEGER16"},
        {"reference not Unsigned", concat(head, {0x3E, 0x31, 0x01, 0x31, 0x01, 0x3F}), 0,
         "ReadRange byPosition reference-index expected application tag 2"},
        {"count not Signed", concat(head, {0x3E, 0x21, 0x01, 0x21, 0x05, 0x3F}), 2,
         "ReadRange byPosition count expected application tag 3"},
        {"inside by position", concat(head, {0x3E, 0x21, 0x01, 0x31, 0xFB, 0x21, 0x01, 0x3F}), 4,
         "ReadRange byPosition has trailing data"},
        {"sequence above u32", concat(head, {0x6E, 0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x31, 0x01, 0x6F}), 0,
         "ReadRange bySequenceNumber reference-seq exceeds u32"},
        {"sequence count 0", concat(head, {0x6E, 0x21, 0x01, 0x31, 0x00, 0x6F}), 2,
         "ReadRange bySequenceNumber count may not be zero"},
        {"sequence without count", concat(head, {0x6E, 0x22, 0x01, 0x00, 0x6F}), 3,
         "tag decode: offset beyond buffer length"},
        {"inside by sequence number", concat(head, {0x6E, 0x22, 0x01, 0x00, 0x31, 0x0A, 0x21, 0x01, 0x6F}), 5,
         "ReadRange bySequenceNumber has trailing data"},
        {"time first", concat(head, {0x7E, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x31, 0x64, 0x7F}), 0,
         "ReadRange byTime date expected application tag 10"},
        {"no time", concat(head, {0x7E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0x31, 0x64, 0x7F}), 5,
         "ReadRange byTime time expected application tag 11"},
        {"date of 3 octets",
         concat(head, {0x7E, 0xA3, 0x7C, 0x05, 0x11, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x31, 0x64, 0x7F}), 0,
         "Date expects exactly 4 bytes, got 3"},
        {"time count 0",
         concat(head, {0x7E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x31, 0x00, 0x7F}), 10,
         "ReadRange byTime count may not be zero"},
        {"inside by time",
         concat(head, {0x7E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x31, 0x64, 0x21, 0x01, 0x7F}),
         12, "ReadRange byTime has trailing data"},
    };
    // In the rows for counts, 0x21 0x01 occupies 0 and 1 of the range, so a bad count is reported
    // at 2. For time ranges, date and time take five octets each, which moves the count to 10 and
    // surplus data to 12.
    for (const Case& c : cases) {
        EXPECT_TRUE(is_decoding_error(ReadRangeRequest::decode(c.wire), c.offset, c.message)) << c.name;
    }
    // An octet after the range is an argument too many.
    EXPECT_TRUE(test::fails_with(ReadRangeRequest::decode(concat(head, {0x3E, 0x21, 0x01, 0x31, 0xFB, 0x3F, 0x00})),
                                 Error::reject(RejectReason::TOO_MANY_ARGUMENTS)));
}

// The reference is kept as sent, unspecified or out-of-range fields
// included; which references name an instant the server decides.
TEST(ReadRangeRequest, ByTimeKeepsTheReferenceAsSent) {
    // An unspecified year, month 0, day 32, an unspecified weekday, and a 31st of February, none
    // of which the decoder may reject or normalise.
    const Date dates[] = {{255, 5, 17, 5}, {124, 0, 17, 5}, {124, 5, 32, 5}, {124, 5, 17, 255}, {124, 2, 31, 7}};
    // Three times with a field that is unspecified or one step too large, and one ordinary time,
    // so that an odd date is also tried without an odd time.
    const Time times[] = {{255, 30, 0, 0}, {24, 30, 0, 0}, {12, 30, 0, 100}, {23, 59, 59, 99}};
    for (const Date& date : dates) {
        for (const Time& time : times) {
            const auto request = log_buffer_request(std::nullopt, RangeByTime{date, time, -3});
            // The count of -3 is valid, so a failure in any of the twenty combinations can only
            // come from the date or the time.
            EXPECT_EQ(ReadRangeRequest::decode(encoded(request)), request);
        }
    }
}

TEST(ReadRangeFieldReaders, ReadApplicationFields) {
    using test::read_at;
    // Calls the reader directly with application tag 10 and a label that prefixes its messages.
    // The tag promises four octets and two follow, so the error is at 1, where the contents start.
    EXPECT_TRUE(is_decoding_error(read_at(Octets{0xA4, 0x7C, 0x05}, 0, read_range::decode_application, 10, "L"), 1,
                                  "L truncated"));
    // Starts at 2, on a context tag with the number 2. The number matches but the class does not,
    // so both must be checked. The offset is relative to the whole buffer, not to the starting
    // point.
    EXPECT_TRUE(is_decoding_error(read_at(Octets{0x21, 0x01, 0x29, 0x01}, 2, read_range::decode_application, 2, "L"),
                                  2, "L expected application tag 2"));
    // Five content octets holding 4294967296, one more than 32 bits allow. The generic reader
    // accepts the length; it is the u32 reader that refuses the value, at the tag.
    const Octets above_u32 = {0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(
        is_decoding_error(read_at(above_u32, 0, read_range::decode_application_u32, "L"), 0, "L exceeds u32"));

    struct Count {
        Octets wire;
        std::optional<std::int16_t> value;  // absent: refused
        std::string message;
    } counts[] = {
        {{0x31, 0x01}, 1, ""},
        {{0x32, 0x7F, 0xFF}, 32767, ""},
        {{0x32, 0x80, 0x00}, -32768, ""},
        {{0x31, 0x00}, std::nullopt, "C may not be zero"},
        {{0x33, 0x00, 0x80, 0x00}, std::nullopt, "C exceeds INTEGER16"},
        {{0x34, 0xFF, 0xFF, 0x7F, 0xFF}, std::nullopt, "C exceeds INTEGER16"},
    };
    for (const Count& c : counts) {
        auto count = read_at(c.wire, 0, read_range::decode_count, "C");
        if (c.value) {
            ASSERT_TRUE(count.has_value()) << c.value.value();
            EXPECT_EQ(count.value(), *c.value);
            // On success, next must be just past the count, since the range decoders rely on it to
            // detect surplus data.
            EXPECT_EQ(count.next, c.wire.size());
        } else {
            // Refusals are reported at the count's tag, offset 0, and not at its contents.
            EXPECT_TRUE(is_decoding_error(count, 0, c.message));
        }
    }
    // A five-octet Signed is the primitive decoder's error.
    EXPECT_TRUE(is_decoding_error(read_at(Octets{0x35, 0x05, 0, 0, 0, 0, 1}, 0, read_range::decode_count, "C"), 0,
                                  "signed requires 1-4 bytes, got 5"));
}

// Gives the fields shared by the valid rows; whatever a test does not set keeps the default of
// ReadRangeAck.
ReadRangeAck log_buffer_ack() {
    ReadRangeAck ack;
    ack.object_id = trend_log_1;
    ack.property_id = PropertyIdentifier::LOG_BUFFER;
    return ack;
}

TEST(ReadRangeAck, EncodesAndDecodesItems) {
    ReadRangeAck items = log_buffer_ack();
    // The three flags occupy the top bits in order, so true, true, false gives 0xC0. The 0x05
    // before it is the number of unused bits in that octet.
    items.result_flags = {true, true, false};
    items.item_count = 2;
    // Two Unsigned values kept as raw octets. The count is set by hand above and is encoded as
    // given.
    items.item_data = {0x21, 0x01, 0x21, 0x02};
    items.first_sequence_number = 7;

    ReadRangeAck none = log_buffer_ack();
    none.array_index = 0;  // the array's size: allowed in an acknowledgement
    // Only the third flag is set, giving 0x20. Item count and items are left at their defaults,
    // which encode as 0x49 0x00 and an empty 0x5E 0x5F; no sequence number is written.
    none.result_flags = {false, false, true};

    struct Case {
        const char* name;
        ReadRangeAck ack;
        Octets tail;
    } cases[] = {
        {"items", items, {0x3A, 0x05, 0xC0, 0x49, 0x02, 0x5E, 0x21, 0x01, 0x21, 0x02, 0x5F, 0x69, 0x07}},
        {"no items", none, {0x29, 0x00, 0x3A, 0x05, 0x20, 0x49, 0x00, 0x5E, 0x5F}},
    };
    for (const Case& c : cases) {
        const Octets wire = concat(log_buffer_of_trend_log_1, c.tail);
        EXPECT_EQ(encoded(c.ack), wire) << c.name;
        EXPECT_EQ(ReadRangeAck::decode(wire), c.ack) << c.name;
    }
}

TEST(ReadRangeAck, ReadsResultFlagsOfExactlyThreeBits) {
    // Places the flags under test in an otherwise valid acknowledgement with zero items, so that a
    // refusal can only come from the flags.
    const auto with_flags = [](const Octets& flags) {
        return ReadRangeAck::decode(concat(concat(log_buffer_of_trend_log_1, flags), {0x49, 0x00, 0x5E, 0x5F}));
    };
    struct Accepted {
        Octets flags;
        ReadRangeResultFlags value;
    } accepted[] = {
        {{0x3A, 0x05, 0xE0}, {true, true, true}},
        {{0x3A, 0x05, 0x80}, {true, false, false}},
        {{0x3A, 0x05, 0x40}, {false, true, false}},
        {{0x3A, 0x05, 0x00}, {false, false, false}},
    };
    for (const Accepted& a : accepted) {
        auto ack = with_flags(a.flags);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->result_flags, a.value);
    }

    const std::string padding = "ReadRange ACK result-flags must contain three bits with zero padding";
    // In order: four used bits instead of three; three bits with a padding bit set, as 0xE8 is
    // 11101000; two octets, making eleven bits; and no bit octet at all. Offset 7 is the tag of
    // the flags, directly after object and property.
    for (const Octets& flags : {Octets{0x3A, 0x04, 0xE0}, Octets{0x3A, 0x05, 0xE8}, Octets{0x3B, 0x05, 0xE0, 0x00},
                                Octets{0x39, 0x05}}) {
        EXPECT_TRUE(is_decoding_error(with_flags(flags), 7, padding));
    }
    // Eight unused bits are impossible within an octet, so the bit string decoder refuses them
    // before the three-bit rule applies. Its offset is relative to the bit string's contents,
    // hence 0 and not 7.
    EXPECT_TRUE(is_decoding_error(with_flags({0x3A, 0x08, 0xE0}), 0, "BitString unused_bits must be 0-7, got 8"));
}

TEST(ReadRangeAck, RefusesMalformedAcknowledgements) {
    const Octets& head = log_buffer_of_trend_log_1;
    // The flags 0x80 set only the first bit. With three more octets after the shared seven, later
    // fields have fixed positions in the rows below.
    const Octets flags = concat(head, {0x3A, 0x05, 0x80});  // item count at 10, items at 12
    struct Case {
        const char* name;
        Octets wire;
        std::size_t offset;
        // Count and items must agree on emptiness: a count of 2 without items and a count of 0
        // with items are both refused at 12, the opening tag. A sequence number is allowed only
        // with a nonzero count, since there is otherwise no first item to number; in that row the
        // empty pair ends at 13, so the error is at 14. With one item of two octets the pair ends
        // at 15, so tag 6 is expected at 16 and surplus data starts at 18.
        std::string message;
    } cases[] = {
        {"no object", {0x19, 0x83}, 0, "ReadRange ACK object-id expected context tag 0"},
        {"no flags", concat(head, {0x49, 0x00, 0x5E, 0x5F}), 7, "ReadRange ACK result-flags expected context tag 3"},
        {"no item count", concat(flags, {0x5E, 0x5F}), 10, "ReadRange ACK item-count expected context tag 4"},
        {"items under tag 6", concat(flags, {0x49, 0x01, 0x6E, 0x21, 0x01, 0x6F}), 12,
         "ReadRange ACK item-data expected opening tag 5"},
        {"items not closed", concat(flags, {0x49, 0x01, 0x5E, 0x21, 0x01}), 13, "missing closing tag 5"},
        {"count 2, no items", concat(flags, {0x49, 0x02, 0x5E, 0x5F}), 12,
         "ReadRange ACK item-count contradicts empty item-data"},
        {"count 0, items", concat(flags, {0x49, 0x00, 0x5E, 0x21, 0x01, 0x5F}), 12,
         "ReadRange ACK item-count contradicts empty item-data"},
        {"sequence number without items", concat(flags, {0x49, 0x00, 0x5E, 0x5F, 0x69, 0x01}), 14,
         "ReadRange ACK first-sequence-number requires a nonzero item-count"},
        {"tag 7 after the items", concat(flags, {0x49, 0x01, 0x5E, 0x21, 0x01, 0x5F, 0x79, 0x01}), 16,
         "ReadRange ACK expected context tag 6 for first-sequence-number"},
        {"sequence number above u32",
         concat(flags, {0x49, 0x01, 0x5E, 0x21, 0x01, 0x5F, 0x6D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), 16,
         "ReadRange ACK first-sequence-number exceeds u32"},
        {"after the sequence number", concat(flags, {0x49, 0x01, 0x5E, 0x21, 0x01, 0x5F, 0x69, 0x01, 0x00}), 18,
         "ReadRange ACK has trailing data"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(is_decoding_error(ReadRangeAck::decode(c.wire), c.offset, c.message)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::read_range_test
