/*
 * Pins down the small helpers that BACnet objects share: the Property_List read, the name and
 * description writers, the command priority lookup, value source tracking, reference encoding and
 * the clock checks. The helpers are called directly with plain values, with no object built around
 * them. Refusals are compared by exact error code. Encoded results are compared octet by octet, so
 * a changed tag or length shows up here. The reference and date tests run through tables whose row
 * name is printed on failure.
 */
#include "bacnet/objects/common.hpp"

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/reference.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::common_test {
namespace {

using P = PropertyIdentifier;
using test::enumerated;
using test::text;
using test::unsigned_value;

TEST(PropertyListProperty, LeavesOutTheUniversalFour) {
    const std::vector<PropertyIdentifier> universal_only = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                                            P::PROPERTY_LIST};
    // With nothing left after filtering, the whole read is an empty list and index 0, the element
    // count, is 0. Index 1 is then already past the end.
    EXPECT_EQ(read_property_list_property(universal_only, std::nullopt), PropertyValue(PropertyValue::List{}));
    EXPECT_EQ(read_property_list_property(universal_only, 0), unsigned_value(0));
    EXPECT_TRUE(test::fails_with(read_property_list_property(universal_only, 1),
                                 test::property(ErrorCode::INVALID_ARRAY_INDEX)));

    // Indexes count the filtered list from 1, in table order. Units is fourth in the table but
    // second once the two universal entries are dropped, so index 2 gives 117.
    const std::vector<PropertyIdentifier> table = {P::OBJECT_IDENTIFIER, P::PRESENT_VALUE, P::OBJECT_NAME, P::UNITS};
    EXPECT_EQ(read_property_list_property(table, std::nullopt),
              PropertyValue(PropertyValue::List{{enumerated(85), enumerated(117)}}));
    EXPECT_EQ(read_property_list_property(table, 2), enumerated(117));
}

TEST(NameAndDescriptionWriters, ReplaceOnlyTheirOwnProperty) {
    std::string name = "old";
    // An empty optional means the property is not this writer's, so a caller can try the next one.
    // A filled optional holds the outcome, success or refusal, which is why the other calls are
    // dereferenced.
    EXPECT_FALSE(write_object_name(P::DESCRIPTION, text("new"), name).has_value());
    EXPECT_TRUE(test::fails_with(*write_object_name(P::OBJECT_NAME, text(""), name),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(*write_object_name(P::OBJECT_NAME, unsigned_value(1), name),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    // Both refusals happened before the string was touched.
    EXPECT_EQ(name, "old");
    EXPECT_TRUE(*write_object_name(P::OBJECT_NAME, text("new"), name));
    EXPECT_EQ(name, "new");

    std::string description = "hall";
    EXPECT_FALSE(write_description(P::OBJECT_NAME, text(""), description).has_value());
    EXPECT_TRUE(test::fails_with(*write_description(P::DESCRIPTION, enumerated(1), description),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    // Unlike a name, a description may be empty, so the same text that was out of range above is
    // stored here.
    EXPECT_TRUE(*write_description(P::DESCRIPTION, text(""), description));
    EXPECT_EQ(description, "");
}

TEST(CurrentCommandPriority, IsTheBestOccupiedSlot) {
    std::array<std::optional<PropertyValue>, 16> slots{};
    EXPECT_EQ(current_command_priority(slots), PropertyValue(PropertyValue::Null{}));
    // The array counts from 0 and priorities from 1, so slots[15] is priority 16.
    slots[15] = PropertyValue::Real{1.0f};
    EXPECT_EQ(current_command_priority(slots), unsigned_value(16));
    slots[4] = PropertyValue::Null{};  // an occupied slot, whatever it holds
    // Slot 4 is priority 5 and wins over 16, because a lower number ranks higher.
    EXPECT_EQ(current_command_priority(slots), unsigned_value(5));
}

TEST(ValueSourceTracking, StartsEmpty) {
    const ValueSourceTracking tracking;
    EXPECT_EQ(tracking.value_source, PropertyValue(PropertyValue::Null{}));
    EXPECT_EQ(tracking.value_sources[15], PropertyValue(PropertyValue::Null{}));
    // The uint16_t picks the sequence number alternative of the timestamp, starting at 0.
    EXPECT_EQ(tracking.command_times[0], BACnetTimeStamp(std::uint16_t{0}));
    // Read as their productions: BACnetValueSource none ([0] NULL), the
    // BACnetTimeStamp choice that is stored.
    const auto data = [](std::vector<std::uint8_t> octets) {
        return PropertyValue(PropertyValue::ApplicationData{std::move(octets)});
    };
    // 0x08 is context tag 0 with length 0. In the next check 0x19 is context tag 1 with length 1,
    // followed by the sequence number.
    EXPECT_EQ(tracking.value_source_value(), data({0x08}));
    EXPECT_EQ(tracking.last_command_time_value(), data({0x19, 0x00}));
    ValueSourceTracking stamped;
    stamped.last_command_time = std::uint16_t{42};
    EXPECT_EQ(stamped.last_command_time_value(), data({0x19, 0x2A}));
    stamped.last_command_time = DateTime{Date{126, 12, 16, 3}, Time{8, 30, 0, 0}};
    // 0x2E and 0x2F open and close context tag 2. Between them stand an application-tagged Date
    // (0xA4) and Time (0xB4) of four octets each; year 126 counts from 1900, giving 2026.
    EXPECT_EQ(stamped.last_command_time_value(),
              data({0x2E, 0xA4, 126, 12, 16, 3, 0xB4, 8, 30, 0, 0, 0x2F}));
    stamped.value_source = PropertyValue::ApplicationData{{0x1E, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x1F}};
    // A source already held in encoded form is served as stored, without another layer of tags.
    EXPECT_EQ(stamped.value_source_value(), stamped.value_source);
}

TEST(References, WrittenFormsDecodeOrAreRefused) {
    const ObjectIdentifier ai{ObjectType::ANALOG_INPUT, 3};
    const BACnetObjectPropertyReference plain{ai, P::PRESENT_VALUE, std::nullopt};
    const BACnetObjectPropertyReference indexed{ai, P::PRESENT_VALUE, 3};
    // [0] AI 3, [1] Present_Value, [2] 3
    const std::vector<std::uint8_t> framed = {0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x29, 0x03};
    // The setpoint form: an opening and closing [0] around the same reference.
    std::vector<std::uint8_t> setpoint = {0x0E};
    setpoint.insert(setpoint.end(), framed.begin(), framed.end());
    setpoint.push_back(0x0F);
    const auto data = [](std::vector<std::uint8_t> octets) {
        return PropertyValue(PropertyValue::ApplicationData{std::move(octets)});
    };
    const auto list = [](std::vector<PropertyValue> items) { return PropertyValue(PropertyValue::List{std::move(items)}); };

    struct Case {
        const char* name;
        PropertyValue value;
        bool accept_setpoint;
        Result<OptionalPropertyReference> want;
    };
    const auto invalid_type = fail(test::property(ErrorCode::INVALID_DATA_TYPE));
    const auto invalid_encoding = fail(test::property(ErrorCode::INVALID_DATA_ENCODING));
    // Numbers of 4294967296 (2^32) must be refused, since cutting them to 32 bits would turn them
    // into 0. Encoded pieces are joined before decoding, so a reference may be split between its
    // tags, but a piece next to an ordinary value is an encoding error. In the last row 0x003FFFFF
    // is type 0 with instance 4194303, which decodes to no reference.
    const std::vector<Case> cases = {
        {"null clears", PropertyValue::Null{}, false, OptionalPropertyReference{}},
        {"list of two", list({ai, enumerated(85)}), false, plain},
        {"property as unsigned", list({ai, unsigned_value(85)}), false, plain},
        {"list of three", list({ai, enumerated(85), unsigned_value(3)}), false, indexed},
        {"index beyond 32 bits", list({ai, enumerated(85), unsigned_value(4294967296)}), false, invalid_type},
        {"property beyond 32 bits", list({ai, unsigned_value(4294967296)}), false, invalid_type},
        {"one element", list({ai}), false, invalid_type},
        {"four elements", list({ai, enumerated(85), unsigned_value(1), unsigned_value(1)}), false, invalid_type},
        {"index as enumerated", list({ai, enumerated(85), enumerated(3)}), false, invalid_type},
        {"empty list", list({}), false, invalid_type},
        {"text", text("x"), false, invalid_type},
        {"encoded", data(framed), false, indexed},
        {"encoded in pieces", list({data({0x0C, 0x00, 0x00, 0x00, 0x03}), data({0x19, 0x55, 0x29, 0x03})}), false,
         indexed},
        {"pieces mixed with a value", list({data({0x0C, 0x00, 0x00, 0x00, 0x03}), enumerated(85)}), false,
         invalid_encoding},
        {"encoded with trailing octets", data({0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x00}), false,
         invalid_encoding},
        {"setpoint refused", data(setpoint), false, invalid_encoding},
        {"setpoint accepted", data(setpoint), true, indexed},
        {"empty setpoint", data({0x0E, 0x0F}), true, OptionalPropertyReference{}},
        {"the unconfigured reference sets none", data({0x0C, 0x00, 0x3F, 0xFF, 0xFF, 0x19, 0x55}), false,
         OptionalPropertyReference{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_reference_write(c.value, c.accept_setpoint), c.want) << c.name;
    }

    EXPECT_EQ(reference_read_value(std::nullopt), PropertyValue(PropertyValue::Null{}));
    // This is the plain list form, which decode_reference_write also takes.
    EXPECT_EQ(reference_read_value(indexed), list({ai, enumerated(85), unsigned_value(3)}));
    EXPECT_EQ(reference_read_value(plain), list({ai, enumerated(85)}));

    // Encoded as the standard's productions: an absent reference is the
    // unconfigured one (instance 4194303), an absent setpoint nothing.
    EXPECT_EQ(object_property_reference_value(std::nullopt, ObjectType::ANALOG_VALUE),
              data({0x0C, 0x00, 0xBF, 0xFF, 0xFF, 0x19, 0x55}));
    // The fallback type plays no part once a reference is present.
    EXPECT_EQ(object_property_reference_value(indexed, ObjectType::ANALOG_VALUE),
              data(framed));
    EXPECT_EQ(setpoint_reference_value(std::nullopt), data({}));
    // 0x00BFFFFF is the fallback type 2 shifted left by 22 bits, plus the instance 0x3FFFFF.
    EXPECT_EQ(device_object_property_reference_value(std::nullopt, ObjectType::ANALOG_VALUE),
              data({0x0C, 0x00, 0xBF, 0xFF, 0xFF, 0x19, 0x55}));
    // The device follows under tag 3 (0x3C): type 8 shifted by 22 bits plus instance 9 is
    // 0x02000009.
    EXPECT_EQ(device_object_property_reference_value(
                  BACnetDeviceObjectPropertyReference{ai, P::PRESENT_VALUE, 3, ObjectIdentifier{ObjectType::DEVICE, 9}},
                  ObjectType::ANALOG_VALUE),
              data({0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x29, 0x03, 0x3C, 0x02, 0x00, 0x00, 0x09}));
    EXPECT_EQ(setpoint_reference_value(indexed), data(setpoint));
}

// Builds a frame without checking it, so impossible dates can be made on purpose. The year is kept
// as an offset from 1900 in one octet (2024 becomes 124), so it must lie in 1900 to 2155.
ClockFrame frame(unsigned year, std::uint8_t month, std::uint8_t day, std::uint8_t day_of_week) {
    ClockFrame f;
    f.year = static_cast<std::uint8_t>(year - 1900);
    f.month = month;
    f.day = day;
    f.day_of_week = day_of_week;
    return f;
}

TEST(ClockFrame, ValidActualDateTime) {
    struct Case {
        const char* name;
        ClockFrame frame;
        bool valid;
    };
    // A valid last instant of a Tuesday. The copies below change one field each, so a refusal can
    // come from that field alone.
    auto late = frame(2024, 12, 31, 2);
    late.hour = 23;
    late.minute = 59;
    late.second = 59;
    late.hundredths = 99;
    auto hour_24 = late;
    hour_24.hour = 24;
    auto hundredths_100 = late;
    hundredths_100.hundredths = 100;
    auto unspecified_year = frame(2024, 1, 1, 1);
    unspecified_year.year = 255;
    // Weekdays run from Monday 1 to Sunday 7 and must match the date. 1900 is no leap year because
    // it divides by 100 but not by 400, while 2000 divides by 400.
    const std::vector<Case> cases = {
        {"1970-01-01 Thursday", frame(1970, 1, 1, 4), true},
        {"2000-02-29 Tuesday", frame(2000, 2, 29, 2), true},
        {"1900-02-29", frame(1900, 2, 29, 4), false},
        {"2024-02-29 Thursday", frame(2024, 2, 29, 4), true},
        {"2023-02-29", frame(2023, 2, 29, 3), false},
        {"April 31", frame(2024, 4, 31, 3), false},
        {"wrong weekday", frame(2024, 2, 29, 5), false},
        {"weekday 0", frame(2024, 2, 29, 0), false},
        {"month 13", frame(2024, 13, 1, 1), false},
        {"day 0", frame(2024, 1, 0, 1), false},
        {"unspecified year", unspecified_year, false},
        {"last hundredth of 2024", late, true},
        {"hour 24", hour_24, false},
        {"hundredths 100", hundredths_100, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame.is_valid_actual_datetime(), c.valid) << c.name;
}

TEST(ClockFrame, DayOfWeekBit) {
    // The bit is 1 shifted left by day_of_week - 1: Monday gives 0x01 and Sunday 1 << 6, or 0x40.
    EXPECT_EQ(frame(2024, 1, 1, 1).day_of_week_bit(), 0x01);
    EXPECT_EQ(frame(2024, 1, 7, 7).day_of_week_bit(), 0x40);
    // Values outside 1 to 7 have no bit; shifting by 254 or -1 would be undefined.
    EXPECT_EQ(frame(2024, 1, 1, 255).day_of_week_bit(), std::nullopt);
    EXPECT_EQ(frame(2024, 1, 1, 0).day_of_week_bit(), std::nullopt);
}

}  // namespace
}  // namespace bacnet::common_test
