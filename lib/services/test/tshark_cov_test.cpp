// The change-of-value services as an independent dissector sees them: each
// must dissect without a malformed mark and show the fields we meant.
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/cov_notification_multiple.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::tshark_cov_test {
namespace {

using testing::encoded;
using testing::Frame;

// The literal service numbers select how the dissector reads each body, so each has to match the
// service name among its expected texts. Confirmed and unconfirmed services are numbered
// separately: the same notification goes out as confirmed 1 and as unconfirmed 2.
std::vector<Frame> frames() {
    const ObjectIdentifier analog_input_7{ObjectType::ANALOG_INPUT, 7};
    const ObjectIdentifier device_1234{ObjectType::DEVICE, 1234};
    std::vector<Frame> list;

    // The lifetime of 300 seconds is expected in the dissector's own notation, "0.05.00", which is
    // five minutes.
    list.push_back({"SubscribeCOV", testing::confirmed_request(5, encoded(SubscribeCOVRequest{18, analog_input_7, true, 300u})),
                    {"subscribeCOV", "analog-input, 7", "issue Confirmed Notifications: TRUE", "0.05.00"}});
    // Leaving out both the confirmed flag and the lifetime is what turns a subscription into a
    // cancellation; only the process identifier and the object remain.
    list.push_back({"SubscribeCOV cancellation",
                    testing::confirmed_request(5, encoded(SubscribeCOVRequest{18, analog_input_7, std::nullopt, std::nullopt})),
                    {"subscribeCOV", "analog-input, 7"}});

    // We only decode SubscribeCOVProperty: the dissector confirms that what
    // our decoder accepts is what others send.
    const std::vector<std::uint8_t> property_subscription = {0x09, 0x12, 0x1C, 0x00, 0x00, 0x00, 0x07, 0x29,
                                                             0x01, 0x39, 0x78, 0x4E, 0x09, 0x55, 0x4F, 0x5C,
                                                             0x3F, 0x00, 0x00, 0x00};
    // Ties the two checks together: the octets our decoder accepts here are the very ones sent to
    // the dissector next. A failure is recorded but does not stop the remaining frames from being
    // built.
    EXPECT_TRUE(SubscribeCOVPropertyRequest::decode(property_subscription).has_value());
    list.push_back({"SubscribeCOVProperty", testing::confirmed_request(28, Bytes::copy_from(property_subscription)),
                    {"subscribeCOVProperty", "analog-input, 7", "present-value"}});

    // Property values are held as encoded octets with their tags. 0x44 marks a four-octet Real and
    // 0x42900000 is 72.0, the "72" expected below. The status flags are a bit string with 4 unused
    // bits in its one data octet, leaving four flags, all false.
    const COVNotificationRequest notification{
        18,
        device_1234,
        analog_input_7,
        60,
        {BACnetPropertyValue{PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x44, 0x42, 0x90, 0x00, 0x00},
                             std::nullopt},
         BACnetPropertyValue{PropertyIdentifier::STATUS_FLAGS, std::nullopt, {0x82, 0x04, 0x00}, std::nullopt}}};
    list.push_back({"ConfirmedCOVNotification", testing::confirmed_request(1, encoded(notification)),
                    {"confirmedCOVNotification", "device, 1234", "analog-input, 7", "present-value", "status-flags",
                     "72"}});
    // Same body as the confirmed frame; only the message type and service number differ.
    list.push_back({"UnconfirmedCOVNotification", testing::unconfirmed_request(2, encoded(notification)),
                    {"unconfirmedCOVNotification", "device, 1234", "analog-input, 7", "present-value"}});

    // One object with two references covers both shapes of a reference: present-value has an
    // increment of 0.5 and asks for time stamps, status-flags has no increment and does not. That
    // is why both "timestamped: TRUE" and "timestamped: FALSE" are expected.
    const SubscribeCOVPropertyMultipleRequest multiple_subscription{
        18,
        true,
        600u,
        5u,
        {{analog_input_7,
          {COVReference{{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, 0.5f, true},
           COVReference{{PropertyIdentifier::STATUS_FLAGS, std::nullopt}, std::nullopt, false}}}}};
    list.push_back({"SubscribeCOVPropertyMultiple", testing::confirmed_request(30, encoded(multiple_subscription)),
                    {"subscribeCovPropertyMultiple", "analog-input, 7", "timestamped: TRUE", "timestamped: FALSE"}});

    // Only the first value carries its own time of change, so the optional field is seen both
    // present and absent. The last part of a Time is hundredths of a second: {10, 29, 59, 50} must
    // appear as 10:29:59.50, half a second before the notification's own time stamp.
    const COVNotificationMultipleRequest multiple_notification{
        18,
        device_1234,
        60,
        COVNotificationTimestamp{Date{124, 5, 17, 5}, Time{10, 30, 0, 0}},
        {{analog_input_7,
          {COVNotificationValue{PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x44, 0x42, 0x90, 0x00, 0x00},
                                Time{10, 29, 59, 50}},
           COVNotificationValue{PropertyIdentifier::STATUS_FLAGS, std::nullopt, {0x82, 0x04, 0x00}, std::nullopt}}}}};
    list.push_back({"ConfirmedCOVNotificationMultiple", testing::confirmed_request(31, encoded(multiple_notification)),
                    {"confirmedCovNotificationMultiple", "device, 1234", "analog-input, 7",
                     "time of change: 10:29:59.50"}});
    // The unconfirmed form has its own number, 11 against 31 for the confirmed one, while the
    // encoded body is the same.
    list.push_back({"UnconfirmedCOVNotificationMultiple", testing::unconfirmed_request(11, encoded(multiple_notification)),
                    {"unconfirmedCovNotificationMultiple", "device, 1234", "analog-input, 7"}});
    return list;
}

TEST(TsharkCov, DissectorAcceptsOurChangeOfValueRequests) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_cov_test
