/*
 * Exercises the Loop, Program, Load Control and Timer objects through property reads and writes.
 * Two tables carry most of the work: one lists what a fresh object of each type reads and which
 * properties it lists, the other gives single writes with their expected result or refusal. Each
 * table row names a maker function, so its test builds a new object and no state passes between
 * rows. The remaining tests cover what one write cannot show, such as saved reliability,
 * references that are set and cleared again, and timer state changes.
 */
#include "bacnet/objects/control.hpp"

#include "bacnet/objects/application_input.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::control_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

using Maker = std::function<std::unique_ptr<BACnetObject>()>;

// Moves the created object to the heap behind the base class pointer, so that four unrelated types
// fit the same Maker signature. T is deduced from the Result that create returns.
template <class T>
std::unique_ptr<BACnetObject> own(Result<T> object) {
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

std::unique_ptr<BACnetObject> make_loop() { return own(LoopObject::create(1, "loop")); }
std::unique_ptr<BACnetObject> make_program() { return own(ProgramObject::create(2, "program")); }
std::unique_ptr<BACnetObject> make_load_control() { return own(LoadControlObject::create(3, "shed")); }
std::unique_ptr<BACnetObject> make_timer() { return own(TimerObject::create(4, "timer")); }

PropertyValue real(float value) { return V::Real{value}; }
PropertyValue boolean(bool value) { return V::Boolean{value}; }
PropertyValue list(std::vector<PropertyValue> items) { return V::List{std::move(items)}; }
// Four flags sit in the upper half of the octet, first flag highest: 0x40 is fault, 0x10 is out of
// service, and 0x50 is both.
PropertyValue flags(std::uint8_t octet) { return V::BitString{4, {octet}}; }
// A date and time pair is served as a list of two values, the Date first.
PropertyValue unspecified_date_time() { return list({Date{}, Time{}}); }
// Wraps octets that are already encoded; tags and lengths are up to the caller.
PropertyValue encoded(std::vector<std::uint8_t> octets) { return V::ApplicationData{std::move(octets)}; }
// BACnetShedLevel: [0] percent 0, [0] percent 30, [1] level 2, [2] amount 2.5.
const PropertyValue shed_percent_0 = encoded({0x09, 0x00});
// 0x09 is context tag 0 with length 1, and 0x1E is 30. The tag number selects which kind of shed
// level it is, so the same number under tag 1 would be a level instead.
const PropertyValue shed_percent_30 = encoded({0x09, 0x1E});
const PropertyValue shed_level_2 = encoded({0x19, 0x02});
// 0x2C is context tag 2 with length 4, and 0x40200000 is the Real 2.5 (1.25 times 2).
const PropertyValue shed_amount_2_5 = encoded({0x2C, 0x40, 0x20, 0x00, 0x00});

// Writes the property as a whole, with no array index. Leaving out the priority sends none, which
// differs from sending 0, a refused value.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}) {
    return object.write_property(id, std::nullopt, std::move(value), priority);
}

// A property and the value a fresh object must give for it.
struct Read {
    PropertyIdentifier property;
    PropertyValue value;
};

// The reads of a fresh object, its Property_List and what the standard
// requires of it.
struct TypeCase {
    const char* name;
    Maker make;
    // The number expected from Object_Type, which is read as an Enumerated.
    std::uint32_t type;
    std::vector<Read> reads;
    // Compared in order as well as content, so a new property has to be added here at its exact
    // place. Property_List itself is not an entry.
    std::vector<PropertyIdentifier> property_list;
    // Also compared in order. Unlike property_list, this one does end with Property_List.
    std::vector<PropertyIdentifier> required;
};

// The object identifier is type 12 (Loop) shifted left by 22 bits plus instance 4194303:
// 0x03000000 + 0x3FFFFF = 0x033FFFFF. The property follows under tag 1 as 0x55, which is 85. The
// type is the loop's own, so the fallback is not the analog value used in other reference tests.
PropertyValue unconfigured_reference() {
    return V::ApplicationData{{0x0C, 0x03, 0x3F, 0xFF, 0xFF, 0x19, 0x55}};
}

// One row per object type. The reads hold what is particular to the type; Object_Type,
// Description, Out_Of_Service, Reliability and Status_Flags are checked by the test itself. The
// values are the creation defaults, so changing a default in an object means changing its row.
std::vector<TypeCase> type_cases() {
    return {
        {"Loop",
         make_loop,
         12,
         {{P::PRESENT_VALUE, real(0)},
          {P::SETPOINT, real(0)},
          {P::PROPORTIONAL_CONSTANT, real(1)},
          {P::INTEGRAL_CONSTANT, real(0)},
          {P::DERIVATIVE_CONSTANT, real(0)},
          {P::OUTPUT_UNITS, enumerated(62)},
          {P::UPDATE_INTERVAL, unsigned_value(1000)},
          {P::EVENT_STATE, enumerated(0)},
          // The unconfigured reference (Loop, instance 4194303, Present_Value),
          // and an empty setpoint reference.
          {P::CONTROLLED_VARIABLE_REFERENCE, unconfigured_reference()},
          {P::MANIPULATED_VARIABLE_REFERENCE, unconfigured_reference()},
          {P::SETPOINT_REFERENCE, V::ApplicationData{}},
          {P::CONTROLLED_VARIABLE_VALUE, real(0)},
          {P::CONTROLLED_VARIABLE_UNITS, enumerated(95)},
          {P::ACTION, enumerated(0)},
          {P::PRIORITY_FOR_WRITING, unsigned_value(16)}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::PRESENT_VALUE, P::SETPOINT,
          P::PROPORTIONAL_CONSTANT, P::INTEGRAL_CONSTANT, P::DERIVATIVE_CONSTANT, P::OUTPUT_UNITS,
          P::UPDATE_INTERVAL, P::STATUS_FLAGS, P::EVENT_STATE, P::RELIABILITY, P::OUT_OF_SERVICE,
          P::CONTROLLED_VARIABLE_REFERENCE, P::MANIPULATED_VARIABLE_REFERENCE, P::SETPOINT_REFERENCE,
          P::CONTROLLED_VARIABLE_VALUE, P::CONTROLLED_VARIABLE_UNITS, P::ACTION, P::PRIORITY_FOR_WRITING},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE, P::SETPOINT, P::OUTPUT_UNITS,
          P::STATUS_FLAGS, P::EVENT_STATE, P::OUT_OF_SERVICE, P::CONTROLLED_VARIABLE_REFERENCE,
          P::MANIPULATED_VARIABLE_REFERENCE, P::SETPOINT_REFERENCE, P::CONTROLLED_VARIABLE_VALUE,
          P::CONTROLLED_VARIABLE_UNITS, P::ACTION, P::PRIORITY_FOR_WRITING, P::PROPERTY_LIST}},
        {"Program",
         make_program,
         16,
         {{P::PROGRAM_STATE, enumerated(0)}, {P::PROGRAM_CHANGE, enumerated(0)}, {P::REASON_FOR_HALT, enumerated(0)}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::PROGRAM_STATE, P::PROGRAM_CHANGE,
          P::REASON_FOR_HALT, P::STATUS_FLAGS, P::OUT_OF_SERVICE, P::RELIABILITY},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PROGRAM_STATE, P::PROGRAM_CHANGE, P::STATUS_FLAGS,
          P::OUT_OF_SERVICE, P::PROPERTY_LIST}},
        {"LoadControl",
         make_load_control,
         28,
         {{P::PRESENT_VALUE, enumerated(0)},
          {P::EVENT_STATE, enumerated(0)},
          {P::REQUESTED_SHED_LEVEL, shed_percent_0},
          {P::EXPECTED_SHED_LEVEL, shed_percent_0},
          {P::ACTUAL_SHED_LEVEL, shed_percent_0},
          {P::SHED_DURATION, unsigned_value(0)},
          {P::START_TIME, unspecified_date_time()},
          {P::DUTY_WINDOW, unsigned_value(0)},
          {P::LOG_ENABLE, boolean(true)},
          {P::SHED_LEVELS, list({})},
          {P::SHED_LEVEL_DESCRIPTIONS, list({})}},
         // The standard's Load Control has no Out_Of_Service.
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::PRESENT_VALUE,
          P::REQUESTED_SHED_LEVEL, P::EXPECTED_SHED_LEVEL, P::ACTUAL_SHED_LEVEL, P::SHED_DURATION, P::START_TIME,
          P::STATUS_FLAGS, P::RELIABILITY, P::EVENT_STATE, P::DUTY_WINDOW, P::LOG_ENABLE, P::SHED_LEVELS,
          P::SHED_LEVEL_DESCRIPTIONS},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE, P::REQUESTED_SHED_LEVEL,
          P::EXPECTED_SHED_LEVEL, P::ACTUAL_SHED_LEVEL, P::SHED_DURATION, P::START_TIME, P::STATUS_FLAGS,
          P::EVENT_STATE, P::DUTY_WINDOW, P::LOG_ENABLE, P::SHED_LEVELS, P::SHED_LEVEL_DESCRIPTIONS,
          P::PROPERTY_LIST}},
        {"Timer",
         make_timer,
         31,
         {{P::PRESENT_VALUE, unsigned_value(0)},
          {P::TIMER_STATE, enumerated(0)},
          {P::TIMER_RUNNING, boolean(false)},
          {P::INITIAL_TIMEOUT, unsigned_value(0)},
          {P::UPDATE_TIME, unspecified_date_time()},
          {P::EXPIRATION_TIME, unspecified_date_time()},
          {P::EVENT_STATE, enumerated(0)}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::PRESENT_VALUE, P::TIMER_STATE,
          P::TIMER_RUNNING, P::INITIAL_TIMEOUT, P::UPDATE_TIME, P::EXPIRATION_TIME, P::STATUS_FLAGS,
          P::OUT_OF_SERVICE, P::RELIABILITY, P::EVENT_STATE},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE, P::TIMER_STATE, P::TIMER_RUNNING,
          P::STATUS_FLAGS, P::PROPERTY_LIST}},
    };
}

TEST(ControlObjects, FreshObjectsReadTheirCreationValues) {
    for (const auto& c : type_cases()) {
        SCOPED_TRACE(c.name);
        const auto object = c.make();
        EXPECT_EQ(object->read_property(P::OBJECT_TYPE, {}), Result<PropertyValue>(enumerated(c.type)));
        EXPECT_EQ(object->read_property(P::DESCRIPTION, {}), Result<PropertyValue>(text("")));
        // The row's own property list decides what to expect. Load Control leaves Out_Of_Service
        // out, so reading it there must fail as unknown and not return false.
        if (std::ranges::count(c.property_list, P::OUT_OF_SERVICE) != 0) {
            EXPECT_EQ(object->read_property(P::OUT_OF_SERVICE, {}), Result<PropertyValue>(boolean(false)));
        } else {
            EXPECT_TRUE(fails_with(object->read_property(P::OUT_OF_SERVICE, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
        }
        EXPECT_EQ(object->read_property(P::RELIABILITY, {}), Result<PropertyValue>(enumerated(0)));
        EXPECT_EQ(object->read_property(P::STATUS_FLAGS, {}), Result<PropertyValue>(flags(0)));
        for (const auto& read : c.reads) {
            // Adds the property to the failure message, since the reads of a row share one line of
            // code.
            SCOPED_TRACE(to_debug(read.property));
            EXPECT_EQ(object->read_property(read.property, {}), Result<PropertyValue>(read.value));
        }
        EXPECT_EQ(object->property_list(), c.property_list);
        // Index 0 asks for the element count. Three are subtracted, not four, because
        // property_list() holds the identifier, name and type but not Property_List: Loop has 22
        // entries and reports 19, Program has 10 and reports 7.
        EXPECT_EQ(object->required_properties(), c.required);
        // Property_List leaves out the four universal properties.
        EXPECT_EQ(object->read_property(P::PROPERTY_LIST, 0u),
                  Result<PropertyValue>(unsigned_value(c.property_list.size() - 3)));
        // None of the four is commandable, so there is no priority array to read.
        EXPECT_TRUE(fails_with(object->read_property(P::PRIORITY_ARRAY, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
        // as<> gives a null pointer when the object does not offer the asked interface. These
        // types offer neither change-of-value reporting nor application input.
        EXPECT_EQ(object->as<CovReporter>(), nullptr);
        EXPECT_EQ(object->as<ApplicationInput>(), nullptr);
        // A null result means there is no rollback to run for a Description write.
        EXPECT_EQ(object->capture_write_property_rollback(P::DESCRIPTION, {}), nullptr);
    }
}

TEST(ControlObjects, LoopTakesItsOutputUnits) {
    // The third argument replaces the default of 62 that the fresh Loop row expects. Output_Units
    // cannot be written afterwards, so creation is the place to set it.
    auto loop = LoopObject::create(9, "loop", 98);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->read_property(P::OUTPUT_UNITS, {}), Result<PropertyValue>(enumerated(98)));
}

// One write: on success `check` reads back `expected`; on refusal the
// written property reads as before.
struct WriteCase {
    const char* name;
    Maker make;
    // The property written, and on refusal also the one read again to prove nothing changed.
    PropertyIdentifier property;
    PropertyValue value;
    // Empty means that the write must succeed.
    std::optional<ErrorCode> refused;
    // May differ from the written property when the effect appears elsewhere: setting
    // Out_Of_Service is checked through Status_Flags, and a timer's Present_Value through
    // Timer_State. On refusal this field and expected are not looked at, so those rows fill them
    // with {} and none.
    PropertyIdentifier check;
    PropertyValue expected;
};

// Accepted and refused writes for each type. Rows often come in pairs around a limit, for example
// Update_Interval takes 4294967295 and refuses 4294967296, and Program_State takes 5 and refuses
// 6. A wrong type is kept apart from a wrong value: the first gives INVALID_DATA_TYPE, the second
// VALUE_OUT_OF_RANGE.
std::vector<WriteCase> write_cases() {
    const auto infinity = std::numeric_limits<float>::infinity();
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const PropertyValue none = V::Null{};
    // Limits belong to the property, not to the type of number. Shed_Duration takes 2^40 although
    // Update_Interval stops at 32 bits, and Program_Change takes 70000. In the row for a percent
    // that is too large, 0x0D says the length follows, 0x05 is that length, and the five octets
    // spell 2^32. The NaN amount is 0x7FC00000 under tag 2.
    return {
        // Every type.
        {"description", make_program, P::DESCRIPTION, text("pump"), {}, P::DESCRIPTION, text("pump")},
        {"description not text", make_timer, P::DESCRIPTION, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"out of service", make_timer, P::OUT_OF_SERVICE, boolean(true), {}, P::STATUS_FLAGS, flags(0x10)},
        {"out of service, which a load control has not", make_load_control, P::OUT_OF_SERVICE, boolean(true),
         ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"out of service not boolean", make_program, P::OUT_OF_SERVICE, enumerated(1), ErrorCode::INVALID_DATA_TYPE,
         {}, none},
        {"object name", make_timer, P::OBJECT_NAME, text("other"), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"reliability of a program", make_program, P::RELIABILITY, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED, {},
         none},
        {"unknown property", make_timer, P::PRIORITY_ARRAY, none, ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        // Loop.
        {"setpoint", make_loop, P::SETPOINT, real(21.5F), {}, P::SETPOINT, real(21.5F)},
        {"setpoint NaN", make_loop, P::SETPOINT, real(nan), ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"integral infinite", make_loop, P::INTEGRAL_CONSTANT, real(infinity), ErrorCode::VALUE_OUT_OF_RANGE, {},
         none},
        {"derivative as Double", make_loop, P::DERIVATIVE_CONSTANT, V::Double{1.0}, ErrorCode::INVALID_DATA_TYPE, {},
         none},
        {"proportional", make_loop, P::PROPORTIONAL_CONSTANT, real(-2), {}, P::PROPORTIONAL_CONSTANT, real(-2)},
        {"update interval max", make_loop, P::UPDATE_INTERVAL, unsigned_value(4294967295u), {}, P::UPDATE_INTERVAL,
         unsigned_value(4294967295u)},
        {"update interval too large", make_loop, P::UPDATE_INTERVAL, unsigned_value(4294967296u),
         ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"update interval as Real", make_loop, P::UPDATE_INTERVAL, real(5), ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"loop reliability in service", make_loop, P::RELIABILITY, enumerated(64), ErrorCode::WRITE_ACCESS_DENIED, {},
         none},
        {"loop present value", make_loop, P::PRESENT_VALUE, real(1), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"output units", make_loop, P::OUTPUT_UNITS, enumerated(62), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"reference as text", make_loop, P::MANIPULATED_VARIABLE_REFERENCE, text("x"), ErrorCode::INVALID_DATA_TYPE,
         {}, none},
        {"action reverse", make_loop, P::ACTION, enumerated(1), {}, P::ACTION, enumerated(1)},
        {"action 2", make_loop, P::ACTION, enumerated(2), ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"controlled variable value", make_loop, P::CONTROLLED_VARIABLE_VALUE, real(1), ErrorCode::WRITE_ACCESS_DENIED,
         {}, none},
        // Program.
        {"program state 5", make_program, P::PROGRAM_STATE, enumerated(5), {}, P::PROGRAM_STATE, enumerated(5)},
        {"program state 6", make_program, P::PROGRAM_STATE, enumerated(6), ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"program state as Unsigned", make_program, P::PROGRAM_STATE, unsigned_value(1),
         ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"program change", make_program, P::PROGRAM_CHANGE, enumerated(70000), {}, P::PROGRAM_CHANGE,
         enumerated(70000)},
        {"reason for halt", make_program, P::REASON_FOR_HALT, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        // Load Control.
        {"shed percent", make_load_control, P::REQUESTED_SHED_LEVEL, shed_percent_30, {}, P::REQUESTED_SHED_LEVEL,
         shed_percent_30},
        {"shed level", make_load_control, P::REQUESTED_SHED_LEVEL, shed_level_2, {}, P::REQUESTED_SHED_LEVEL,
         shed_level_2},
        {"shed amount", make_load_control, P::REQUESTED_SHED_LEVEL, shed_amount_2_5, {}, P::REQUESTED_SHED_LEVEL,
         shed_amount_2_5},
        {"shed bare Unsigned", make_load_control, P::REQUESTED_SHED_LEVEL, unsigned_value(30),
         ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"shed two levels", make_load_control, P::REQUESTED_SHED_LEVEL, encoded({0x09, 0x01, 0x19, 0x02}),
         ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"shed [3]", make_load_control, P::REQUESTED_SHED_LEVEL, encoded({0x39, 0x01}), ErrorCode::INVALID_DATA_TYPE,
         {}, none},
        {"shed percent too large", make_load_control, P::REQUESTED_SHED_LEVEL,
         encoded({0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"shed amount NaN", make_load_control, P::REQUESTED_SHED_LEVEL, encoded({0x2C, 0x7F, 0xC0, 0x00, 0x00}),
         ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"expected shed level", make_load_control, P::EXPECTED_SHED_LEVEL, shed_percent_30,
         ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"duty window", make_load_control, P::DUTY_WINDOW, unsigned_value(15), {}, P::DUTY_WINDOW,
         unsigned_value(15)},
        {"enable", make_load_control, P::LOG_ENABLE, boolean(false), {}, P::LOG_ENABLE, boolean(false)},
        {"enable as Enumerated", make_load_control, P::LOG_ENABLE, enumerated(0), ErrorCode::INVALID_DATA_TYPE, {},
         none},
        {"shed levels", make_load_control, P::SHED_LEVELS, list({unsigned_value(1)}), ErrorCode::WRITE_ACCESS_DENIED,
         {}, none},
        {"shed duration", make_load_control, P::SHED_DURATION, unsigned_value(std::uint64_t{1} << 40), {},
         P::SHED_DURATION, unsigned_value(std::uint64_t{1} << 40)},
        {"shed duration as Real", make_load_control, P::SHED_DURATION, real(1), ErrorCode::INVALID_DATA_TYPE, {},
         none},
        {"shed state", make_load_control, P::PRESENT_VALUE, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        // Timer.
        {"timer expired", make_timer, P::PRESENT_VALUE, unsigned_value(2), {}, P::TIMER_STATE, enumerated(2)},
        {"timer state 3", make_timer, P::PRESENT_VALUE, unsigned_value(3), ErrorCode::VALUE_OUT_OF_RANGE, {}, none},
        {"timer as Enumerated", make_timer, P::PRESENT_VALUE, enumerated(1), ErrorCode::INVALID_DATA_TYPE, {}, none},
        {"timer state directly", make_timer, P::TIMER_STATE, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED, {}, none},
        {"initial timeout", make_timer, P::INITIAL_TIMEOUT, unsigned_value(600), {}, P::INITIAL_TIMEOUT,
         unsigned_value(600)},
        {"initial timeout as Enumerated", make_timer, P::INITIAL_TIMEOUT, enumerated(6), ErrorCode::INVALID_DATA_TYPE,
         {}, none},
    };
}

TEST(ControlObjects, WritesFollowEachTypesRules) {
    // The table is a temporary that the loop keeps alive until its last row.
    for (auto& c : write_cases()) {
        SCOPED_TRACE(c.name);
        auto object = c.make();
        // Kept as a Result and not unwrapped, because some rows write a property that cannot be
        // read. A timer's Priority_Array gives an error here, and the same error must come back
        // after the write.
        const auto before = object->read_property(c.property, {});
        // Priority 8 is within 1 to 16, so a refusal comes from the property or the value and not
        // from the priority.
        const auto written = write(*object, c.property, c.value, 8);
        if (c.refused) {
            EXPECT_TRUE(fails_with(written, property(*c.refused)));
            // A refusal must leave no partial change behind.
            EXPECT_EQ(object->read_property(c.property, {}), before);
        } else {
            // The error is printed only when the check fails, which is when there is one to read.
            EXPECT_TRUE(written) << to_debug(written.error());
            EXPECT_EQ(object->read_property(c.check, {}), Result<PropertyValue>(c.expected));
        }
    }
}

TEST(ControlObjects, PriorityOutOfRangeIsRefusedBeforeTheValue) {
    for (const auto& make : {Maker(make_loop), Maker(make_program), Maker(make_load_control), Maker(make_timer)}) {
        auto object = make();
        // The value is wrong too, being a number for a text. Getting VALUE_OUT_OF_RANGE and not
        // INVALID_DATA_TYPE shows that the priority is checked first.
        EXPECT_TRUE(fails_with(write(*object, P::DESCRIPTION, unsigned_value(1), 0),
                               property(ErrorCode::VALUE_OUT_OF_RANGE)));
        // This value would be accepted, so 17, one above the lowest priority, is the sole reason
        // for the refusal.
        EXPECT_TRUE(fails_with(write(*object, P::DESCRIPTION, text("x"), 17), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    }
    auto loop = make_loop();
    // Null would normally clear the reference, so the priority check has to come ahead of that
    // path as well.
    EXPECT_TRUE(fails_with(write(*loop, P::SETPOINT_REFERENCE, V::Null{}, 0), property(ErrorCode::VALUE_OUT_OF_RANGE)));
}

TEST(ControlObjects, LoopRestoresItsReliabilityComingBackIntoService) {
    auto created = LoopObject::create(1, "loop");
    ASSERT_TRUE(created);
    LoopObject& loop = *created;
    // In service, reliability is set from inside the program and not by property writes. The value
    // given here is what must return at the end of the first trip out of service.
    ASSERT_TRUE(loop.update_reliability(Reliability::OVER_RANGE));
    EXPECT_EQ(loop.read_property(P::STATUS_FLAGS, {}), Result<PropertyValue>(flags(0x40)));  // fault
    ASSERT_TRUE(write(loop, P::OUT_OF_SERVICE, boolean(true)));
    // 0x40 for the fault plus 0x10 for out of service.
    EXPECT_EQ(loop.read_property(P::STATUS_FLAGS, {}), Result<PropertyValue>(flags(0x50)));  // and out of service

    // Out of service the property becomes writable, but still within limits: 11 is not an accepted
    // value and 65536 does not fit in 16 bits. Neither refusal may disturb the saved value.
    EXPECT_TRUE(fails_with(write(loop, P::RELIABILITY, enumerated(11)), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(write(loop, P::RELIABILITY, unsigned_value(1)), property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_TRUE(fails_with(write(loop, P::RELIABILITY, enumerated(65536)), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    // 64 is taken here, whereas the write table shows the same value denied while the loop is in
    // service.
    ASSERT_TRUE(write(loop, P::RELIABILITY, enumerated(64)));
    EXPECT_EQ(loop.read_property(P::RELIABILITY, {}), Result<PropertyValue>(enumerated(64)));
    // While out of service the written value rules, so an internal update is refused and cannot
    // overwrite it.
    EXPECT_TRUE(fails_with(loop.update_reliability(Reliability::NO_SENSOR),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    // Writing true again saves nothing new.
    ASSERT_TRUE(write(loop, P::OUT_OF_SERVICE, boolean(true)));

    // Had the repeated write of true saved again, 64 would be restored here in place of
    // OVER_RANGE.
    ASSERT_TRUE(write(loop, P::OUT_OF_SERVICE, boolean(false)));
    EXPECT_EQ(loop.read_property(P::RELIABILITY, {}),
              Result<PropertyValue>(enumerated(Reliability::OVER_RANGE.value)));
    // Each trip out of service saves the Reliability of that moment.
    ASSERT_TRUE(loop.update_reliability(Reliability::NO_FAULT_DETECTED));
    // This second trip saves NO_FAULT_DETECTED, the value just set.
    ASSERT_TRUE(write(loop, P::OUT_OF_SERVICE, boolean(true)));
    ASSERT_TRUE(write(loop, P::RELIABILITY, enumerated(7)));
    ASSERT_TRUE(write(loop, P::OUT_OF_SERVICE, boolean(false)));
    // Reads 0 because the value saved on the second trip came back. A leftover from the first trip
    // would give OVER_RANGE, and a missing restore would give 7.
    EXPECT_EQ(loop.read_property(P::RELIABILITY, {}), Result<PropertyValue>(enumerated(0)));
}

TEST(ControlObjects, LoopInternalReliabilityChecksItsRange) {
    auto loop = LoopObject::create(1, "loop");
    ASSERT_TRUE(loop);
    // Internal updates obey limits too. 11 is a gap among the low numbers, 26 and 63 lie between
    // the two accepted ranges, and 65536 is just past the end.
    for (std::uint32_t refused : {11u, 26u, 63u, 65536u}) {
        EXPECT_TRUE(fails_with(loop->update_reliability(Reliability(refused)),
                               property(ErrorCode::VALUE_OUT_OF_RANGE)))
            << refused;
    }
    // These are the edges on the accepted side: 25 is the last before the gap, 64 the first after
    // it and 65535 the highest.
    for (std::uint32_t accepted : {25u, 64u, 65535u}) {
        EXPECT_TRUE(loop->update_reliability(Reliability(accepted))) << accepted;
        EXPECT_EQ(loop->read_property(P::RELIABILITY, {}), Result<PropertyValue>(enumerated(accepted)));
    }
}

TEST(ControlObjects, LoopReferencesRoundTripAndClear) {
    auto loop = make_loop();
    const ObjectIdentifier input{ObjectType::ANALOG_INPUT, 3};
    // [0] analog-input 3, [1] Present_Value, and with [2] 4 for Priority_Array.
    const PropertyValue served = V::ApplicationData{{0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55}};
    // The setpoint form wraps the reference in an opening and closing tag 0 (0x0E and 0x0F). 0x57
    // is 87, Priority_Array, and 0x29 0x04 is index 4 under tag 2.
    const PropertyValue served_indexed = V::ApplicationData{{0x0E, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x57, 0x29,
                                                             0x04, 0x0F}};

    // The list form is accepted on write, but the read gives the encoded form. Both forms end up
    // as the same stored reference.
    ASSERT_TRUE(write(*loop, P::CONTROLLED_VARIABLE_REFERENCE, list({input, enumerated(P::PRESENT_VALUE.value)})));
    EXPECT_EQ(loop->read_property(P::CONTROLLED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(served));
    // The index is the optional third element of the list.
    ASSERT_TRUE(write(*loop, P::SETPOINT_REFERENCE,
                      list({input, enumerated(P::PRIORITY_ARRAY.value), unsigned_value(4)})));
    EXPECT_EQ(loop->read_property(P::SETPOINT_REFERENCE, {}), Result<PropertyValue>(served_indexed));
    // The other one is untouched.
    EXPECT_EQ(loop->read_property(P::MANIPULATED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(unconfigured_reference()));

    // What is served is taken back: the standard's encodings, a setpoint
    // reference's only for Setpoint_Reference.
    const PropertyValue framed = V::ApplicationData{{0x0E, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x0F}};
    // Replaces the indexed reference with one that has no index, so the old index 4 must not
    // survive in the read.
    ASSERT_TRUE(write(*loop, P::SETPOINT_REFERENCE, framed));
    EXPECT_EQ(loop->read_property(P::SETPOINT_REFERENCE, {}), Result<PropertyValue>(framed));
    ASSERT_TRUE(write(*loop, P::MANIPULATED_VARIABLE_REFERENCE, served));
    EXPECT_EQ(loop->read_property(P::MANIPULATED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(served));
    // The setpoint wrapping is refused by a property that is not a setpoint reference, and the
    // reference written just before stays in place.
    EXPECT_FALSE(write(*loop, P::MANIPULATED_VARIABLE_REFERENCE, framed));
    EXPECT_EQ(loop->read_property(P::MANIPULATED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(served));

    // Null, or the unconfigured reference as served, clears a reference.
    ASSERT_TRUE(write(*loop, P::CONTROLLED_VARIABLE_REFERENCE, V::Null{}));
    EXPECT_EQ(loop->read_property(P::CONTROLLED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(unconfigured_reference()));
    // Without this, writing back exactly what was read from an unset reference would store
    // instance 4194303 as if it were a real target.
    ASSERT_TRUE(write(*loop, P::MANIPULATED_VARIABLE_REFERENCE, unconfigured_reference()));
    EXPECT_EQ(loop->read_property(P::MANIPULATED_VARIABLE_REFERENCE, {}), Result<PropertyValue>(unconfigured_reference()));
    ASSERT_TRUE(write(*loop, P::SETPOINT_REFERENCE, V::Null{}));
    // A cleared setpoint reference reads as no octets at all, while the other two fall back to the
    // unconfigured reference.
    EXPECT_EQ(loop->read_property(P::SETPOINT_REFERENCE, {}), Result<PropertyValue>(V::ApplicationData{}));
}

TEST(ControlObjects, LoopWritabilityIsItsOwnList) {
    const auto loop = make_loop();
    // Reliability is listed although a fresh loop is in service and would deny the write. The
    // answer covers what can be written in some state, so a true here does not promise that a
    // write succeeds now.
    for (auto writable : {P::ACTION, P::CONTROLLED_VARIABLE_REFERENCE, P::DERIVATIVE_CONSTANT, P::DESCRIPTION,
                          P::INTEGRAL_CONSTANT, P::MANIPULATED_VARIABLE_REFERENCE, P::OUT_OF_SERVICE,
                          P::PROPORTIONAL_CONSTANT, P::RELIABILITY, P::SETPOINT, P::SETPOINT_REFERENCE,
                          P::UPDATE_INTERVAL}) {
        EXPECT_TRUE(loop->is_writable_property(writable)) << to_debug(writable);
    }
    // Notification_Class is not a property of this loop at all, and it is answered with false like
    // the fixed ones.
    for (auto fixed : {P::OBJECT_NAME, P::PRESENT_VALUE, P::OUTPUT_UNITS, P::NOTIFICATION_CLASS}) {
        EXPECT_FALSE(loop->is_writable_property(fixed)) << to_debug(fixed);
    }
    // The others keep the default table.
    EXPECT_TRUE(make_timer()->is_writable_property(P::PRESENT_VALUE));
    // Object_Name shows the difference: the default table counts it as writable, the loop's list
    // does not.
    EXPECT_TRUE(make_program()->is_writable_property(P::OBJECT_NAME));
}

TEST(ControlObjects, TimerRunsExactlyInTheRunningState) {
    auto timer = make_timer();
    // Present_Value is the property to write. Timer_State and Timer_Running follow from it, so the
    // three reads below must agree after one write.
    ASSERT_TRUE(write(*timer, P::PRESENT_VALUE, unsigned_value(TimerObject::running)));
    EXPECT_EQ(timer->read_property(P::TIMER_STATE, {}), Result<PropertyValue>(enumerated(1)));
    EXPECT_EQ(timer->read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(unsigned_value(1)));
    EXPECT_EQ(timer->read_property(P::TIMER_RUNNING, {}), Result<PropertyValue>(boolean(true)));
    // A refused write leaves it running.
    EXPECT_FALSE(write(*timer, P::PRESENT_VALUE, unsigned_value(3)));
    // 3 is past the last state, so neither the state nor the running flag may move.
    EXPECT_EQ(timer->read_property(P::TIMER_RUNNING, {}), Result<PropertyValue>(boolean(true)));
    // Leaving the running state by expiry has to drop the flag as well.
    ASSERT_TRUE(write(*timer, P::PRESENT_VALUE, unsigned_value(TimerObject::expired)));
    EXPECT_EQ(timer->read_property(P::TIMER_RUNNING, {}), Result<PropertyValue>(boolean(false)));
    // A timer can be put back to idle after expiring, and Present_Value then reads 0 as on a fresh
    // object.
    ASSERT_TRUE(write(*timer, P::PRESENT_VALUE, unsigned_value(TimerObject::idle)));
    EXPECT_EQ(timer->read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(unsigned_value(0)));
}

}  // namespace
}  // namespace bacnet::control_test
