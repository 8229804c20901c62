/*
 * Checks the encoder of event notifications, both whole requests and the parameters of each kind
 * of event on their own. One sample alarm is the base that the request tests alter, next to octet
 * strings for its fixed head. Parameters that carry already encoded octets are checked for
 * well-formed tags before they are accepted. A refusal must leave the output buffer as it was,
 * which the tests detect by putting a marker octet in front.
 */
#include "bacnet/services/event_notification.hpp"

#include "bacnet/encoding/tag.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::event_notification_test {
namespace {

using namespace notification;
using test::Octets;

Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The year counts from 1900, so 124 is 2024, and the last 5 is the weekday, Friday.
const Date may_17{124, 5, 17, 5};
const Time half_past_ten{10, 30, 0, 0};
// A4 and B4 are the application tags for a date and a time, each with four octets. The same ten
// octets serve wherever a date and time are expected.
const Octets may_17_half_past_ten = {0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x1E, 0x00, 0x00};
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};

// Process 1, device 1234, analog input 7, sequence number 5, class 10,
// priority 100, out-of-range.
const Octets head = {0x09, 0x01, 0x1C, 0x02, 0x00, 0x04, 0xD2, 0x2C, 0x00, 0x00, 0x00, 0x07,
                     0x3E, 0x19, 0x05, 0x3F, 0x49, 0x0A, 0x59, 0x64, 0x69, 0x05};

// Each field has its counterpart in the octets of the head or in the tail and values of the first
// test, so a change here must be made there too.
EventNotificationRequest alarm() {
    EventNotificationRequest request;
    request.process_identifier = 1;
    request.initiating_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 1234};
    request.event_object_identifier = ObjectIdentifier{ObjectType::ANALOG_INPUT, 7};
    // The 16-bit type selects the sequence-number form of the time stamp, which the head shows as
    // 19 05 between 3E and 3F.
    request.time_stamp = std::uint16_t{5};
    request.notification_class = 10;
    request.priority = 100;
    request.event_type = EventType{5};
    request.notify_type = notify_type_alarm;
    request.ack_required = true;
    request.from_state = EventState{0};
    request.to_state = EventState{3};
    request.event_values = NotificationParameters{OutOfRange{80.0f, 0x08, 1.0f, 75.0f}};
    return request;
}

// Returns a result so that tests can compare it directly with the expected octets; a refusal then
// shows up as a mismatch.
Result<Octets> encode(const EventNotificationRequest& request) {
    ByteBuffer buffer;
    if (auto written = EventNotificationRequest::encode(request, buffer); !written) return fail(written.error());
    return test::octets_of(buffer);
}

Result<Octets> encode(const NotificationParameters& parameters) {
    ByteBuffer buffer;
    if (auto written = NotificationParameters::encode(parameters, buffer); !written) return fail(written.error());
    return test::octets_of(buffer);
}

// A refused record leaves what the buffer already held untouched.
template <class Record>
::testing::AssertionResult refused_untouched(const Record& record, std::string_view message) {
    ByteBuffer buffer;
    // Starting from a non-empty buffer matters: an encoder that cleared everything on failure
    // would pass with an empty one.
    buffer.put_u8(0xAA);
    auto result = Record::encode(record, buffer);
    // Checked before the message, so leftover octets are reported even when the error text is
    // right.
    if (test::octets_of(buffer) != Octets{0xAA}) return ::testing::AssertionFailure() << "the buffer was changed";
    return test::is_error<Error::Encoding>(result, message);
}

TEST(EventNotificationRequest, EncodesAnAlarmWithAndWithoutEventValues) {
    // Tags 8 to 11: notify type 0, ack-required true, from-state 0 and to-state 3.
    const Octets tail = {0x89, 0x00, 0x99, 0x01, 0xA9, 0x00, 0xB9, 0x03};
    // CE opens the event values and 5E the out-of-range kind, matching event type 5. Inside are
    // 80.0, the flags, 1.0 and 75.0. The four flags are written from the top of their octet with
    // four unused bits, so 0x08 becomes 04 80.
    const Octets values = {0xCE, 0x5E, 0x0C, 0x42, 0xA0, 0x00, 0x00, 0x1A, 0x04, 0x80, 0x2C, 0x3F,
                           0x80, 0x00, 0x00, 0x3C, 0x42, 0x96, 0x00, 0x00, 0x5F, 0xCF};
    EXPECT_EQ(encode(alarm()), concat(concat(head, tail), values));

    EventNotificationRequest plain = alarm();
    plain.event_values.reset();
    plain.message_text = "hi";
    // The message text belongs in tag 7, between the head and the notify type. 7B announces three
    // octets: the charset and two letters.
    EXPECT_EQ(encode(plain), concat(concat(head, {0x7B, 0x00, 0x68, 0x69}), tail));
}

TEST(EventNotificationRequest, AckNotificationWritesOnlyTheToState) {
    EventNotificationRequest ack = alarm();  // ack-required, from-state and event values stay set
    ack.notify_type = notify_type_ack_notification;
    ack.to_state = EventState{0};
    // After the head come just the notify type 2 and the to-state. Ack-required, from-state and
    // event values are dropped even though they are set, and a to-state of 0 is still written.
    EXPECT_EQ(encode(ack), concat(head, {0x89, 0x02, 0xB9, 0x00}));
}

TEST(EventNotificationRequest, RefusalsAppendNothing) {
    EventNotificationRequest bad_values = alarm();
    // 0F is a closing tag without an opening one. Event values are the last part of a request, so
    // this refusal would leave the most behind if earlier fields had already been written.
    bad_values.event_values = NotificationParameters{CommandFailure{{0x0F}, 0, {0x91, 0x00}}};
    ByteBuffer probe;
    // Encoding the parameters alone supplies the expected error; the whole request must pass it on
    // unchanged.
    auto direct = NotificationParameters::encode(*bad_values.event_values, probe);
    ASSERT_FALSE(direct);
    ByteBuffer buffer;
    buffer.put_u8(0xAA);
    EXPECT_TRUE(test::fails_with(EventNotificationRequest::encode(bad_values, buffer), direct.error()));
    EXPECT_EQ(test::octets_of(buffer), Octets{0xAA});

    EventNotificationRequest bad_device = alarm();
    bad_device.initiating_device_identifier = ObjectIdentifier{ObjectType{1024}, 1};
    // Reuses the buffer, which still holds just the marker after the first refusal. This time the
    // second field is the one refused.
    EXPECT_FALSE(EventNotificationRequest::encode(bad_device, buffer));
    EXPECT_EQ(test::octets_of(buffer), Octets{0xAA});
}

struct KindCase {
    std::string name;
    NotificationParameters parameters;
    Octets expected;
};

std::vector<KindCase> kind_cases() {
    const BACnetPropertyValue present_value{PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, std::nullopt};
    // The outer tag carries the number of the kind. Up to 14 it fits in one octet, as in EE and
    // EF; from 15 on the number follows in a second one, as in FE 0F and FF 0F. Raw values are
    // copied between an opening and a closing tag. Doubles need eight octets, so their length
    // moves to an extra octet (0D 08), and -5 is the single octet FB. Absent options write
    // nothing, but a timer option set to 0 is written as 39 00. An empty string still has its
    // charset octet: 29 00.
    return {
        {"ChangeOfBitstring",
         {ChangeOfBitstring{{4, {0xA0}}, 0}},
         {0x0E, 0x0A, 0x04, 0xA0, 0x1A, 0x04, 0x00, 0x0F}},
        {"ChangeOfState",
         {ChangeOfState{BACnetPropertyStates{BACnetPropertyStates::Boolean{true}}, 0}},
         {0x1E, 0x0E, 0x09, 0x01, 0x0F, 0x1A, 0x04, 0x00, 0x1F}},
        {"ChangeOfValue changed-value",
         {ChangeOfValue{1.5f, 0}},
         {0x2E, 0x0E, 0x1C, 0x3F, 0xC0, 0x00, 0x00, 0x0F, 0x1A, 0x04, 0x00, 0x2F}},
        {"ChangeOfValue changed-bits",
         {ChangeOfValue{PropertyValue::BitString{4, {0xA0}}, 0}},
         {0x2E, 0x0E, 0x0A, 0x04, 0xA0, 0x0F, 0x1A, 0x04, 0x00, 0x2F}},
        {"CommandFailure",
         {CommandFailure{{0x91, 0x01}, 0, {0x91, 0x00}}},
         {0x3E, 0x0E, 0x91, 0x01, 0x0F, 0x1A, 0x04, 0x00, 0x2E, 0x91, 0x00, 0x2F, 0x3F}},
        {"FloatingLimit",
         {FloatingLimit{1.0f, 0, 2.0f, 0.5f}},
         {0x4E, 0x0C, 0x3F, 0x80, 0x00, 0x00, 0x1A, 0x04, 0x00, 0x2C, 0x40, 0x00, 0x00, 0x00, 0x3C, 0x3F, 0x00,
          0x00, 0x00, 0x4F}},
        {"ComplexEventType empty", {ComplexEventType{}}, {0x6E, 0x6F}},
        {"ComplexEventType",
         {ComplexEventType{{present_value}}},
         {0x6E, 0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F, 0x6F}},
        {"ChangeOfLifeSafety",
         {ChangeOfLifeSafety{1, 2, 0, LifeSafetyOperation{3}}},
         {0x8E, 0x09, 0x01, 0x19, 0x02, 0x2A, 0x04, 0x00, 0x39, 0x03, 0x8F}},
        {"Extended",
         {Extended{260, 7, {0x21, 0x05}}},
         {0x9E, 0x0A, 0x01, 0x04, 0x19, 0x07, 0x2E, 0x21, 0x05, 0x2F, 0x9F}},
        {"BufferReady",
         {BufferReady{{ObjectIdentifier{ObjectType::TREND_LOG, 1}, PropertyIdentifier::LOG_BUFFER, std::nullopt,
                       std::nullopt},
                      1,
                      2}},
         {0xAE, 0x0E, 0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x83, 0x0F, 0x19, 0x01, 0x29, 0x02, 0xAF}},
        {"UnsignedRange",
         {UnsignedRange{300, 0, 200}},
         {0xBE, 0x0A, 0x01, 0x2C, 0x1A, 0x04, 0x00, 0x29, 0xC8, 0xBF}},
        {"AccessEvent",
         {AccessEvent{1,
                      0,
                      5,
                      may_17,
                      half_past_ten,
                      {std::nullopt, ObjectIdentifier{ObjectType::ACCESS_CREDENTIAL, 1}},
                      Octets{0x09, 0x01, 0x19, 0x00, 0x2A, 0xAB, 0xCD}}},
         concat(concat({0xDE, 0x09, 0x01, 0x1A, 0x04, 0x00, 0x29, 0x05, 0x3E, 0x2E}, may_17_half_past_ten),
                {0x2F, 0x3F, 0x4E, 0x1C, 0x08, 0x00, 0x00, 0x01, 0x4F, 0x5E, 0x09, 0x01, 0x19, 0x00, 0x2A, 0xAB,
                 0xCD, 0x5F, 0xDF})},
        {"DoubleOutOfRange",
         {DoubleOutOfRange{1.0, 0, 0.0, 2.0}},
         {0xEE, 0x0D, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x1A, 0x04, 0x00, 0x2D, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
          0x3D, 0x08, 0x40, 0, 0, 0, 0, 0, 0, 0, 0xEF}},
        {"SignedOutOfRange",
         {SignedOutOfRange{-5, 0, 2, -3}},
         {0xFE, 0x0F, 0x09, 0xFB, 0x1A, 0x04, 0x00, 0x29, 0x02, 0x39, 0xFD, 0xFF, 0x0F}},
        {"UnsignedOutOfRange",
         {UnsignedOutOfRange{5, 0, 1, 4}},
         {0xFE, 0x10, 0x09, 0x05, 0x1A, 0x04, 0x00, 0x29, 0x01, 0x39, 0x04, 0xFF, 0x10}},
        {"ChangeOfCharacterstring",
         {ChangeOfCharacterstring{"ab", 0, ""}},
         {0xFE, 0x11, 0x0B, 0x00, 0x61, 0x62, 0x1A, 0x04, 0x00, 0x29, 0x00, 0xFF, 0x11}},
        {"ChangeOfStatusFlags",
         {ChangeOfStatusFlags{Octets{0x91, 0x01}, 0x04}},
         {0xFE, 0x12, 0x0E, 0x91, 0x01, 0x0F, 0x1A, 0x04, 0x40, 0xFF, 0x12}},
        {"ChangeOfStatusFlags without present-value, all flags",
         {ChangeOfStatusFlags{std::nullopt, 0x0F}},
         {0xFE, 0x12, 0x1A, 0x04, 0xF0, 0xFF, 0x12}},
        {"ChangeOfReliability",
         {ChangeOfReliability{Reliability{2}, 0, {0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F}}},
         {0xFE, 0x13, 0x09, 0x02, 0x1A, 0x04, 0x00, 0x2E, 0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F,
          0x2F, 0xFF, 0x13}},
        {"ChangeOfDiscreteValue",
         {ChangeOfDiscreteValue{{0x91, 0x03}, 0}},
         {0xFE, 0x15, 0x0E, 0x91, 0x03, 0x0F, 0x1A, 0x04, 0x00, 0xFF, 0x15}},
        {"ChangeOfTimer without options",
         {ChangeOfTimer{1, 0, {may_17, half_past_ten}, std::nullopt, std::nullopt, std::nullopt}},
         concat(concat({0xFE, 0x16, 0x09, 0x01, 0x1A, 0x04, 0x00, 0x2E}, may_17_half_past_ten), {0x2F, 0xFF, 0x16})},
        {"ChangeOfTimer with options",
         {ChangeOfTimer{1, 0, {may_17, half_past_ten}, 0u, 60u, DateTime{may_17, half_past_ten}}},
         concat(concat(concat(concat({0xFE, 0x16, 0x09, 0x01, 0x1A, 0x04, 0x00, 0x2E}, may_17_half_past_ten),
                              {0x2F, 0x39, 0x00, 0x49, 0x3C, 0x5E}),
                       may_17_half_past_ten),
                {0x5F, 0xFF, 0x16})},
    };
}

TEST(EventNotificationParameters, EveryKindEncodesInItsOwnTags) {
    // Does not stop at the first mismatch, and the name tells which kind failed.
    for (const KindCase& c : kind_cases()) EXPECT_EQ(encode(c.parameters), c.expected) << c.name;
}

TEST(EventNotificationParameters, MalformedRawOctetsAreRefused) {
    // The bad octets sit in different fields; the second row has a good first value so that the
    // later one must be checked as well. Copied as they are, a stray closing tag would end the
    // surrounding field too early and an unclosed one would swallow what follows.
    const std::vector<NotificationParameters> cases = {
        {CommandFailure{{0x0F}, 0, {0x91, 0x00}}},            // a lone closing tag
        {CommandFailure{{0x91, 0x00}, 0, {0x0E, 0x91, 0x00}}},  // an unclosed opening tag
        {Extended{1, 1, {0x44, 0x42}}},                       // a truncated REAL
        {ChangeOfReliability{Reliability{0}, 0, {0x1F}}},
        {ChangeOfStatusFlags{Octets{0x24, 0x01}, 0}},         // an application REAL of 4 octets cut short
        {ChangeOfDiscreteValue{{0x0F}, 0}},
    };
    for (const NotificationParameters& parameters : cases) {
        ByteBuffer buffer;
        buffer.put_u8(0xAA);
        auto result = NotificationParameters::encode(parameters, buffer);
        ASSERT_FALSE(result) << int{parameters.tag()};
        // The cast gives null for any other kind of error. The wording is left open here, since it
        // depends on which octets are wrong.
        EXPECT_NE(result.error().as<Error::Encoding>(), nullptr) << to_debug(result.error());
        EXPECT_EQ(test::octets_of(buffer), Octets{0xAA}) << int{parameters.tag()};
    }
}

TEST(EventNotificationParameters, ComplexEventTypeChecksItsList) {
    const BACnetPropertyValue value{PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, std::nullopt};
    // The two numbers just outside the range 1-16.
    for (const std::uint8_t priority : {0, 17}) {
        BACnetPropertyValue bad = value;
        bad.priority = priority;
        // The bad value comes second, so the check has to go through the list, and the good one
        // before it must not stay in the buffer.
        EXPECT_TRUE(refused_untouched(NotificationParameters{ComplexEventType{{value, bad}}},
                                      "ComplexEventType property priority must be in 1..=16"))
            << int{priority};
    }
    BACnetPropertyValue top = value;
    top.priority = 16;
    EXPECT_TRUE(encode(NotificationParameters{ComplexEventType{{top}}}));

    BACnetPropertyValue stray = value;
    // 2F is the very tag that closes a property value, so copying it would end the value at once.
    stray.value = {0x2F};
    ByteBuffer buffer;
    auto refused = NotificationParameters::encode(NotificationParameters{ComplexEventType{{stray}}}, buffer);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().as<Error::Encoding>(), nullptr);
    EXPECT_TRUE(buffer.empty());

    // Round brackets matter here: they ask for 10000 copies of the value. This is the largest
    // accepted list, and one more is refused.
    EXPECT_TRUE(encode(NotificationParameters{ComplexEventType{std::vector(10000, value)}}));
    EXPECT_TRUE(refused_untouched(NotificationParameters{ComplexEventType{std::vector(10001, value)}},
                                  "ComplexEventType exceeds 10000 property values"));
}

TEST(EventNotificationParameters, AuthenticationFactorIsCheckedFieldByField) {
    // Three fields in context tags 0, 1 and 2: the numbers 1 and 0, then the octets AB CD.
    const Octets good = {0x09, 0x01, 0x19, 0x00, 0x2A, 0xAB, 0xCD};
    EXPECT_TRUE(validate_authentication_factor(good));

    const Octets without_value = {0x09, 0x01, 0x19, 0x00};
    // The expected error is taken from a tag reader placed at the end of the same octets, so the
    // test follows whatever that reader reports there.
    EXPECT_TRUE(test::fails_with(validate_authentication_factor(without_value),
                                 TagReader(without_value, without_value.size()).tag().error()));
    // The complete factor is seven octets long, so the extra field is found at offset 7.
    EXPECT_TRUE(test::is_decoding_error(validate_authentication_factor(concat(good, {0x39, 0x01})), 7,
                                        "AuthenticationFactor has unexpected fields"));
    // Five octets holding 4294967296, the first number past u32.
    const Octets wide_type = {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x2A, 0xAB, 0xCD};
    EXPECT_TRUE(test::is_decoding_error(validate_authentication_factor(wide_type), 0,
                                        "AuthenticationFactor format-type exceeds u32"));
    EXPECT_TRUE(test::is_decoding_error(validate_authentication_factor(Octets{0x19, 0x00}), 0,
                                        "AuthenticationFactor format-type expected context tag 0"));

    // Inside an access event the refusal is an Encoding error with its text.
    const BACnetDeviceObjectReference credential{std::nullopt, ObjectIdentifier{ObjectType::ACCESS_CREDENTIAL, 1}};
    // The same extra field as above. The 7 in the expected text counts from the start of the
    // factor, not of the surrounding notification.
    const AccessEvent event{1, 0, 5, may_17, half_past_ten, credential, concat(good, {0x39, 0x01})};
    EXPECT_TRUE(refused_untouched(NotificationParameters{event},
                                  Error::decoding(7, "AuthenticationFactor has unexpected fields").message()));
}

}  // namespace
}  // namespace bacnet::event_notification_test
