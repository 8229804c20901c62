/*
 * Fixes the octets of an encoded multiple notification and the rules a request has to meet before
 * any of it is written. notification() supplies a valid request, which the tests change in one
 * respect and encode again, checking the message and that a refused request adds nothing to the
 * buffer. The two validators at the end, for date and time and for raw values, are also called
 * directly, because a whole request would exercise few of their edge cases.
 */
#include "bacnet/services/cov_notification_multiple.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bacnet::cov_notification_multiple_test {
namespace {

using test::Octets;

// Years count from 1900, so 124 is 2024; the last field is the day of the week with Monday as 1,
// here Friday.
const Date may_17_2024{124, 5, 17, 5};
const Time half_past_ten{10, 30, 0, 0};
// The value is held as raw application-encoded octets. This entry has a time of change and no
// array index, and status_flags the reverse, so together they cover both optional fields.
const COVNotificationValue present_value{PropertyIdentifier::PRESENT_VALUE, std::nullopt,
                                         {0x44, 0x42, 0x90, 0x00, 0x00}, Time{10, 29, 59, 50}};
const COVNotificationValue status_flags{PropertyIdentifier::STATUS_FLAGS, 1u, {0x82, 0x04, 0x00}, std::nullopt};

// Returns a fresh request for each call, so a test can change its copy freely. Its timestamp is
// allowed because present_value carries a time of change.
COVNotificationMultipleRequest notification() {
    return {18,
            ObjectIdentifier{ObjectType::DEVICE, 1234},
            60,
            COVNotificationTimestamp{may_17_2024, half_past_ten},
            {{ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}, {present_value, status_flags}}}};
}

TEST(COVNotificationMultipleRequest, Encodes) {
    ByteBuffer buffer;
    ASSERT_TRUE(COVNotificationMultipleRequest::encode(notification(), buffer).has_value());
    // The same octet can play different roles: 0x3C ends the first row as the 60 seconds left, but
    // in the fourth row it is context tag 3 with four octets, the time 10:29:59.50. In the last
    // row 0x1F closes the item's values and 0x4F the list of items.
    const Octets expected = {
        0x09, 0x12, 0x1C, 0x02, 0x00, 0x04, 0xD2, 0x29, 0x3C,                    // process, device, time left
        0x3E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x1E, 0x00, 0x00, 0x3F,  // timestamp
        0x4E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x1E,                                // analog input 7
        0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F, 0x3C, 0x0A, 0x1D, 0x3B, 0x32,
        0x09, 0x6F, 0x19, 0x01, 0x2E, 0x82, 0x04, 0x00, 0x2F,
        0x1F, 0x4F};
    EXPECT_EQ(test::octets_of(buffer), expected);

    // Appends to what the buffer holds; without a time of change, no timestamp.
    auto plain = notification();
    // Both steps are needed: removing the timestamp or the sole time of change on its own makes
    // the request invalid.
    plain.timestamp.reset();
    plain.notifications[0].values = {status_flags};
    ByteBuffer appended;
    appended.put_u8(0xAA);
    ASSERT_TRUE(COVNotificationMultipleRequest::encode(plain, appended).has_value());
    EXPECT_EQ(test::octets_of(appended), (Octets{0xAA, 0x09, 0x12, 0x1C, 0x02, 0x00, 0x04, 0xD2, 0x29, 0x3C, 0x4E, 0x0C,
                                                 0x00, 0x00, 0x00, 0x07, 0x1E, 0x09, 0x6F, 0x19, 0x01, 0x2E, 0x82,
                                                 0x04, 0x00, 0x2F, 0x1F, 0x4F}));
}

TEST(COVNotificationMultipleRequest, RefusesBadNotificationsAndAppendsNothing) {
    struct Case {
        const char* name;
        COVNotificationMultipleRequest request;
        std::string message;
    };
    std::vector<Case> cases;
    // Applies one change to a valid request, so the expected message can come from that change
    // alone. The generic parameter lets every case pass its own lambda.
    auto add = [&](const char* name, auto change, std::string message) {
        auto request = notification();
        change(request);
        cases.push_back({name, std::move(request), std::move(message)});
    };
    using R = COVNotificationMultipleRequest;
    add("no items", [](R& r) { r.notifications.clear(); },
        "COVNotificationMultiple notification list must not be empty");
    add("timestamp dated 31 April", [](R& r) { r.timestamp->date = Date{124, 4, 31, 3}; },
        "COVNotificationMultiple requires a specific actual DateTime");
    add("item without values",
        [](R& r) { r.notifications.push_back({ObjectIdentifier{ObjectType::ANALOG_INPUT, 8}, {}}); },
        "COVNotificationMultiple value list must not be empty");
    // This and the next two cases damage the second value, so a sound one comes before it and must
    // not be left in the buffer.
    add("OPTIONAL", [](R& r) { r.notifications[0].values[1].property_id = PropertyIdentifier{105}; },
        "COVNotificationMultiple property cannot be ALL, OPTIONAL, or REQUIRED");
    add("empty value", [](R& r) { r.notifications[0].values[1].value.clear(); },
        "COVNotificationMultiple property value must not be empty");
    add("lone closing tag 2", [](R& r) { r.notifications[0].values[1].value = {0x2F}; },
        "COVNotificationMultiple property value has unbalanced tags");
    add("hundredths 255", [](R& r) { r.notifications[0].values[0].time_of_change->hundredths = 255; },
        "COVNotificationMultiple time-of-change must be a specific actual Time");
    add("time of change without timestamp", [](R& r) { r.timestamp.reset(); },
        "COVNotificationMultiple timestamp must be present iff a time-of-change is present");
    add("timestamp without time of change", [](R& r) { r.notifications[0].values[0].time_of_change.reset(); },
        "COVNotificationMultiple timestamp must be present iff a time-of-change is present");
    // An object type has 10 bits in an encoded identifier, so 1023 is the last that fits. This
    // message comes without the service's prefix.
    add("device type 1024", [](R& r) { r.initiating_device_identifier = ObjectIdentifier{ObjectType{1024}, 1}; },
        "object type 1024 exceeds the 10-bit maximum 1023");
    // The limit counts values over all items: 2 already present plus 9999 make 10001.
    add("too many values", [](R& r) {
            r.notifications.push_back({ObjectIdentifier{ObjectType::ANALOG_INPUT, 8},
                                       std::vector<COVNotificationValue>(9999, status_flags)});
        },
        "COVNotificationMultiple exceeds 10000 values");
    for (const Case& c : cases) {
        ByteBuffer buffer;
        const auto written = COVNotificationMultipleRequest::encode(c.request, buffer);
        EXPECT_TRUE(test::is_error<Error::Encoding>(written, c.message)) << c.name;
        EXPECT_EQ(buffer.size(), 0u) << c.name;
    }

    // The accepted side of the limit: 2 + 9998 = 10000 values.
    auto limit = notification();
    limit.notifications.push_back({ObjectIdentifier{ObjectType::ANALOG_INPUT, 8},
                                   std::vector<COVNotificationValue>(9998, status_flags)});
    ByteBuffer buffer;
    EXPECT_TRUE(COVNotificationMultipleRequest::encode(limit, buffer).has_value());
}

TEST(ValidateActualDateTime, AcceptsOnlyDaysThatExist) {
    struct Case {
        const char* name;
        Date date;
        Time time;
        bool valid;
    };
    // The four dates of 29 February test the leap year rule: 2024 divides by 4, 1900 by 100 but
    // not by 400, 2000 by 400, and 2023 by none. The value 255 for an unspecified field is refused
    // too, since an actual moment is required.
    const Case cases[] = {
        {"17 May 2024", may_17_2024, half_past_ten, true},
        {"29 February 2000", {100, 2, 29, 2}, half_past_ten, true},
        {"29 February 1900", {0, 2, 29, 4}, half_past_ten, false},
        {"29 February 2024", {124, 2, 29, 4}, half_past_ten, true},
        {"29 February 2023", {123, 2, 29, 3}, half_past_ten, false},
        {"31 April", {124, 4, 31, 3}, half_past_ten, false},
        {"31 December", {124, 12, 31, 2}, {23, 59, 59, 99}, true},
        {"day 0", {124, 5, 0, 5}, half_past_ten, false},
        {"month 13", {124, 13, 1, 5}, half_past_ten, false},
        {"unspecified year", {255, 5, 17, 5}, half_past_ten, false},
        {"unspecified day of week", {124, 5, 17, 255}, half_past_ten, false},
        {"day of week 0", {124, 5, 17, 0}, half_past_ten, false},
        {"hour 24", may_17_2024, {24, 0, 0, 0}, false},
        {"second 60", may_17_2024, {10, 0, 60, 0}, false},
        {"hundredths 100", may_17_2024, {10, 0, 0, 100}, false},
    };
    for (const Case& c : cases) {
        const auto result = validate_actual_date_time(c.date, c.time);
        if (c.valid) {
            EXPECT_TRUE(result.has_value()) << c.name;
        } else {
            // One message serves for a bad date and a bad time alike.
            EXPECT_TRUE(test::is_error<Error::Encoding>(
                result, "COVNotificationMultiple requires a specific actual DateTime"))
                << c.name;
        }
    }
}

TEST(ValidateRawPropertyValue, RequiresBalancedTagsWithinTheValue) {
    EXPECT_TRUE(validate_raw_property_value(Octets{0x44, 0x42, 0x90, 0x00, 0x00}).has_value());
    // A value may consist of several parts in a row: here a group between tags 2 and then an
    // application value.
    EXPECT_TRUE(validate_raw_property_value(Octets{0x2E, 0x21, 0x01, 0x2F, 0x21, 0x02}).has_value());
    EXPECT_TRUE(test::is_error<Error::Encoding>(validate_raw_property_value(Octets{}),
                                                "COVNotificationMultiple property value must not be empty"));
    // The octets after the stray closing tag do not rescue the value, so it is refused even when
    // that tag is not the last octet.
    EXPECT_TRUE(test::is_error<Error::Encoding>(validate_raw_property_value(Octets{0x21, 0x01, 0x2F, 0x21, 0x02}),
                                                "COVNotificationMultiple property value has unbalanced tags"));
    // The offset counts as if the value stood between tags 2. In 2E 3E 21 01 2F, the closing tag
    // that meets the still open tag 3 is at 4, though the value has only three octets.
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        validate_raw_property_value(Octets{0x3E, 0x21, 0x01}),
        "invalid property value: decoding error at offset 4: closing tag 2 does not match opening tag 3"));
    // Counted the same way, tag 0x24 is at 1 and its four octets should start at 2, where the
    // value has just one.
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        validate_raw_property_value(Octets{0x24, 0x42}),
        "invalid property value: decoding error at offset 2: tag data overflows buffer: need 4 bytes at offset 2"));
}

}  // namespace
}  // namespace bacnet::cov_notification_multiple_test
