// Event notifications as an independent dissector sees them: each must
// dissect without a malformed mark and show the fields we meant.
#include "bacnet/services/event_notification.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::tshark_event_notification_test {
namespace {

using namespace notification;

// Numbers from two separate lists, one for confirmed and one for unconfirmed services. The encoded
// body is the same for both.
constexpr std::uint8_t confirmed_event_notification = 2;
constexpr std::uint8_t unconfirmed_event_notification = 3;

// Fills in the fields the frames share; the tests override what differs. The event type and the
// values are passed separately, so the caller must pair them, as type 5 with OutOfRange. The
// notify type is left at its default, which the dissector shows as "alarm (0)".
EventNotificationRequest base(EventType type, NotificationParameters values) {
    EventNotificationRequest request;
    request.process_identifier = 1;
    request.initiating_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 1234};
    request.event_object_identifier = ObjectIdentifier{ObjectType::ANALOG_INPUT, 7};
    request.time_stamp = DateTime{Date{124, 5, 17, 5}, Time{10, 30, 0, 0}};
    request.notification_class = 10;
    request.priority = 100;
    request.event_type = type;
    request.message_text = "too hot";
    request.ack_required = true;
    request.from_state = EventState{0};
    request.to_state = EventState{3};
    request.event_values = std::move(values);
    return request;
}

TEST(TsharkEventNotification, DissectorAcceptsOurEventNotifications) {
    // Without the tools there is nothing to compare against, so the test reports itself as skipped
    // before building any frame.
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed: frames not cross-checked";

    // The reading of 80.0 lies above the limit of 75.0, which fits the target state 3, high-limit,
    // set by base. In the flag mask 0x08 the highest of four bits is the first flag, so it shows
    // as TFFF.
    const auto out_of_range = base(EventType{5}, {OutOfRange{80.0f, 0x08, 1.0f, 75.0f}});
    // The shared analog input and its high-limit state do not fit a two-state event, so the lines
    // below replace them with a binary input and state 2, which the dissector calls offnormal.
    auto change_of_state =
        base(EventType{1}, {ChangeOfState{BACnetPropertyStates{BACnetPropertyStates::Boolean{true}}, 0x08}});
    change_of_state.event_object_identifier = ObjectIdentifier{ObjectType::BINARY_INPUT, 3};
    change_of_state.to_state = EventState{2};
    // This request also covers the sparse form: an event instead of an alarm, no acknowledgement
    // required, and the message text removed so that the optional field is absent from the wire.
    auto life_safety = base(EventType{8}, {ChangeOfLifeSafety{1, 0, 0x08, LifeSafetyOperation{0}}});
    life_safety.notify_type = notify_type_event;
    life_safety.message_text.reset();
    life_safety.ack_required = false;
    // The parameters refer to the log buffer property of trend-log 1, with no array index and no
    // device, followed by the two buffer counts, 100 and 200. The event object itself stays the
    // shared analog input.
    auto buffer_ready = base(EventType{10}, {BufferReady{{ObjectIdentifier{ObjectType::TREND_LOG, 1},
                                                          PropertyIdentifier::LOG_BUFFER, std::nullopt, std::nullopt},
                                                         100,
                                                         200}});
    buffer_ready.notify_type = notify_type_event;
    // A copy, so the out-of-range request used in the first two frames keeps its own notify type
    // and state. Here they become ack-notification (2) and normal (0), and the other fields stay
    // as they were.
    auto ack = out_of_range;
    ack.notify_type = notify_type_ack_notification;
    ack.to_state = EventState{0};

    // The out-of-range request is sent both ways. The confirmed frame checks mainly names, while
    // the unconfirmed one checks individual fields, down to "exceeding-value: 80.000000" and the
    // date, where year 124 appears as 2024.
    testing::expect_clean_dissections({
        {"confirmed out-of-range",
         testing::confirmed_request(confirmed_event_notification, testing::encoded(out_of_range)),
         {"confirmedEventNotification", "device, 1234", "analog-input, 7", "too hot", "out-of-range",
          "high-limit"}},
        {"unconfirmed out-of-range",
         testing::unconfirmed_request(unconfirmed_event_notification, testing::encoded(out_of_range)),
         {"unconfirmedEventNotification", "analog-input, 7", "Event Type: out-of-range (5)", "Notify Type: alarm (0)",
          "ack Required: TRUE", "To State: high-limit (3)", "exceeding-value: 80.000000",
          "status-flags: (Bit String) (TFFF)", "Date: May 17, 2024"}},
        {"confirmed change-of-state",
         testing::confirmed_request(confirmed_event_notification, testing::encoded(change_of_state)),
         {"confirmedEventNotification", "binary-input, 3", "change-of-state", "offnormal"}},
        {"unconfirmed change-of-life-safety",
         testing::unconfirmed_request(unconfirmed_event_notification, testing::encoded(life_safety)),
         {"unconfirmedEventNotification", "change-of-life-safety"}},
        {"unconfirmed buffer-ready",
         testing::unconfirmed_request(unconfirmed_event_notification, testing::encoded(buffer_ready)),
         {"unconfirmedEventNotification", "buffer-ready", "trend-log, 1"}},
        {"unconfirmed ack-notification",
         testing::unconfirmed_request(unconfirmed_event_notification, testing::encoded(ack)),
         {"unconfirmedEventNotification", "Notify Type: ack-notification (2)", "To State: normal (0)"}},
    });
}

}  // namespace
}  // namespace bacnet::tshark_event_notification_test
