/*
 * Checks the event information request in both directions and the octets written for its
 * acknowledgment. A request is either empty or carries one object identifier to continue from. For
 * the acknowledgment, a helper builds a summary whose two transition sets can be varied while the
 * rest stays fixed, which lets the tests look at single octets by position.
 */
#include "bacnet/services/get_event_information.hpp"

#include "bacnet/encoding/recipients.hpp"  // event_transitions
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::get_event_information_test {
namespace {

const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

TEST(GetEventInformationRequest, EncodesAndDecodesBothForms) {
    struct Case {
        const char* name;
        GetEventInformationRequest request;
        Octets octets;
    };
    const Case cases[] = {
        {"first request", {std::nullopt}, {}},
        {"continuation", {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}}, {0x0C, 0x00, 0x00, 0x00, 0x07}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(GetEventInformationRequest::encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        auto decoded = GetEventInformationRequest::decode(c.octets);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request);
    }
}

TEST(GetEventInformationRequest, DecoderRefusals) {
    // The tag announces five content octets where an object identifier has four. The expected
    // error is taken from ObjectIdentifier::decode on the same five octets, so the request decoder
    // has to pass that error on unchanged.
    const Octets five_octets{0x0D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x07};
    const Octets five{0x00, 0x00, 0x00, 0x00, 0x07};
    EXPECT_TRUE(test::fails_with(GetEventInformationRequest::decode(five_octets),
                                 ObjectIdentifier::decode(five).error()));
    // Trailing data is found before the identifier's contents are read.
    Octets trailing = five_octets;
    trailing.push_back(0x00);
    EXPECT_TRUE(test::fails_with(GetEventInformationRequest::decode(trailing), too_many_arguments));
    EXPECT_TRUE(test::is_decoding_error(GetEventInformationRequest::decode(Octets{0x1C, 0x00, 0x00, 0x00, 0x07}), 0,
                                        "GetEventInformation last-received-object-identifier expected context tag 0"));
}

// The time stamps mix two sequence numbers and a time so that both forms get encoded. The explicit
// std::uint16_t selects the sequence number form. Changing any value or its encoded length here
// shifts the octets and indexes expected below.
EventSummary summary(std::uint8_t acknowledged, std::uint8_t enabled) {
    return {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7},
            EventState::OFFNORMAL,
            acknowledged,
            {BACnetTimeStamp{std::uint16_t{1}}, BACnetTimeStamp{std::uint16_t{2}}, BACnetTimeStamp{Time{10, 0, 0, 0}}},
            0,
            enabled,
            {3, 4, 5}};
}

TEST(GetEventInformationAck, EncodesEverySummaryField) {
    ByteBuffer buffer;
    ASSERT_TRUE(GetEventInformationAck::encode({{summary(event_transitions::all, event_transitions::all)}, true},
                                               buffer));
    // 0E and 0F enclose the list, and the last 19 01 is the flag that follows it. Inside 3E and
    // 3F, 19 01 and 19 02 are the sequence numbers and 0C 0A 00 00 00 is the time 10:00. The
    // priorities between 6E and 6F carry application tags, 21, unlike the context tags around
    // them.
    const Octets octets{0x0E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x19, 0x02, 0x2A, 0x05, 0xE0, 0x3E, 0x19,
                        0x01, 0x19, 0x02, 0x0C, 0x0A, 0x00, 0x00, 0x00, 0x3F, 0x49, 0x00, 0x5A, 0x05,
                        0xE0, 0x6E, 0x21, 0x03, 0x21, 0x04, 0x21, 0x05, 0x6F, 0x0F, 0x19, 0x01};
    EXPECT_EQ(test::octets_of(buffer), octets);

    ByteBuffer empty;
    ASSERT_TRUE(GetEventInformationAck::encode({{}, false}, empty));
    // An empty list still writes its opening and closing tags. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(test::octets_of(empty), (Octets{0x0E, 0x0F, 0x19, 0x00}));
}

TEST(GetEventInformationAck, TransitionSetsAreWrittenWithTheirBitOrderReversed) {
    const struct {
        std::uint8_t set;
        std::uint8_t octet;
    } cases[] = {{event_transitions::to_offnormal, 0x80},
                 {event_transitions::to_fault, 0x40},
                 {event_transitions::to_normal, 0x20},
                 {0, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.set});
        ByteBuffer buffer;
        // The second set stays at to_fault while the first varies, so mixing up the two fields
        // would show in every case but the to_fault one.
        ASSERT_TRUE(GetEventInformationAck::encode({{summary(c.set, event_transitions::to_fault)}, false}, buffer));
        const Octets octets = test::octets_of(buffer);
        // Offsets 8 and 9 hold the tag and the unused-bit count, 5, so the flags are at 10. The
        // second bit string is laid out the same way from 24, with its flags at 26.
        EXPECT_EQ(octets[10], c.octet);  // acknowledged transitions
        EXPECT_EQ(octets[26], 0x40);     // event enable
    }
}

TEST(GetEventInformationAck, EncoderRefusesABadObjectBeforeWriting) {
    EventSummary bad = summary(0, 0);
    bad.object_id = ObjectIdentifier{ObjectType{1024}, 0};
    ByteBuffer buffer;
    // The good summary goes first, so a buffer of size 0 also rules out a leftover opening tag or
    // first entry.
    EXPECT_FALSE(GetEventInformationAck::encode({{summary(0, 0), bad}, false}, buffer));
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace bacnet::get_event_information_test
