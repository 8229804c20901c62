// The alarm and event queries as an independent dissector sees them: each
// request and acknowledgement we encode must dissect without a malformed
// mark and show the fields we meant.
#include "bacnet/services/acknowledge_alarm.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "bacnet/services/get_event_information.hpp"
#include "bacnet/services/life_safety_operation.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bacnet::tshark_alarm_queries_test {
namespace {

using testing::complex_ack;
using testing::confirmed_request;
using testing::encoded;

// Each frame is a label, a complete message and the texts its dissection must contain. The encoded
// records do not carry a service number, so the literal given to confirmed_request or complex_ack
// decides which service the dissector sees. It must agree with the service name in the expected
// texts, and an acknowledgement uses the number of its request.
std::vector<testing::Frame> frames() {
    const ObjectIdentifier analog_input_7{ObjectType::ANALOG_INPUT, 7};
    // The type is given by number; the dissector's "binary-value, 3" in the acknowledgement frames
    // confirms that 5 is the one meant.
    const ObjectIdentifier binary_value_3{ObjectType{5}, 3};
    const BACnetTimeStamp sequence_10{std::uint16_t{10}};
    const BACnetTimeStamp noon{DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}};
    std::vector<testing::Frame> list;

    // The two time stamps use different forms, a sequence number for the event and a full date and
    // time for the acknowledgement, so one frame exercises both encodings.
    list.push_back({"AcknowledgeAlarm",
                    confirmed_request(0, encoded(AcknowledgeAlarmRequest{5, analog_input_7, EventState::OFFNORMAL,
                                                                         sequence_10, "operator", noon})),
                    {"acknowledgeAlarm", "analog-input, 7", "offnormal", "operator"}});

    // This request has no parameters, so the body is empty and the service number alone says what
    // is asked.
    list.push_back({"GetAlarmSummary", confirmed_request(3, Bytes{}), {"getAlarmSummary"}});
    // The acknowledged transitions are a bit string given as unused bit count and octets. Five
    // unused bits leave the top three: 0xE0 is 111 and shows as TTT, 0x40 is 010 and shows as FTF.
    list.push_back({"GetAlarmSummary ACK",
                    complex_ack(3, encoded(GetAlarmSummaryAck{{
                                       {analog_input_7, EventState::OFFNORMAL, {5, {0xE0}}},
                                       {binary_value_3, EventState::NORMAL, {5, {0x40}}},
                                   }})),
                    {"getAlarmSummary", "analog-input, 7", "binary-value, 3", "offnormal",
                     "acknowledged Transitions: (Bit String) (TTT)", "acknowledged Transitions: (Bit String) (FTF)"}});

    // A default request names no object and asks from the start; the continuation below passes the
    // object to go on after.
    list.push_back({"GetEventInformation", confirmed_request(29, encoded(GetEventInformationRequest{})),
                    {"getEventInformation"}});
    list.push_back({"GetEventInformation continuation",
                    confirmed_request(29, encoded(GetEventInformationRequest{analog_input_7})),
                    {"getEventInformation", "analog-input, 7"}});
    // The three time stamps take the three forms in turn: sequence number, time alone, date with
    // time. Unlike the summary above, transitions are plain masks here, not ready-made octets:
    // 0x05 is 101 and shows as TFT, 0x07 shows as TTT.
    const EventSummary summary{analog_input_7, EventState::OFFNORMAL, 0x05,
                               {sequence_10, BACnetTimeStamp{Time{10, 0, 0, 0}}, noon}, 0, 0x07, {3, 4, 5}};
    // The same summary goes in twice so that the list holds more than one element, and the flag
    // after the list must still be read as "more Events: TRUE".
    list.push_back({"GetEventInformation ACK", complex_ack(29, encoded(GetEventInformationAck{{summary, summary}, true})),
                    {"getEventInformation", "analog-input, 7", "offnormal", "acknowledged Transitions: (Bit String) (TFT)",
                     "event Enable: (Bit String) (TTT)", "more Events: TRUE"}});

    // Every optional filter is set, so each one's tag appears on the wire. The expected texts
    // below confirm the numbers: acknowledgement filter 1 is acked, event type 1 is
    // change-of-state, and the priority range runs from 1 to 100.
    GetEnrollmentSummaryRequest everything{
        1,
        GetEnrollmentSummaryRequest::EnrollmentFilter{
            BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1234}}}, 7},
        EnrollmentSummaryEventStateFilter{2},
        EventType{1},
        GetEnrollmentSummaryRequest::PriorityFilter{1, 100},
        5u};
    list.push_back({"GetEnrollmentSummary", confirmed_request(4, encoded(everything)),
                    {"getEnrollmentSummary", "device, 1234", "acknowledgment Filter:  acked (1)",
                     "event Type Filter:  change-of-state (1)", "min Priority: (Unsigned) 1",
                     "max Priority: (Unsigned) 100", "notification Class Filter: (Unsigned) 5"}});
    // The first entry leaves out the notification class and the second gives 5, so the dissector
    // has to find where one entry ends with and without the optional last field.
    list.push_back({"GetEnrollmentSummary ACK",
                    complex_ack(4, encoded(GetEnrollmentSummaryAck{{
                                       {binary_value_3, EventType{0}, EventState::NORMAL, 255, std::nullopt},
                                       {analog_input_7, EventType{1}, EventState::OFFNORMAL, 100, 5u},
                                   }})),
                    {"getEnrollmentSummary", "analog-input, 7", "binary-value, 3"}});

    // The dissector names the bare numbers: operation 4 is reset and object type 21 is
    // life-safety-point.
    list.push_back({"LifeSafetyOperation",
                    confirmed_request(27, encoded(LifeSafetyOperationRequest{18, "panel", LifeSafetyOperation{4},
                                                                             ObjectIdentifier{ObjectType{21}, 3}})),
                    {"lifeSafetyOperation", "panel", "life-safety-point, 3", "request:  reset (4)"}});
    // Without the object the request ends after the operation; the frame shows that leaving out
    // the optional field still gives a well-formed message.
    list.push_back({"LifeSafetyOperation without object",
                    confirmed_request(27, encoded(LifeSafetyOperationRequest{18, "panel", LifeSafetyOperation{1},
                                                                             std::nullopt})),
                    {"lifeSafetyOperation", "panel"}});
    return list;
}

TEST(TsharkAlarmQueries, DissectorAcceptsOurRequestsAndAcknowledgements) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_alarm_queries_test
