/*
 * Pins the behaviour of the two lighting output objects: the dimmable one with Real levels, and
 * the binary one with on, off and warning commands. Both resolve Present_Value from a sixteen-slot
 * priority array that falls back to Relinquish_Default. For the binary object the tests also
 * follow time: a warn command may blink and leave an operation pending until its egress deadline,
 * and later writes, clock advances, snapshots and rollbacks all have to treat that operation
 * consistently. The fixture owns the clock value, so no test waits for real time. Refused writes
 * are checked by comparing complete property snapshots.
 */
#include "bacnet/objects/lighting.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace bacnet::lighting_test {
namespace {

using namespace test;
using namespace std::chrono_literals;
using P = PropertyIdentifier;
using V = PropertyValue;
using Value = BinaryLightingValue;

V real(float value) { return V::Real{value}; }
V boolean(bool value) { return V::Boolean{value}; }
V null() { return V::Null{}; }
// Present_Value and the slots carry the command as a plain Enumerated, so the enumerator is
// converted to its number here.
V lighting(Value value) { return V::Enumerated{static_cast<std::uint32_t>(value)}; }

// Returns the object itself rather than a pointer, moved out of the creation result. Each call
// gives an independent dimmer with an empty priority array.
LightingOutputObject make_dimmer() {
    auto object = LightingOutputObject::create(7, "Dimmer");
    EXPECT_TRUE(object);
    return std::move(*object);
}

/// Every listed property as read now.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    // Stores Results, so error answers take part in the comparison as well as values.
    std::vector<Result<PropertyValue>> reads;
    for (const auto property : object.property_list()) reads.push_back(object.read_property(property, {}));
    return reads;
}

// Builds the expected Priority_Array from the occupied slots alone. Priorities count from 1 and
// the vector from 0, so {4, 25.0} lands in items[3].
V sixteen_slots(std::vector<std::pair<std::size_t, V>> occupied) {
    V::List slots;
    // Null marks a slot that holds no command, so the array starts out completely relinquished.
    slots.items.assign(16, null());
    // Moving is fine because the argument was taken by value and is not used again.
    for (auto& [priority, value] : occupied) slots.items[priority - 1] = std::move(value);
    return slots;
}

// Fixes the initial state, the order of the property list and the set of writable properties of
// the dimmable output.
TEST(LightingOutput, FreshReadsAndPropertyList) {
    const auto dimmer = make_dimmer();
    const struct {
        PropertyIdentifier property;
        // Needed for Priority_Array, which is read as a whole, by size at index 0 and by its last
        // slot at 16.
        std::optional<std::uint32_t> index;
        V value;
    } cases[] = {
        {P::OBJECT_IDENTIFIER, {}, *ObjectIdentifier::create(ObjectType::LIGHTING_OUTPUT, 7)},
        {P::OBJECT_NAME, {}, text("Dimmer")},
        {P::OBJECT_TYPE, {}, enumerated(54)},
        {P::DESCRIPTION, {}, text("")},
        {P::PRESENT_VALUE, {}, real(0.0f)},
        {P::TRACKING_VALUE, {}, real(0.0f)},
        // BACnetLightingCommand: operation none.
        {P::LIGHTING_COMMAND, {}, V::ApplicationData{{0x09, 0x00}}},
        {P::LIGHTING_COMMAND_DEFAULT_PRIORITY, {}, unsigned_value(16)},
        {P::IN_PROGRESS, {}, enumerated(0)},
        {P::BLINK_WARN_ENABLE, {}, boolean(false)},
        {P::EGRESS_TIME, {}, unsigned_value(0)},
        {P::EGRESS_ACTIVE, {}, boolean(false)},
        {P::STATUS_FLAGS, {}, V::BitString{4, {0x00}}},
        {P::OUT_OF_SERVICE, {}, boolean(false)},
        {P::RELIABILITY, {}, enumerated(0)},
        {P::PRIORITY_ARRAY, {}, sixteen_slots({})},
        {P::PRIORITY_ARRAY, 0, unsigned_value(16)},
        {P::PRIORITY_ARRAY, 16, null()},
        {P::RELINQUISH_DEFAULT, {}, real(0.0f)},
        {P::DEFAULT_FADE_TIME, {}, unsigned_value(0)},
        {P::DEFAULT_RAMP_RATE, {}, real(100.0f)},
        {P::DEFAULT_STEP_INCREMENT, {}, real(1.0f)},
        {P::CURRENT_COMMAND_PRIORITY, {}, null()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dimmer.read_property(c.property, c.index), Result<PropertyValue>(c.value)) << c.property.value;
    }
    // Index 17 is one past the last slot. It is an index error, because the property itself
    // exists.
    EXPECT_TRUE(fails_with(dimmer.read_property(P::PRIORITY_ARRAY, 17), property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_TRUE(fails_with(dimmer.read_property(P::FEEDBACK_VALUE, {}), property(ErrorCode::UNKNOWN_PROPERTY)));

    // Compared in order, so a new property has to be inserted here at the place where the object
    // lists it.
    const std::vector<PropertyIdentifier> expected = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,      P::DESCRIPTION,   P::OBJECT_TYPE,
        P::PRESENT_VALUE,     P::TRACKING_VALUE,   P::LIGHTING_COMMAND, P::LIGHTING_COMMAND_DEFAULT_PRIORITY,
        P::IN_PROGRESS,       P::BLINK_WARN_ENABLE, P::EGRESS_TIME,  P::EGRESS_ACTIVE,
        P::STATUS_FLAGS,      P::OUT_OF_SERVICE,   P::RELIABILITY,   P::PRIORITY_ARRAY,
        P::RELINQUISH_DEFAULT, P::DEFAULT_FADE_TIME, P::DEFAULT_RAMP_RATE, P::DEFAULT_STEP_INCREMENT,
        P::CURRENT_COMMAND_PRIORITY};
    EXPECT_EQ(dimmer.property_list(), expected);
    // Change-of-value reporting is part of this object, so the interface lookup must succeed.
    EXPECT_NE(dimmer.as<CovReporter>(), nullptr);
    // Priority_Array counts as writable although WriteRules shows that a write without an index is
    // denied; the answer is for the property and not for one form of access.
    for (const auto writable : {P::DESCRIPTION, P::OUT_OF_SERVICE, P::PRESENT_VALUE, P::PRIORITY_ARRAY,
                                P::RELINQUISH_DEFAULT, P::BLINK_WARN_ENABLE, P::EGRESS_TIME, P::LIGHTING_COMMAND,
                                P::LIGHTING_COMMAND_DEFAULT_PRIORITY}) {
        EXPECT_TRUE(dimmer.is_writable_property(writable)) << writable.value;
    }
    // Tracking_Value, Egress_Active and In_Progress describe what the output is doing, so they are
    // read-only over the property interface.
    for (const auto fixed : {P::OBJECT_NAME, P::TRACKING_VALUE, P::RELIABILITY, P::EGRESS_ACTIVE, P::IN_PROGRESS}) {
        EXPECT_FALSE(dimmer.is_writable_property(fixed)) << fixed.value;
    }
}

// Walks one dimmer through command, override, relinquish and fallback. The steps build on each
// other, so their order matters.
TEST(LightingOutput, PresentValueFollowsThePriorityArray) {
    auto dimmer = make_dimmer();
    // 100.0 is the largest accepted level; the 100.5 below is refused and must not disturb slot
    // 16.
    ASSERT_TRUE(dimmer.write_property(P::PRESENT_VALUE, {}, real(100.0f), 16));
    EXPECT_EQ(dimmer.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(real(100.0f)));
    EXPECT_TRUE(fails_with(dimmer.write_property(P::PRESENT_VALUE, {}, real(100.5f), 16),
                           property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_EQ(dimmer.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(real(100.0f)));

    // A higher priority wins, and relinquishing it uncovers the lower one.
    ASSERT_TRUE(dimmer.write_property(P::PRIORITY_ARRAY, 4, real(25.0f), {}));
    // The lower number has the higher priority: slot 4 with 25.0 hides slot 16 with 100.0.
    EXPECT_EQ(dimmer.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(real(25.0f)));
    EXPECT_EQ(dimmer.read_property(P::CURRENT_COMMAND_PRIORITY, {}), Result<PropertyValue>(unsigned_value(4)));
    // The hidden command stays stored, which is what allows it to come back later.
    EXPECT_EQ(dimmer.read_property(P::PRIORITY_ARRAY, {}),
              Result<PropertyValue>(sixteen_slots({{4, real(25.0f)}, {16, real(100.0f)}})));
    // Null at priority 4 clears the same slot that was filled through Priority_Array index 4, so
    // the two properties are two ways into one array.
    ASSERT_TRUE(dimmer.write_property(P::PRESENT_VALUE, {}, null(), 4));
    EXPECT_EQ(dimmer.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(real(100.0f)));

    // With every slot empty Present_Value is Relinquish_Default.
    ASSERT_TRUE(dimmer.write_property(P::RELINQUISH_DEFAULT, {}, real(40.0f), {}));
    // With no priority given the write goes to 16, the last slot still occupied. After it the
    // array is empty and the new default of 40.0 applies.
    ASSERT_TRUE(dimmer.write_property(P::PRESENT_VALUE, {}, null(), {}));
    EXPECT_EQ(dimmer.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(real(40.0f)));
    // Tracking_Value does not follow Present_Value here; it keeps its initial 0.0 through all the
    // commands above.
    EXPECT_EQ(dimmer.read_property(P::TRACKING_VALUE, {}), Result<PropertyValue>(real(0.0f)));
}

// Tries single writes against a new dimmer and checks either that the value was taken or that
// nothing changed.
TEST(LightingOutput, WriteRules) {
    // NaN fails every ordered comparison, so a range check written as "below 0 or above 100" would
    // let it through. The row for it guards against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Some rows carry a value that is fine alone, so that another argument decides: Null at
    // priority 17 and 5.0 in slot 17 fail on the priority and on the index. Egress_Time is limited
    // to 32 bits, with 4294967295 taken and 4294967296 refused. In the long lighting command
    // 0x42480000 is the Real 50.0 and 0x07d0 is 2000 milliseconds.
    const struct {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        V value;
        std::optional<std::uint8_t> priority;
        std::optional<ErrorCode> error;  // absent: taken
    } cases[] = {
        {"level 0", P::PRESENT_VALUE, {}, real(0.0f), 1, {}},
        {"negative level", P::PRESENT_VALUE, {}, real(-0.5f), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"NaN level", P::PRESENT_VALUE, {}, real(nan), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"Unsigned level", P::PRESENT_VALUE, {}, unsigned_value(5), {}, ErrorCode::INVALID_DATA_TYPE},
        {"priority 0", P::PRESENT_VALUE, {}, real(5.0f), 0, ErrorCode::VALUE_OUT_OF_RANGE},
        {"priority 17", P::PRESENT_VALUE, {}, null(), 17, ErrorCode::VALUE_OUT_OF_RANGE},
        {"slot without index", P::PRIORITY_ARRAY, {}, real(5.0f), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"slot 0", P::PRIORITY_ARRAY, 0, real(5.0f), {}, ErrorCode::INVALID_ARRAY_INDEX},
        {"slot 17", P::PRIORITY_ARRAY, 17, real(5.0f), {}, ErrorCode::INVALID_ARRAY_INDEX},
        {"slot out of range", P::PRIORITY_ARRAY, 3, real(101.0f), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"relinquish default infinite", P::RELINQUISH_DEFAULT, {}, real(inf), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"relinquish default Null", P::RELINQUISH_DEFAULT, {}, null(), {}, ErrorCode::INVALID_DATA_TYPE},
        {"egress time largest", P::EGRESS_TIME, {}, unsigned_value(4294967295u), {}, {}},
        {"egress time too large", P::EGRESS_TIME, {}, unsigned_value(4294967296u), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"default priority 1", P::LIGHTING_COMMAND_DEFAULT_PRIORITY, {}, unsigned_value(1), {}, {}},
        {"default priority 0", P::LIGHTING_COMMAND_DEFAULT_PRIORITY, {}, unsigned_value(0), {},
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"default priority 17", P::LIGHTING_COMMAND_DEFAULT_PRIORITY, {}, unsigned_value(17), {},
         ErrorCode::VALUE_OUT_OF_RANGE},
        // A BACnetLightingCommand: fade to 50 % in 2 s at priority 8; stored as written.
        {"lighting command", P::LIGHTING_COMMAND, {},
         V::ApplicationData{{0x09, 0x01, 0x1c, 0x42, 0x48, 0x00, 0x00, 0x4a, 0x07, 0xd0, 0x59, 0x08}}, {}, {}},
        {"lighting command of the operation alone", P::LIGHTING_COMMAND, {}, V::ApplicationData{{0x09, 0x07}}, {},
         {}},
        {"lighting command without operation", P::LIGHTING_COMMAND, {}, V::ApplicationData{{0x1c, 0, 0, 0, 0}}, {},
         ErrorCode::INVALID_DATA_TYPE},
        {"lighting command fields out of order", P::LIGHTING_COMMAND, {},
         V::ApplicationData{{0x09, 0x01, 0x59, 0x08, 0x1c, 0x42, 0x48, 0x00, 0x00}}, {}, ErrorCode::INVALID_DATA_TYPE},
        {"lighting command as octets", P::LIGHTING_COMMAND, {}, V::OctetString{{0x09, 0x01}}, {},
         ErrorCode::INVALID_DATA_TYPE},
        {"lighting command as text", P::LIGHTING_COMMAND, {}, text("on"), {}, ErrorCode::INVALID_DATA_TYPE},
        {"blink warn enable", P::BLINK_WARN_ENABLE, {}, boolean(true), {}, {}},
        // The priority plays a part only for Present_Value.
        {"out of service at priority 0", P::OUT_OF_SERVICE, {}, boolean(true), 0, {}},
        {"description", P::DESCRIPTION, {}, text("hall"), {}, {}},
        {"object name", P::OBJECT_NAME, {}, text("other"), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"tracking value", P::TRACKING_VALUE, {}, real(1.0f), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"egress active", P::EGRESS_ACTIVE, {}, boolean(true), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"reliability", P::RELIABILITY, {}, enumerated(0), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"default fade time", P::DEFAULT_FADE_TIME, {}, unsigned_value(0), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"current command priority", P::CURRENT_COMMAND_PRIORITY, {}, unsigned_value(1), {},
         ErrorCode::WRITE_ACCESS_DENIED},
        {"unknown property", P::FEEDBACK_VALUE, {}, real(1.0f), {}, ErrorCode::WRITE_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        auto dimmer = make_dimmer();
        // Taken from the new object before the write, as the reference for refused rows.
        const auto before = snapshot(dimmer);
        const auto written = dimmer.write_property(c.property, c.index, c.value, c.priority);
        if (!c.error) {
            EXPECT_TRUE(written) << c.name;
            // These two are left out because their reading is the outcome of the whole priority
            // array and not simply the value written. PresentValueFollowsThePriorityArray covers
            // them.
            if (c.property != P::PRIORITY_ARRAY && c.property != P::PRESENT_VALUE) {
                EXPECT_EQ(dimmer.read_property(c.property, {}), Result<PropertyValue>(c.value)) << c.name;
            }
        } else {
            EXPECT_TRUE(fails_with(written, property(*c.error))) << c.name;
            // Catches a write that changes some property before it notices the error.
            EXPECT_EQ(snapshot(dimmer), before) << c.name;
        }
    }
}

// Binary Lighting Output ----------------------------------------------------------

/// A Binary Lighting Output on an injected monotonic clock.
class BinaryLightingTest : public ::testing::Test {
protected:
    // Besides running before each test, this is called by hand inside table loops to replace the
    // light with a new one. It leaves now untouched, so a test that has moved the time carries on
    // from there.
    void SetUp() override {
        auto object = BinaryLightingOutputObject::create(3, "Corridor");
        ASSERT_TRUE(object);
        light = std::make_unique<BinaryLightingOutputObject>(std::move(*object));
        // The clock reads the fixture's now through the captured this, so assigning to now moves
        // the object's time. The light is declared after now and therefore destroyed first, which
        // keeps the captured value alive as long as the light.
        light->bind_monotonic_clock(
            std::make_shared<const MonotonicClock>([this] { return now; }));
    }

    /// Sets Egress_Time (seconds) and Blink_Warn_Enable.
    void configure(std::uint64_t egress_seconds, bool blink_warn) {
        // Set through ordinary writes before a warn command, because the tests expect that command
        // to use the values in force when it arrives.
        ASSERT_TRUE(light->write_property(P::EGRESS_TIME, {}, unsigned_value(egress_seconds), {}));
        ASSERT_TRUE(light->write_property(P::BLINK_WARN_ENABLE, {}, boolean(blink_warn), {}));
    }
    // Carries plain states and warn commands alike. A plain state goes into the slot, while a warn
    // command acts on what the slot holds and may finish later.
    void command(Value value, std::uint8_t priority) {
        ASSERT_TRUE(light->write_property(P::PRESENT_VALUE, {}, lighting(value), priority));
    }
    // The priority doubles as the array index, so slot(8) reads what was commanded at priority 8.
    Result<PropertyValue> slot(std::uint32_t priority) const {
        return light->read_property(P::PRIORITY_ARRAY, priority);
    }
    Result<PropertyValue> present_value() const { return light->read_property(P::PRESENT_VALUE, {}); }
    Result<PropertyValue> egress_active() const { return light->read_property(P::EGRESS_ACTIVE, {}); }

    // Starting away from zero makes the source of a deadline visible: 5 s of egress gives 105 s
    // from this clock but 5 s from an internal time that starts at zero.
    std::chrono::nanoseconds now = 100s;
    std::unique_ptr<BinaryLightingOutputObject> light;
};

// The first table needs an idle light. The checks after it run with one command in place.
TEST_F(BinaryLightingTest, FreshReadsAndPropertyList) {
    const struct {
        PropertyIdentifier property;
        V value;
    } cases[] = {
        {P::OBJECT_TYPE, enumerated(55)},
        {P::OBJECT_NAME, text("Corridor")},
        {P::DESCRIPTION, text("")},
        {P::PRESENT_VALUE, lighting(Value::OFF)},
        {P::BLINK_WARN_ENABLE, boolean(false)},
        {P::EGRESS_TIME, unsigned_value(0)},
        {P::EGRESS_ACTIVE, boolean(false)},
        {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {P::OUT_OF_SERVICE, boolean(false)},
        {P::RELIABILITY, enumerated(0)},
        {P::PRIORITY_ARRAY, sixteen_slots({})},
        {P::RELINQUISH_DEFAULT, lighting(Value::OFF)},
        {P::CURRENT_COMMAND_PRIORITY, null()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(light->read_property(c.property, {}), Result<PropertyValue>(c.value)) << c.property.value;
    }
    // An occupied slot turns Current_Command_Priority from Null into that slot's number.
    command(Value::ON, 9);
    EXPECT_EQ(light->read_property(P::CURRENT_COMMAND_PRIORITY, {}), Result<PropertyValue>(unsigned_value(9)));
    // These exist on the dimmable output but not on this one, although the two share most of their
    // other properties.
    for (const auto absent : {P::TRACKING_VALUE, P::LIGHTING_COMMAND, P::DEFAULT_FADE_TIME, P::IN_PROGRESS}) {
        EXPECT_TRUE(fails_with(light->read_property(absent, {}), property(ErrorCode::UNKNOWN_PROPERTY)))
            << absent.value;
    }
    const std::vector<PropertyIdentifier> expected = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::DESCRIPTION, P::OBJECT_TYPE,    P::PRESENT_VALUE,
        P::BLINK_WARN_ENABLE, P::EGRESS_TIME,    P::EGRESS_ACTIVE, P::STATUS_FLAGS, P::OUT_OF_SERVICE,
        P::RELIABILITY,       P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT, P::CURRENT_COMMAND_PRIORITY};
    EXPECT_EQ(light->property_list(), expected);
    EXPECT_NE(light->as<CovReporter>(), nullptr);
    // Turning the light on is not a warning, so the command above has neither blinked nor
    // scheduled anything.
    EXPECT_EQ(light->blink_count(), 0u);
    EXPECT_EQ(light->next_monotonic_deadline(), std::nullopt);
}

// Follows one warn-off from the command through the wait to its completion at the deadline.
TEST_F(BinaryLightingTest, WarnOffIsDelayedByEgressTime) {
    configure(5, true);
    command(Value::ON, 8);
    command(Value::WARN_OFF, 8);

    // During the egress time the light stays on, while the blink has already happened and
    // Egress_Active is true.
    EXPECT_EQ(present_value(), Result<PropertyValue>(lighting(Value::ON)));
    EXPECT_EQ(egress_active(), Result<PropertyValue>(boolean(true)));
    EXPECT_EQ(light->blink_count(), 1u);
    // The deadline is absolute on the bound clock: 100 s plus 5 s gives 105 s.
    EXPECT_EQ(light->next_monotonic_deadline(), std::optional(now + 5s));

    // One millisecond early nothing may happen. The time is passed in as an argument, so now
    // itself stays at 100 s throughout this test.
    EXPECT_FALSE(light->advance_monotonic_time(now + 4999ms));
    EXPECT_EQ(present_value(), Result<PropertyValue>(lighting(Value::ON)));
    // The deadline is inclusive, and the result is the value that takes effect at that moment.
    EXPECT_EQ(light->expire_at(now + 5s), std::optional(Value::OFF));
    // Warn-off ends by storing OFF in its slot. It does not empty the slot, which is what a
    // warn-relinquish would do.
    EXPECT_EQ(slot(8), Result<PropertyValue>(lighting(Value::OFF)));
    EXPECT_EQ(egress_active(), Result<PropertyValue>(boolean(false)));
    EXPECT_EQ(light->next_monotonic_deadline(), std::nullopt);
    // The operation was removed when it completed, so a later time finds nothing left to do.
    EXPECT_FALSE(light->advance_monotonic_time(now + 10s));
}

// Separates the two effects of a warning. First the egress time is 0, so a command that blinks
// still finishes at once; after that a 5 s delay is configured but the conditions for using it are
// not met.
TEST_F(BinaryLightingTest, WarnsWithoutDelay) {
    const struct {
        const char* name;
        bool blink_warn;
        Value command;
        std::uint64_t blinks;
        // What slot 8 holds straight after the command: OFF, Null, or the unchanged ON, since a
        // plain warn does not alter the slot.
        V slot8;
    } cases[] = {
        {"warn-off, blink warn on", true, Value::WARN_OFF, 1, lighting(Value::OFF)},
        {"warn-off, blink warn off", false, Value::WARN_OFF, 0, lighting(Value::OFF)},
        {"warn-relinquish, blink warn on", true, Value::WARN_RELINQUISH, 1, null()},
        {"warn", true, Value::WARN, 1, lighting(Value::ON)},
        {"warn, blink warn off", false, Value::WARN, 0, lighting(Value::ON)},
    };
    for (const auto& c : cases) {
        // Gives each row a new light, so the blink count starts at 0 and the expected counts are
        // not cumulative.
        SetUp();
        configure(0, c.blink_warn);
        command(Value::ON, 8);
        command(c.command, 8);
        // Blinking depends on Blink_Warn_Enable, but the change of the slot does not: warn-off
        // stores OFF with the blink disabled as well.
        EXPECT_EQ(light->blink_count(), c.blinks) << c.name;
        EXPECT_EQ(slot(8), Result<PropertyValue>(c.slot8)) << c.name;
        EXPECT_EQ(egress_active(), Result<PropertyValue>(boolean(false))) << c.name;
    }

    // A warn below the top priority, or on a slot that is off, neither
    // blinks nor delays.
    SetUp();
    configure(5, true);
    command(Value::ON, 4);
    command(Value::ON, 8);
    // Slot 4 holds ON and decides the output, so switching off slot 8 makes no visible difference.
    // It becomes OFF immediately despite the 5 s egress time.
    command(Value::WARN_OFF, 8);
    command(Value::OFF, 10);
    // Slot 10 is already OFF, so there is nobody to warn of a change.
    command(Value::WARN_OFF, 10);
    EXPECT_EQ(light->blink_count(), 0u);
    EXPECT_EQ(slot(8), Result<PropertyValue>(lighting(Value::OFF)));
    EXPECT_EQ(egress_active(), Result<PropertyValue>(boolean(false)));
}

// Each row starts a warn-off at priority 8 and then makes one more write, which completes the
// operation, cancels it or leaves it running.
TEST_F(BinaryLightingTest, WritesMeetAPendingOperation) {
    // Completing means that slot 8 takes its OFF early. ON at priority 5 does that, and the light
    // stays on through slot 5. A relinquish at 8 completes first and then empties the slot,
    // leaving the default OFF. A write to slot 8 itself completes and then overwrites with ON.
    // Stop at 8 drops the operation, so the earlier ON remains. Writes below 8, and stop at 9, do
    // not touch it.
    const struct {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        V value;
        std::optional<std::uint8_t> priority;
        bool still_pending;
        V slot8;
        V present_value;
    } cases[] = {
        {"on at a higher priority completes it", P::PRESENT_VALUE, {}, lighting(Value::ON), 5, false,
         lighting(Value::OFF), lighting(Value::ON)},
        {"on at a lower priority leaves it", P::PRESENT_VALUE, {}, lighting(Value::ON), 10, true,
         lighting(Value::ON), lighting(Value::ON)},
        {"relinquish at its priority completes it first", P::PRESENT_VALUE, {}, null(), 8, false, null(),
         lighting(Value::OFF)},
        {"stop at its priority cancels it", P::PRESENT_VALUE, {}, lighting(Value::STOP), 8, false,
         lighting(Value::ON), lighting(Value::ON)},
        {"stop at another priority does nothing", P::PRESENT_VALUE, {}, lighting(Value::STOP), 9, true,
         lighting(Value::ON), lighting(Value::ON)},
        {"slot write at its priority completes it", P::PRIORITY_ARRAY, 8, lighting(Value::ON), {}, false,
         lighting(Value::ON), lighting(Value::ON)},
        {"slot write below leaves it", P::PRIORITY_ARRAY, 9, lighting(Value::ON), {}, true, lighting(Value::ON),
         lighting(Value::ON)},
        {"relinquish default leaves it", P::RELINQUISH_DEFAULT, {}, lighting(Value::ON), {}, true,
         lighting(Value::ON), lighting(Value::ON)},
    };
    for (const auto& c : cases) {
        SetUp();
        configure(5, true);
        command(Value::ON, 8);
        command(Value::WARN_OFF, 8);
        // Makes sure there is an operation to meet. Without it a row that expects none afterwards
        // could pass for the wrong reason.
        ASSERT_TRUE(light->pending_operation());
        ASSERT_TRUE(light->write_property(c.property, c.index, c.value, c.priority)) << c.name;
        EXPECT_EQ(light->pending_operation().has_value(), c.still_pending) << c.name;
        // Egress_Active has to agree with the pending operation in each outcome, so a completed or
        // cancelled one must not leave it true.
        EXPECT_EQ(egress_active(), Result<PropertyValue>(boolean(c.still_pending))) << c.name;
        EXPECT_EQ(slot(8), Result<PropertyValue>(c.slot8)) << c.name;
        EXPECT_EQ(present_value(), Result<PropertyValue>(c.present_value)) << c.name;
    }
}

// A relinquish uncovers the next command, so whether a warning is needed depends on what lies
// beneath slot 8.
TEST_F(BinaryLightingTest, WarnRelinquishLooksAtTheValueBelow) {
    configure(5, true);
    command(Value::ON, 8);
    command(Value::ON, 12);
    command(Value::WARN_RELINQUISH, 8);
    // Slot 12 also holds ON, so the light would not go out. The slot is emptied at once, with no
    // blink and no wait.
    EXPECT_EQ(slot(8), Result<PropertyValue>(null()));
    EXPECT_FALSE(light->pending_operation());
    EXPECT_EQ(light->blink_count(), 0u);

    // With off below, the relinquish waits for the egress time.
    SetUp();
    configure(5, true);
    command(Value::ON, 8);
    command(Value::OFF, 12);
    command(Value::WARN_RELINQUISH, 8);
    // The operation records its deadline, what to do then, and the slot it belongs to: 105 s,
    // relinquish, priority 8.
    EXPECT_EQ(light->pending_operation(),
              std::optional(BinaryLightingOperation{now + 5s, BinaryLightingAction::Relinquish, 8}));
    EXPECT_EQ(light->blink_count(), 1u);
    // Moves the bound clock together with the argument used below, so both agree on the time.
    now += 5s;
    EXPECT_TRUE(light->advance_monotonic_time(now));
    EXPECT_EQ(slot(8), Result<PropertyValue>(null()));
    // The OFF comes from slot 12, now the highest occupied slot.
    EXPECT_EQ(present_value(), Result<PropertyValue>(lighting(Value::OFF)));
}

// Runs the refusals while a warn-off is waiting, so that they are tested against a running
// operation as well as the stored properties.
TEST_F(BinaryLightingTest, RefusedWritesChangeNothing) {
    configure(5, true);
    command(Value::ON, 8);
    command(Value::WARN_OFF, 8);
    // A slot accepts a narrower set than Present_Value: WARN is valid as a command but out of
    // range when written to slot 8. Several rows aim at priority 8, where an accepted write would
    // complete the pending operation.
    const struct {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        V value;
        std::optional<std::uint8_t> priority;
        ErrorCode error;
    } cases[] = {
        {"command 6", P::PRESENT_VALUE, {}, enumerated(6), 8, ErrorCode::VALUE_OUT_OF_RANGE},
        {"Real", P::PRESENT_VALUE, {}, real(1.0f), 8, ErrorCode::INVALID_DATA_TYPE},
        {"priority 0", P::PRESENT_VALUE, {}, lighting(Value::ON), 0, ErrorCode::VALUE_OUT_OF_RANGE},
        {"slot warn", P::PRIORITY_ARRAY, 8, lighting(Value::WARN), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"slot Real", P::PRIORITY_ARRAY, 8, real(1.0f), {}, ErrorCode::INVALID_DATA_TYPE},
        {"slot without index", P::PRIORITY_ARRAY, {}, null(), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"slot 17", P::PRIORITY_ARRAY, 17, null(), {}, ErrorCode::INVALID_ARRAY_INDEX},
        {"relinquish default 2", P::RELINQUISH_DEFAULT, {}, enumerated(2), {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"egress time too large", P::EGRESS_TIME, {}, unsigned_value(4294967296u), {},
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"blink warn as Enumerated", P::BLINK_WARN_ENABLE, {}, enumerated(1), {}, ErrorCode::INVALID_DATA_TYPE},
        {"egress active", P::EGRESS_ACTIVE, {}, boolean(false), {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"reliability", P::RELIABILITY, {}, enumerated(0), {}, ErrorCode::WRITE_ACCESS_DENIED},
    };
    // One snapshot serves the whole table, because a refused write must leave the light ready for
    // the next row.
    const auto before = snapshot(*light);
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(light->write_property(c.property, c.index, c.value, c.priority), property(c.error)))
            << c.name;
        EXPECT_EQ(snapshot(*light), before) << c.name;
        // The operation and the blink count are not properties, so the snapshot comparison does
        // not cover them completely and they are checked separately.
        EXPECT_TRUE(light->pending_operation()) << c.name;
        EXPECT_EQ(light->blink_count(), 1u) << c.name;
    }
}

// Without a bound clock the object counts the time handed to advance_time and derives its
// deadlines from that sum.
TEST_F(BinaryLightingTest, WithoutAClockTheInternalTimeCounts) {
    light->bind_monotonic_clock(nullptr);
    // The 30 s are added although nothing is pending; false means only that nothing expired.
    EXPECT_FALSE(light->advance_time(30s));
    configure(2, true);
    command(Value::ON, 16);
    command(Value::WARN_OFF, 16);
    // The 30 s already counted plus 2 s of egress gives 32 s.
    EXPECT_EQ(light->next_monotonic_deadline(), std::optional(32s));
    EXPECT_FALSE(light->advance_time(1999ms));
    // The last millisecond brings the sum to exactly 32 s, which shows that steps accumulate and
    // that the deadline is inclusive here too.
    EXPECT_TRUE(light->advance_time(1ms));
    EXPECT_EQ(present_value(), Result<PropertyValue>(lighting(Value::OFF)));

    // The internal time saturates instead of wrapping.
    EXPECT_FALSE(light->advance_time(std::chrono::nanoseconds::max()));
    // Already at the maximum, the time stays there. A signed overflow would be undefined behaviour
    // and could place the time before existing deadlines.
    EXPECT_FALSE(light->advance_time(1s));
    command(Value::ON, 16);
    command(Value::WARN_OFF, 16);
    // The deadline saturates in the same way: the maximum plus 2 s stays at the maximum.
    EXPECT_EQ(light->next_monotonic_deadline(), std::optional(std::chrono::nanoseconds::max()));
}

// A snapshot taken for change-of-value reporting must keep the state of its moment while the
// original goes on.
TEST_F(BinaryLightingTest, CovSnapshotIsAFrozenCopy) {
    configure(5, true);
    command(Value::ON, 8);
    command(Value::WARN_OFF, 8);
    const auto before = snapshot(*light);
    const auto copy = light->cov_snapshot();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(snapshot(*copy), before);
    // The copy keeps its concrete type, so state that is not a property can be compared as well.
    ASSERT_NE(copy->as<BinaryLightingOutputObject>(), nullptr);
    EXPECT_EQ(copy->as<BinaryLightingOutputObject>()->blink_count(), 1u);
    // The pending deadline is copied too; the snapshot is not reduced to the values shown by its
    // properties.
    EXPECT_EQ(copy->as<BinaryLightingOutputObject>()->next_monotonic_deadline(), light->next_monotonic_deadline());

    EXPECT_TRUE(light->advance_monotonic_time(now + 5s));
    // Completing the operation on the original must not reach the copy, so the two cannot share
    // this state.
    EXPECT_EQ(snapshot(*copy), before);
    // Confirms that the original did change, without which the check above would prove nothing.
    EXPECT_NE(snapshot(*light), before);
}

// A rollback has to undo what a command set in motion as well as the value it wrote.
TEST_F(BinaryLightingTest, RollbackRestoresTheCommandState) {
    configure(5, true);
    command(Value::ON, 8);
    const auto before = snapshot(*light);
    // Captured before the write. The token is moved into the restore call below, so it serves for
    // one rollback.
    auto token = light->capture_write_property_rollback(P::PRESENT_VALUE, {});
    ASSERT_NE(token, nullptr);
    // This creates a pending operation and one blink, the two effects that the restored state must
    // no longer show.
    command(Value::WARN_OFF, 8);
    ASSERT_TRUE(light->pending_operation());
    ASSERT_TRUE(light->restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(snapshot(*light), before);
    EXPECT_FALSE(light->pending_operation());
    // The blink count returns to 0 as well, since it is part of the captured state.
    EXPECT_EQ(light->blink_count(), 0u);

    // These writes can also influence the command state or its timing, so each of them yields a
    // token.
    for (const auto captured : {P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT, P::EGRESS_TIME, P::BLINK_WARN_ENABLE}) {
        EXPECT_NE(light->capture_write_property_rollback(captured, {}), nullptr) << captured.value;
    }
    // Null means that no special token is offered for this property; the caller has to be prepared
    // for that.
    EXPECT_EQ(light->capture_write_property_rollback(P::DESCRIPTION, {}), nullptr);

    // Another type's token is refused and the object stays as it is.
    struct Foreign final : WritePropertyRollbackOf<Foreign> {};
    // Foreign is a valid token type that this object did not issue. Restoring has to recognise
    // that from the type and report an error before it changes anything.
    const auto refused = light->restore_write_property_rollback(std::make_unique<Foreign>());
    EXPECT_TRUE(fails_with(refused, Error::encoding("object does not support this write rollback token")));
    EXPECT_EQ(snapshot(*light), before);
}

}  // namespace
}  // namespace bacnet::lighting_test
