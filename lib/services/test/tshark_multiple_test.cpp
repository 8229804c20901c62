// ReadPropertyMultiple, WritePropertyMultiple and ReadRange frames as an
// independent dissector sees them: no malformed mark, and the fields we meant.
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/read_range.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::tshark_multiple_test {
namespace {

using testing::Frame;

// Service choice numbers. A request and its acknowledgement carry the same one, so each constant
// serves both directions.
constexpr std::uint8_t read_property_multiple = 14;
constexpr std::uint8_t write_property_multiple = 16;
constexpr std::uint8_t read_range = 26;

const ObjectIdentifier analog_input_1{ObjectType::ANALOG_INPUT, 1};
const ObjectIdentifier trend_log_3{ObjectType::TREND_LOG, 3};
// Application tag 4 with four octets, then 0x42900000, which is the float 72.0: 1.125 times 64.
// The frames that use it look for "Present Value (real): 72".
const std::vector<std::uint8_t> real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};

// Fixes the object, the property and the missing array index, so the ReadRange frames below differ
// just in their range. With std::nullopt the request names no range and asks for the whole list.
ReadRangeRequest log_buffer(std::optional<RangeChoice> range) {
    return {trend_log_3, PropertyIdentifier::LOG_BUFFER, std::nullopt, range};
}

// Requests come before their replies, and a reply repeats the closing number of its request: 1 for
// both RPM frames, 2 for the WPM request and its error, 5 for the ReadRange by sequence number and
// its ACK. Keep these pairs in step when adding or renumbering frames.
std::vector<Frame> frames() {
    std::vector<Frame> list;

    // Two objects, the first with two properties, make the encoder nest one list inside another.
    // Index 3 belongs to priority-array alone; std::nullopt leaves the index out.
    const ReadPropertyMultipleRequest rpm{{
        {analog_input_1, {{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, {PropertyIdentifier::PRIORITY_ARRAY, 3}}},
        {ObjectIdentifier{ObjectType::DEVICE, 1234}, {{PropertyIdentifier::OBJECT_NAME, std::nullopt}}},
    }};
    list.push_back({"RPM request", testing::confirmed_request(read_property_multiple, testing::encoded(rpm), 1),
                    {"readPropertyMultiple", "analog-input, 1", "present-value", "priority-array",
                     "property Array Index (Unsigned) 3", "device, 1234", "object-name"}});

    // A result element holds either value octets or an error, with the other left at std::nullopt.
    // The first two elements carry values, REAL 72 and the single octet 0x00, an application Null
    // shown as "priority-array[16]: NULL". The third carries error code 32, shown as
    // unknown-property.
    const ReadPropertyMultipleACK rpm_ack{{{analog_input_1,
                                            {
                                                {PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72,
                                                 std::nullopt},
                                                {PropertyIdentifier::PRIORITY_ARRAY, 16,
                                                 std::vector<std::uint8_t>{0x00}, std::nullopt},
                                                {PropertyIdentifier::DESCRIPTION, std::nullopt, std::nullopt,
                                                 PropertyAccessError{ErrorClass::PROPERTY, ErrorCode{32}}},
                                            }}}};
    list.push_back({"RPM ACK with an error element", testing::complex_ack(read_property_multiple, testing::encoded(rpm_ack), 1),
                    {"Complex-ACK", "readPropertyMultiple", "Present Value (real): 72", "priority-array[16]: NULL",
                     "description", "Error Class: property (2)", "Error Code: unknown-property (32)"}});

    // Between them the three writes cover the optional fields: the first has priority 8 and no
    // index, the second has neither, and the third has index 5 and no priority. The raw values are
    // the REAL 72, the string "hi" (0x75 0x03 0x00 0x68 0x69) and the Enumerated 1 (0x91 0x01).
    const WritePropertyMultipleRequest wpm{{
        {analog_input_1,
         {{PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, 8},
          {PropertyIdentifier::DESCRIPTION, std::nullopt, {0x75, 0x03, 0x00, 0x68, 0x69}, std::nullopt}}},
        {ObjectIdentifier{ObjectType::BINARY_OUTPUT, 2},
         {{PropertyIdentifier::PRIORITY_ARRAY, 5, {0x91, 0x01}, std::nullopt}}},
    }};
    list.push_back({"WPM request", testing::confirmed_request(write_property_multiple, testing::encoded(wpm), 2),
                    {"writePropertyMultiple", "analog-input, 1", "Present Value (real): 72", "Priority: (Unsigned) 8",
                     "description: UTF-8 'hi'", "binary-output, 2", "priority-array",
                     "property Array Index (Unsigned) 5"}});

    // The error names the object and property of the write that failed as well as the class and
    // code, so the last two expected texts look for that reference too.
    const WritePropertyMultipleError wpm_error{{analog_input_1, PropertyIdentifier::PRESENT_VALUE, std::nullopt},
                                               ErrorClass::PROPERTY,
                                               ErrorCode{37}};
    list.push_back({"WPM error", testing::local_npdu(testing::encode_apdu_octets(
                                     WritePropertyMultipleError::to_error_pdu(wpm_error, 2).value())),
                    {"Error", "writePropertyMultiple", "Error Class: property (2)",
                     "Error Code: value-out-of-range (37)",
                     "analog-input, 1", "present-value"}});

    list.push_back({"ReadRange request, whole list", testing::confirmed_request(read_range, testing::encoded(log_buffer(std::nullopt)), 3),
                    {"readRange", "trend-log, 3", "log-buffer"}});
    // The count is signed: -5 asks for items going backwards from index 1, and must show as Signed
    // while the index shows as Unsigned.
    list.push_back({"ReadRange request by position",
                    testing::confirmed_request(read_range, testing::encoded(log_buffer(RangeByPosition{1, -5})), 4),
                    {"readRange", "log-buffer", "range byPosition", "reference Index: (Unsigned) 1",
                     "reference Count: (Signed) -5"}});
    list.push_back({"ReadRange request by sequence number",
                    testing::confirmed_request(read_range, testing::encoded(log_buffer(RangeBySequenceNumber{1000, 20})), 5),
                    {"readRange", "log-buffer", "range bySequenceNumber", "reference Index: (Unsigned) 1000",
                     "reference Count: (Signed) 20"}});
    // The year is counted from 1900 and the weekday from Monday as 1, so {124, 5, 17, 5} is
    // Friday, May 17, 2024. The time {12, 30, 0, 0} ends in hundredths of a second.
    list.push_back({"ReadRange request by time",
                    testing::confirmed_request(read_range,
                            testing::encoded(log_buffer(RangeByTime{{124, 5, 17, 5}, {12, 30, 0, 0}, -10})), 6),
                    {"readRange", "log-buffer", "range byTime", "Date: May 17, 2024, (Day of Week = Friday)",
                     "Time: 12:30:00.0", "reference Count: (Signed) -10"}});
    // Built directly, since log_buffer() always leaves the array index out and names the trend
    // log.
    ReadRangeRequest indexed{analog_input_1, PropertyIdentifier::PRIORITY_ARRAY, 2, RangeByPosition{1, 1}};
    list.push_back({"ReadRange request with an index", testing::confirmed_request(read_range, testing::encoded(indexed), 7),
                    {"readRange", "priority-array", "property Array Index (Unsigned) 2", "range byPosition"}});

    ReadRangeAck range_ack;
    range_ack.object_id = trend_log_3;
    range_ack.property_id = PropertyIdentifier::LOG_BUFFER;
    // In order: first item, last item, more items. True, false, true describes a reply that starts
    // at the first item and stops before the end.
    range_ack.result_flags = {true, false, true};
    // Set by hand and not derived from item_data, so it has to match the number of records
    // appended below.
    range_ack.item_count = 2;
    // Two log records: [0] timestamp, [1] a REAL datum.
    const std::vector<std::uint8_t> record = {0x0E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0C, 0x1E, 0x00,
                                              0x00, 0x0F, 0x1E, 0x2C, 0x42, 0x90, 0x00, 0x00, 0x1F};
    // One record is 19 octets: the timestamp between 0x0E and 0x0F (date 0xA4, time 0xB4), then
    // the datum between 0x1E and 0x1F, whose context tag 2 holds 0x42900000, or 72.0.
    range_ack.item_data = record;
    // Appends the second record from the separate vector. Inserting a range of item_data into
    // itself would be invalid, as the iterators must not point into the vector being changed.
    range_ack.item_data.insert(range_ack.item_data.end(), record.begin(), record.end());
    // Matches the reference index 1000 of the request by sequence number above.
    range_ack.first_sequence_number = 1000;
    list.push_back({"ReadRange ACK", testing::complex_ack(read_range, testing::encoded(range_ack), 5),
                    {"Complex-ACK", "readRange", "trend-log, 3", "log-buffer", "firstitem = TRUE", "lastitem = FALSE",
                     "moreitems = TRUE", "item Count: (Unsigned) 2", "real value: 72.000000",
                     "first Sequence Number: (Unsigned) 1000"}});
    return list;
}

// Any failure while the frames are being built also lands in this test, as frames() runs inside
// its body.
TEST(TsharkMultipleFrames, DissectorAcceptsOurRequestsAndAcknowledgements) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_multiple_test
