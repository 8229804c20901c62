/*
 * Exercises the priority logic behind a commandable present value, without any surrounding object.
 * A write fills or empties one of 16 slots; the filled slot with the lowest number supplies the
 * present value, and the relinquish default does so when all are empty. The template argument
 * decides which kind and range of value is accepted. Most rules are checked by a table of write
 * sequences, where each expectation depends on the writes before it; the remaining tests cover
 * reads and the binary variant.
 */
#include "bacnet/objects/commandable.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::commandable_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::unsigned_value;

PropertyValue real(float value) { return V::Real{value}; }
// Written to a slot, this empties it; read from a slot, it means the slot is empty.
const PropertyValue null = V::Null{};

// One write, its outcome (absent: accepted) and what Present_Value and
// Current_Command_Priority read afterwards.
struct Write {
    // For PRIORITY_ARRAY the index picks the slot, counted from 1; for PRESENT_VALUE the priority
    // does.
    PropertyIdentifier property;
    BACnetObject::ArrayIndex index;
    BACnetObject::Priority priority;
    PropertyValue value;
    std::optional<ErrorCode> refused;
    float present_value;
    // Absent when no slot is filled and the present value comes from the relinquish default.
    std::optional<std::uint8_t> current_priority;
};

TEST(CommandablePresentValue, WriteSequences) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<Write> writes;
    };
    // In the second case 10 sits in slot 8, 20 in slot 3 and 30 in slot 12. Emptying 3 uncovers
    // 10, then emptying 8 uncovers 30; emptying 8 again is accepted and changes nothing. In the
    // third, Unsigned 5 at priority 17 reports a range error rather than a type error, which shows
    // that the priority is checked first. In the fifth, index 16 with priority 1 fills slot 16, so
    // the index decides and the priority is ignored.
    const std::vector<Case> cases = {
        {"no priority commands slot 16 and Null relinquishes it",
         {{P::PRESENT_VALUE, {}, {}, real(50), {}, 50, 16}, {P::PRESENT_VALUE, {}, {}, null, {}, 0, {}}}},
        {"the best priority wins in any order",
         {{P::PRESENT_VALUE, {}, 8, real(10), {}, 10, 8},
          {P::PRESENT_VALUE, {}, 3, real(20), {}, 20, 3},
          {P::PRESENT_VALUE, {}, 12, real(30), {}, 20, 3},
          {P::PRESENT_VALUE, {}, 3, null, {}, 10, 8},
          {P::PRESENT_VALUE, {}, 8, null, {}, 30, 12},
          {P::PRESENT_VALUE, {}, 8, null, {}, 30, 12},
          {P::PRIORITY_ARRAY, 12, {}, null, {}, 0, {}}}},
        {"priorities 0 and 17 are refused before the value, 1 and 16 taken",
         {{P::PRESENT_VALUE, {}, 0, real(1), ErrorCode::VALUE_OUT_OF_RANGE, 0, {}},
          {P::PRESENT_VALUE, {}, 17, V::Unsigned{5}, ErrorCode::VALUE_OUT_OF_RANGE, 0, {}},
          {P::PRESENT_VALUE, {}, 0, null, ErrorCode::VALUE_OUT_OF_RANGE, 0, {}},
          {P::PRESENT_VALUE, {}, 16, real(2), {}, 2, 16},
          {P::PRESENT_VALUE, {}, 1, real(1), {}, 1, 1}}},
        {"values outside the kind or range change nothing",
         {{P::PRESENT_VALUE, {}, 5, real(7), {}, 7, 5},
          {P::PRESENT_VALUE, {}, 4, real(nan), ErrorCode::VALUE_OUT_OF_RANGE, 7, 5},
          {P::PRESENT_VALUE, {}, 4, real(-inf), ErrorCode::VALUE_OUT_OF_RANGE, 7, 5},
          {P::PRESENT_VALUE, {}, 4, V::Unsigned{5}, ErrorCode::INVALID_DATA_TYPE, 7, 5},
          {P::RELINQUISH_DEFAULT, {}, {}, real(nan), ErrorCode::VALUE_OUT_OF_RANGE, 7, 5},
          {P::RELINQUISH_DEFAULT, {}, {}, V::Enumerated{1}, ErrorCode::INVALID_DATA_TYPE, 7, 5}}},
        {"Priority_Array is written by index only",
         {{P::PRIORITY_ARRAY, {}, {}, real(1), ErrorCode::WRITE_ACCESS_DENIED, 0, {}},
          {P::PRIORITY_ARRAY, 0, {}, real(1), ErrorCode::INVALID_ARRAY_INDEX, 0, {}},
          {P::PRIORITY_ARRAY, 17, {}, real(1), ErrorCode::INVALID_ARRAY_INDEX, 0, {}},
          {P::PRIORITY_ARRAY, 16, 1, real(4), {}, 4, 16},
          {P::PRIORITY_ARRAY, 2, {}, real(3), {}, 3, 2}}},
        {"Relinquish_Default shows only while every slot is empty",
         {{P::RELINQUISH_DEFAULT, {}, {}, real(21), {}, 21, {}},
          {P::PRESENT_VALUE, {}, 9, real(5), {}, 5, 9},
          {P::RELINQUISH_DEFAULT, {}, {}, real(22), {}, 5, 9},
          {P::PRESENT_VALUE, {}, 9, null, {}, 22, {}}}},
        {"the tracking properties are read-only",
         {{P::CURRENT_COMMAND_PRIORITY, {}, {}, unsigned_value(1), ErrorCode::WRITE_ACCESS_DENIED, 0, {}},
          {P::VALUE_SOURCE, {}, {}, null, ErrorCode::WRITE_ACCESS_DENIED, 0, {}}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, with default 0, which is why expected values fall back to
        // 0 once the slots are empty. Within a case the state carries over from write to write.
        CommandablePresentValue<RealCommand> commandable(0.0f);
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            SCOPED_TRACE("write " + std::to_string(i));
            const Write& w = c.writes[i];
            const auto written = commandable.write_property(w.property, w.index, w.value, w.priority);
            // The outer optional says whether the property is handled here at all, the inner
            // result whether the write was accepted. It must be checked before the dereferences
            // below; a failure ends the whole test, not just this case.
            ASSERT_TRUE(written.has_value());
            if (w.refused) {
                EXPECT_TRUE(test::fails_with(*written, test::property(*w.refused)));
            } else {
                EXPECT_TRUE(*written) << to_debug(written->error());
            }
            // Exact float comparison works because the expected values are small whole numbers,
            // which a float holds without rounding. It also runs after refused writes, to show
            // they left the value alone.
            EXPECT_EQ(commandable.present_value(), w.present_value);
            EXPECT_EQ(commandable.current_priority(), w.current_priority);
            // The invariant, against the slots themselves.
            const auto& slots = commandable.priority_array();
            // Slots are stored from priority 1 upwards, so the first filled one is the best. In
            // **best the first star follows the iterator and the second opens the optional.
            const auto best = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
            EXPECT_EQ(commandable.present_value(), best != slots.end() ? **best : commandable.relinquish_default());
        }
    }
}

TEST(CommandablePresentValue, Reads) {
    CommandablePresentValue<RealCommand> commandable(1.5f);
    ASSERT_TRUE(commandable.write_present_value(real(9), 4));
    // Index 0 gives the number of slots, not a slot. An empty outer optional would compare unequal
    // to the result, so these checks also prove that the property is handled.
    EXPECT_EQ(commandable.read_property(P::PRIORITY_ARRAY, 0), Result<PropertyValue>(unsigned_value(16)));
    EXPECT_EQ(commandable.read_property(P::PRIORITY_ARRAY, 4), Result<PropertyValue>(real(9)));
    EXPECT_EQ(commandable.read_property(P::PRIORITY_ARRAY, 16), Result<PropertyValue>(null));
    EXPECT_TRUE(test::fails_with(*commandable.read_property(P::PRIORITY_ARRAY, 17),
                                 test::property(ErrorCode::INVALID_ARRAY_INDEX)));
    const auto whole = commandable.read_property(P::PRIORITY_ARRAY, std::nullopt);
    ASSERT_TRUE(whole && *whole);
    const auto& items = (*whole)->as<V::List>()->items;
    ASSERT_EQ(items.size(), 16u);
    // The list counts from 0 while the property index counts from 1, so the value commanded at
    // priority 4 is item 3.
    EXPECT_EQ(items[3], real(9));
    EXPECT_EQ(items[0], null);

    EXPECT_EQ(commandable.read_property(P::PRESENT_VALUE, std::nullopt), Result<PropertyValue>(real(9)));
    // The default stays readable as 1.5 although the command in slot 4 hides it from the present
    // value.
    EXPECT_EQ(commandable.read_property(P::RELINQUISH_DEFAULT, std::nullopt), Result<PropertyValue>(real(1.5f)));
    EXPECT_EQ(commandable.read_property(P::CURRENT_COMMAND_PRIORITY, std::nullopt),
              Result<PropertyValue>(unsigned_value(4)));
    // This value and the next are compared as encoded bytes, not as typed values, so a change in
    // encoding alone would fail here.
    EXPECT_EQ(commandable.read_property(P::VALUE_SOURCE, std::nullopt),
              Result<PropertyValue>(PropertyValue::ApplicationData{{0x08}}));
    EXPECT_EQ(commandable.read_property(P::LAST_COMMAND_TIME, std::nullopt),
              Result<PropertyValue>(PropertyValue::ApplicationData{{0x19, 0x00}}));
    // An absent outer optional means "not handled here", which a caller can tell apart from a
    // handled property that returns an error.
    EXPECT_FALSE(commandable.read_property(P::UNITS, std::nullopt).has_value());
    EXPECT_FALSE(commandable.write_property(P::UNITS, std::nullopt, real(1), std::nullopt).has_value());
}

// Both checks matter: Enumerated 2 has the right type but is out of range, while Unsigned 1 has a
// permitted number in the wrong type. The relinquish default is held to the same range, since it
// too can become the present value.
TEST(CommandablePresentValue, BinaryCommandsAreZeroOrOne) {
    CommandablePresentValue<BinaryCommand> commandable(0);
    EXPECT_TRUE(test::fails_with(commandable.write_present_value(V::Enumerated{2}, std::nullopt),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(commandable.write_present_value(V::Unsigned{1}, std::nullopt),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_TRUE(test::fails_with(commandable.write_relinquish_default(V::Enumerated{2}),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    // The refused writes left no slot filled, so this command alone decides the value, and it
    // reads back as Enumerated, the type it was written with.
    ASSERT_TRUE(commandable.write_present_value(V::Enumerated{1}, 6));
    EXPECT_EQ(commandable.read_property(P::PRESENT_VALUE, std::nullopt), Result<PropertyValue>(V::Enumerated{1}));
}

}  // namespace
}  // namespace bacnet::commandable_test
