/*
 * Checks the octets of the alarm summary acknowledgment in both directions. A fixed list must
 * encode to exact octets, and those octets must decode to an equal list. The other tests feed in
 * an object that does not fit, damaged octets or too many entries, and expect an untouched buffer
 * from the encoder and an exact offset and message from the decoder.
 */
#include "bacnet/services/get_alarm_summary.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::get_alarm_summary_test {
namespace {

using test::Octets;

TEST(GetAlarmSummaryAck, EncodesAndDecodesAList) {
    const GetAlarmSummaryAck ack{{
        {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}, EventState::OFFNORMAL, {5, {0xE0}}},
        {ObjectIdentifier{ObjectType{2}, 1}, EventState::NORMAL, {5, {0x40}}},
    }};
    // Object type and instance share 32 bits, type in the top ten: type 2, instance 1 gives 2 <<
    // 22 | 1 = 0x00800001. In 82 05 E0 the two content octets are the count of unused bits, 5, and
    // then the three flags in the top bits.
    const Octets octets{0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x02, 0x82, 0x05, 0xE0,
                        0xC4, 0x00, 0x80, 0x00, 0x01, 0x91, 0x00, 0x82, 0x05, 0x40};
    ByteBuffer buffer;
    ASSERT_TRUE(GetAlarmSummaryAck::encode(ack, buffer));
    EXPECT_EQ(test::octets_of(buffer), octets);
    auto decoded = GetAlarmSummaryAck::decode(octets);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, ack);

    // Zero octets is a complete acknowledgment with no entries, not a truncated one.
    auto empty = GetAlarmSummaryAck::decode({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST(GetAlarmSummaryAck, EncoderRefusesABadObjectBeforeWriting) {
    // Type 1024 is one more than ten bits can hold. The bad entry comes second, so the size of 0
    // below also shows that nothing of the good first entry is left in the buffer.
    const GetAlarmSummaryAck ack{{
        {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}, EventState::NORMAL, {5, {0xE0}}},
        {ObjectIdentifier{ObjectType{1024}, 7}, EventState::NORMAL, {5, {0xE0}}},
    }};
    ByteBuffer buffer;
    EXPECT_FALSE(GetAlarmSummaryAck::encode(ack, buffer));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(GetAlarmSummaryAck, DecoderRefusals) {
    // Seven octets that end after the state, so the bit-string tag lands at offset 7 and its
    // contents at 8. A wrong tag is reported at the tag, a bad or cut-short value where its
    // contents begin.
    const Octets head{0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x02};
    auto with_head = [&](Octets rest) {
        Octets octets = head;
        octets.insert(octets.end(), rest.begin(), rest.end());
        return octets;
    };
    struct Case {
        const char* name;
        Octets octets;
        std::size_t offset;
        const char* message;
    };
    const char* three_bits = "AlarmSummaryAck acknowledgedTransitions must contain three bits with zero padding";
    const Case cases[] = {
        {"3 unused bits", with_head({0x82, 0x03, 0xE0}), 8, three_bits},
        {"a padding bit set", with_head({0x82, 0x05, 0xE8}), 8, three_bits},
        {"two data octets", with_head({0x83, 0x05, 0xE0, 0x00}), 8, three_bits},
        {"no object identifier", {0x91, 0x02}, 0, "AlarmSummaryAck expected object-id application tag"},
        {"object identifier cut short", {0xC4, 0x00, 0x00}, 1, "AlarmSummaryAck truncated at object-id"},
        {"no state", {0xC4, 0x00, 0x00, 0x00, 0x07, 0x21, 0x02}, 5,
         "AlarmSummaryAck expected enumerated application tag"},
        {"state above u32", {0xC4, 0x00, 0x00, 0x00, 0x07, 0x95, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 7,
         "AlarmSummaryAck alarmState exceeds u32"},
        {"no transitions", with_head({0x21, 0x00}), 7, "AlarmSummaryAck expected bit-string application tag"},
        {"transitions cut short", with_head({0x82, 0x05}), 8, "AlarmSummaryAck truncated at acknowledgedTransitions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::is_decoding_error(GetAlarmSummaryAck::decode(c.octets), c.offset, c.message));
    }
}

TEST(GetAlarmSummaryAck, DecoderStopsAtTenThousandEntries) {
    const Octets entry{0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x00, 0x82, 0x05, 0x00};
    Octets octets;
    for (int i = 0; i < 10000; ++i) octets.insert(octets.end(), entry.begin(), entry.end());
    auto full = GetAlarmSummaryAck::decode(octets);
    ASSERT_TRUE(full) << to_debug(full.error());
    EXPECT_EQ(full->entries.size(), 10000u);
    // Each entry takes 10 octets, so this is 100000, where the extra entry starts. That entry is
    // well formed, which leaves the count as the only reason to refuse it.
    const std::size_t limit = octets.size();
    octets.insert(octets.end(), entry.begin(), entry.end());
    EXPECT_TRUE(test::is_decoding_error(GetAlarmSummaryAck::decode(octets), limit, "AlarmSummaryAck too many entries"));
}

}  // namespace
}  // namespace bacnet::get_alarm_summary_test
