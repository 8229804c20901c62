/*
 * Checks the AcknowledgeAlarm request codec in both directions against octets written out by hand.
 * One shared request and wire(), which builds its encoding around a chosen acknowledgement source,
 * are the reference for the tests. The encoder must reproduce those octets and leave the buffer
 * empty when it refuses; the decoder is fed altered variants and must either recover or give the
 * expected error.
 */
#include "bacnet/services/acknowledge_alarm.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bacnet::acknowledge_alarm_test {
namespace {

using test::Octets;

// The two timestamps use different choices, a sequence number and a date with time, so both forms
// pass through the codec. Year 124 counts from 1900, giving 2024.
const AcknowledgeAlarmRequest request{
    5,
    ObjectIdentifier{ObjectType::ANALOG_INPUT, 7},
    EventState::OFFNORMAL,
    BACnetTimeStamp{std::uint16_t{10}},
    "op",
    BACnetTimeStamp{DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}},
};

// The fields in order, with the source's tag and contents spliced in.
Octets wire(const Octets& source) {
    // These 13 octets hold process 5 (tag 0), the object (tag 1), event state 2 (tag 2) and
    // sequence number 10 inside tag 3, so the source spliced in next starts at offset 13.
    Octets octets{0x09, 0x05, 0x1C, 0x00, 0x00, 0x00, 0x07, 0x29, 0x02, 0x3E, 0x19, 0x0A, 0x3F};
    octets.insert(octets.end(), source.begin(), source.end());
    const Octets tail{0x5E, 0x2E, 0xA4, 0x7C, 0x01, 0x0F, 0x01, 0xB4, 0x0C, 0x00, 0x00, 0x00, 0x2F, 0x5F};
    octets.insert(octets.end(), tail.begin(), tail.end());
    return octets;
}

TEST(AcknowledgeAlarmRequest, EncodesEveryFieldAndDecodesItBack) {
    ByteBuffer buffer;
    ASSERT_TRUE(AcknowledgeAlarmRequest::encode(request, buffer));
    EXPECT_EQ(test::octets_of(buffer), wire({0x4B, 0x00, 0x6F, 0x70}));
    auto decoded = AcknowledgeAlarmRequest::decode(test::octets_of(buffer));
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, request);
}

TEST(AcknowledgeAlarmRequest, EncoderRefusesABadObjectBeforeWriting) {
    AcknowledgeAlarmRequest bad = request;
    // An object type fills 10 bits on the wire, so 1023 is the largest that fits and 1024 must be
    // refused.
    bad.event_object_identifier = ObjectIdentifier{ObjectType{1024}, 1};
    ByteBuffer buffer;
    EXPECT_FALSE(AcknowledgeAlarmRequest::encode(bad, buffer));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(AcknowledgeAlarmRequest, SourceInAnUnreadCharacterSetDecodesAsEmpty) {
    for (const Octets& source : {Octets{0x4A, 0x01, 0x41}, Octets{0x4A, 0x06, 0x41}, Octets{0x4B, 0x00, 0xC3, 0x28}}) {
        auto decoded = AcknowledgeAlarmRequest::decode(wire(source));
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(decoded->acknowledgment_source, "");
        // A matching time shows that the decoder stepped over the whole source and was still
        // aligned on tag 5.
        EXPECT_EQ(decoded->time_of_acknowledgment, request.time_of_acknowledgment);
    }
}

TEST(AcknowledgeAlarmRequest, DecoderRefusals) {
    EXPECT_TRUE(test::is_decoding_error(AcknowledgeAlarmRequest::decode(wire({0x48})), 0,
                                        "CharacterString requires at least 1 byte for charset"));

    Octets trailing = wire({0x4B, 0x00, 0x6F, 0x70});
    trailing.push_back(0x00);
    EXPECT_TRUE(test::fails_with(AcknowledgeAlarmRequest::decode(trailing),
                                 Error::reject(RejectReason::TOO_MANY_ARGUMENTS)));

    // Length 5 with contents 0x0100000000 is 4294967296, one more than a u32 can hold.
    const Octets big_process{0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x07};
    EXPECT_TRUE(test::is_decoding_error(AcknowledgeAlarmRequest::decode(big_process), 0,
                                        "AcknowledgeAlarm process-id exceeds u32"));

    // The process takes 2 octets and the object 5, so the event state's tag sits at offset 7.
    const Octets big_state{0x09, 0x05, 0x1C, 0x00, 0x00, 0x00, 0x07, 0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(test::is_decoding_error(AcknowledgeAlarmRequest::decode(big_state), 7,
                                        "AcknowledgeAlarm event-state exceeds u32"));

    const Octets no_object{0x09, 0x05, 0x29, 0x02};
    EXPECT_TRUE(test::is_decoding_error(AcknowledgeAlarmRequest::decode(no_object), 2,
                                        "AcknowledgeAlarm object-id expected context tag 1"));

    const Octets missing_source{0x09, 0x05, 0x1C, 0x00, 0x00, 0x00, 0x07, 0x29, 0x02, 0x3E, 0x19, 0x0A, 0x3F, 0x5E};
    EXPECT_TRUE(test::is_decoding_error(AcknowledgeAlarmRequest::decode(missing_source), 13,
                                        "AcknowledgeAlarm acknowledgment-source expected context tag 4"));
}

}  // namespace
}  // namespace bacnet::acknowledge_alarm_test
