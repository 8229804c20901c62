/*
 * Checks the analog Input, Output and Value objects: initial properties, refused writes, command
 * priorities, reliability, fault limits, rollback tokens and event reporting. Small helpers build
 * the objects and expected values, and snapshot records an object's readable state so that a test
 * can show it unchanged or restored. Values reach an object by two routes: write_property, and the
 * update functions called directly on it. Out_Of_Service decides which of them may set an Input's
 * Present_Value. For reporting, evaluation returns a transition, which the test then passes to
 * commit_event_transition before it checks flags and acknowledgements.
 */
#include "bacnet/objects/analog.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::analog_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::unsigned_value;

// Range checks need care with NaN, since comparisons such as NaN < 0 are false; a test for
// negative numbers alone would let it through.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
// Converts to an empty priority as well as to an empty array index, so the same word fills both
// columns of the tables.
constexpr auto none = std::nullopt;

PropertyValue real(float value) { return V::Real{value}; }
PropertyValue boolean(bool value) { return V::Boolean{value}; }
// The first argument counts the unused low bits of the octet. For example bits(5, 0xE0) has 8 - 5
// = 3 bits, all set, and bits(6, 0x40) has two, with the second set.
PropertyValue bits(std::uint8_t unused, std::uint8_t octet) { return V::BitString{unused, {octet}}; }
// Wraps an expected value as a successful Result. Comparing whole Results lets a failed read show
// as a mismatch without being opened.
Result<PropertyValue> ok(PropertyValue value) { return value; }

// These three open the result of create unchecked, which relies on fixed arguments that create
// accepts. Each call returns a new, independent object.
AnalogInputObject input() { return *AnalogInputObject::create(1, "AI1"); }
AnalogOutputObject output() { return *AnalogOutputObject::create(2, "AO2"); }
AnalogValueObject value_object() { return *AnalogValueObject::create(3, "AV3"); }

/// Every readable property, the unlisted ones included, read as it stands.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    std::vector<Result<PropertyValue>> reads;
    auto properties = object.property_list();
    // These are added by hand because property_list() does not name them. For one the object
    // lacks, the error becomes the entry, so a change from error to value shows too.
    for (auto extra : {P::PROPERTY_LIST, P::VALUE_SOURCE, P::LAST_COMMAND_TIME, P::MIN_PRES_VALUE}) {
        properties.push_back(extra);
    }
    for (auto property : properties) reads.push_back(object.read_property(property, none));
    return reads;
}

// Here priority comes before index, the reverse of write_property, which takes the index second. A
// slot number for Priority_Array therefore goes last, after none for the priority.
Result<void> write(BACnetObject& object, PropertyIdentifier property, PropertyValue value,
                   BACnetObject::Priority priority = none, BACnetObject::ArrayIndex index = none) {
    return object.write_property(property, index, std::move(value), priority);
}

TEST(AnalogObjects, FreshObjectsReadTheirInitialValues) {
    auto ai = input();
    auto ao = output();
    auto av = value_object();
    // Only the Input has 25 entries; the two commandable types list 30. Adding a property to an
    // object means changing these counts as well.
    EXPECT_EQ(ai.property_list().size(), 25u);
    EXPECT_EQ(ao.property_list().size(), 30u);
    EXPECT_EQ(av.property_list().size(), 30u);
    // The array size leaves out Object_Identifier, Object_Name and Object_Type, so it is 25 - 3 =
    // 22.
    EXPECT_EQ(ai.read_property(P::PROPERTY_LIST, 0), ok(unsigned_value(22)));
    EXPECT_TRUE(test::fails_with(ai.read_property(P::FAULT_HIGH_LIMIT, none), test::property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_TRUE(test::fails_with(ao.read_property(P::MAX_PRES_VALUE, none), test::property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_TRUE(test::fails_with(ai.read_property(P::PRIORITY_ARRAY, none), test::property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_FALSE(AnalogInputObject::create(4194304, "x"));

    struct Case {
        PropertyIdentifier property;
        Result<PropertyValue> expected;
    };
    // These rows hold for all three types, so each is read from each object. Acked_Transitions
    // starts with its three bits set, meaning that nothing waits for an acknowledgement.
    const std::vector<Case> common = {
        {P::PRESENT_VALUE, ok(real(0.0f))},
        {P::UNITS, ok(enumerated(62))},
        {P::DESCRIPTION, ok(test::text(""))},
        {P::STATUS_FLAGS, ok(bits(4, 0x00))},
        {P::EVENT_STATE, ok(enumerated(0))},
        {P::RELIABILITY, ok(enumerated(0))},
        {P::OUT_OF_SERVICE, ok(boolean(false))},
        {P::EVENT_DETECTION_ENABLE, ok(boolean(true))},
        {P::RELIABILITY_EVALUATION_INHIBIT, ok(boolean(false))},
        {P::COV_INCREMENT, ok(real(0.0f))},
        {P::HIGH_LIMIT, ok(real(100.0f))},
        {P::LOW_LIMIT, ok(real(0.0f))},
        {P::DEADBAND, ok(real(1.0f))},
        {P::LIMIT_ENABLE, ok(bits(6, 0x00))},
        {P::EVENT_ENABLE, ok(bits(5, 0x00))},
        {P::ACKED_TRANSITIONS, ok(bits(5, 0xE0))},
        {P::TIME_DELAY_NORMAL, ok(unsigned_value(0))},
        {P::NOTIFICATION_CLASS, ok(unsigned_value(0))},
    };
    // The casts give the three pointers one type, which the braced list needs to deduce its
    // element type.
    for (const BACnetObject* object : {static_cast<const BACnetObject*>(&ai), static_cast<const BACnetObject*>(&ao),
                                       static_cast<const BACnetObject*>(&av)}) {
        for (const auto& c : common) {
            SCOPED_TRACE(to_debug(object->object_identifier()) + " " + to_debug(c.property));
            EXPECT_EQ(object->read_property(c.property, none), c.expected);
        }
        const auto* reporter = object->as<CovReporter>();
        // ASSERT, because the next line goes through the pointer.
        ASSERT_NE(reporter, nullptr);
        EXPECT_EQ(reporter->cov_increment(), std::optional<float>(0.0f));
    }
    // Null says that no priority is in control, as the slots are empty. Index 0 of the array gives
    // its size, 16, and not a slot.
    EXPECT_EQ(ao.read_property(P::CURRENT_COMMAND_PRIORITY, none), ok(V::Null{}));
    EXPECT_EQ(ao.read_property(P::PRIORITY_ARRAY, 0), ok(unsigned_value(16)));
    EXPECT_EQ(av.read_property(P::OBJECT_TYPE, none), ok(enumerated(2)));
    // The optional arguments of create set the units and the starting Present_Value; the rows
    // above cover the defaults.
    EXPECT_EQ(AnalogInputObject::create(5, "AI5", 98, 21.5f)->read_property(P::PRESENT_VALUE, none), ok(real(21.5f)));

    // Fault limits are optional. Setting them adds two entries, so the list grows from 30 to 32,
    // and the properties become readable.
    av.set_fault_limits(FaultLimits{-10.0f, 90.0f});
    EXPECT_EQ(av.property_list().size(), 32u);
    // Guards against an entry being listed twice, which the size alone would not tell apart from
    // two different properties.
    EXPECT_EQ(std::ranges::count(av.property_list(), P::FAULT_LOW_LIMIT), 1);
    EXPECT_EQ(av.read_property(P::FAULT_HIGH_LIMIT, none), ok(real(90.0f)));
    ao.set_fault_limits(FaultLimits{-10.0f, 90.0f});  // the Output has none
    // The Output has the same setter, but calling it has no effect on the list, which stays at 30.
    EXPECT_EQ(ao.property_list().size(), 30u);
}

// One table of refusals over the three types: each leaves the object as it was.
TEST(AnalogObjects, RefusedWritesLeaveTheObjectUnchanged) {
    enum Type { Input, Output, Value };
    struct Case {
        Type type;
        PropertyIdentifier property;
        PropertyValue value;
        BACnetObject::Priority priority;
        BACnetObject::ArrayIndex index;
        ErrorCode refused;
    };
    // The third and fourth fields after the type are value and priority, then the array index. Bit
    // strings must have the exact length: Limit_Enable has 2 bits and refuses 3, Event_Enable has
    // 3 and refuses 2. Writing slot 0 is refused although reading index 0 gives the size. A
    // property that the object does not have answers WRITE_ACCESS_DENIED.
    const std::vector<Case> cases = {
        {Input, P::PRESENT_VALUE, real(5.0f), none, none, ErrorCode::WRITE_ACCESS_DENIED},  // in service
        {Input, P::RELIABILITY, enumerated(2), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Input, P::PRIORITY_ARRAY, real(1.0f), none, 1, ErrorCode::WRITE_ACCESS_DENIED},
        {Input, P::RELINQUISH_DEFAULT, real(1.0f), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Input, P::FAULT_HIGH_LIMIT, real(1.0f), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Output, P::PRESENT_VALUE, real(1.0f), 0, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Output, P::PRESENT_VALUE, real(1.0f), 17, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Output, P::PRESENT_VALUE, V::Boolean{true}, 0, none, ErrorCode::VALUE_OUT_OF_RANGE},  // priority first
        {Output, P::PRESENT_VALUE, real(nan_value), 8, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Output, P::PRESENT_VALUE, V::Double{1.0}, 8, none, ErrorCode::INVALID_DATA_TYPE},
        {Output, P::PRIORITY_ARRAY, real(1.0f), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Output, P::PRIORITY_ARRAY, real(1.0f), none, 0, ErrorCode::INVALID_ARRAY_INDEX},
        {Output, P::PRIORITY_ARRAY, real(1.0f), none, 17, ErrorCode::INVALID_ARRAY_INDEX},
        {Output, P::RELINQUISH_DEFAULT, real(infinity), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Output, P::RELINQUISH_DEFAULT, V::Null{}, none, none, ErrorCode::INVALID_DATA_TYPE},
        {Output, P::CURRENT_COMMAND_PRIORITY, unsigned_value(1), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Value, P::PRESENT_VALUE, real(nan_value), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::PRESENT_VALUE, unsigned_value(5), none, none, ErrorCode::INVALID_DATA_TYPE},
        {Value, P::OBJECT_NAME, test::text(""), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::DESCRIPTION, unsigned_value(1), none, none, ErrorCode::INVALID_DATA_TYPE},
        {Value, P::COV_INCREMENT, real(-1.0f), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::COV_INCREMENT, real(nan_value), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::DEADBAND, real(-0.5f), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::HIGH_LIMIT, real(infinity), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::LIMIT_ENABLE, bits(5, 0xE0), none, none, ErrorCode::INVALID_DATA_ENCODING},
        {Value, P::EVENT_ENABLE, bits(6, 0xC0), none, none, ErrorCode::INVALID_DATA_ENCODING},
        {Value, P::NOTIFY_TYPE, enumerated(3), none, none, ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::TIME_DELAY_NORMAL, unsigned_value(std::uint64_t{1} << 32), none, none,
         ErrorCode::VALUE_OUT_OF_RANGE},
        {Value, P::OUT_OF_SERVICE, enumerated(1), none, none, ErrorCode::INVALID_DATA_TYPE},
        {Value, P::RELIABILITY_EVALUATION_INHIBIT, unsigned_value(1), none, none, ErrorCode::INVALID_DATA_TYPE},
        {Value, P::ACKED_TRANSITIONS, bits(5, 0xE0), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Value, P::STATUS_FLAGS, bits(4, 0x00), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Value, P::UNITS, enumerated(98), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Value, P::EVENT_STATE, enumerated(0), none, none, ErrorCode::WRITE_ACCESS_DENIED},
        {Value, P::COV_INCREMENT, real(1.0f), 0, none, ErrorCode::VALUE_OUT_OF_RANGE},  // priority of a plain row
        {Value, P::ALARM_VALUE, enumerated(1), none, none, ErrorCode::WRITE_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.property) + " " + to_debug(c.value));
        // A new object for each row, so rows do not depend on each other and may be added in any
        // order.
        std::unique_ptr<BACnetObject> object;
        if (c.type == Input) object = std::make_unique<AnalogInputObject>(input());
        if (c.type == Output) object = std::make_unique<AnalogOutputObject>(output());
        if (c.type == Value) object = std::make_unique<AnalogValueObject>(value_object());
        // Slot 9 gets 7.0 first, so the object holds a command that a faulty refusal could
        // disturb. The Input has no priority array and refuses this write, which is why its rows
        // are let through.
        ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, real(7.0f), none, 9).has_value() || c.type == Input);
        // Taken after slot 9 is filled; earlier, the comparison would report that write as a
        // change.
        const auto before = snapshot(*object);
        EXPECT_TRUE(test::fails_with(write(*object, c.property, c.value, c.priority, c.index),
                                     test::property(c.refused)));
        EXPECT_EQ(snapshot(*object), before);
    }
}

TEST(AnalogObjects, CommandsResolveThroughThePriorityArray) {
    // The Output and the Value must resolve commands in the same way, so one sequence runs on
    // both.
    for (bool output_type : {true, false}) {
        // The first arm names the base pointer type so that the two arms, which make different
        // classes, have a common type.
        std::unique_ptr<BACnetObject> object = output_type ? std::unique_ptr<BACnetObject>(
                                                                 std::make_unique<AnalogOutputObject>(output()))
                                                           : std::make_unique<AnalogValueObject>(value_object());
        const auto pv = [&] { return object->read_property(P::PRESENT_VALUE, none); };
        // No priority is given, so the command lands in slot 16, the lowest priority, as the next
        // read shows.
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, real(50.0f)));
        EXPECT_EQ(object->read_property(P::CURRENT_COMMAND_PRIORITY, none), ok(unsigned_value(16)));
        EXPECT_EQ(pv(), ok(real(50.0f)));
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, real(10.0f), 8));
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, real(20.0f), 3));
        // Slots now hold 20 at 3, 10 at 8 and 50 at 16. The lowest occupied number wins, whatever
        // the order of the writes, so Present_Value is 20.
        EXPECT_EQ(pv(), ok(real(20.0f)));
        EXPECT_EQ(object->read_property(P::PRIORITY_ARRAY, 3), ok(real(20.0f)));
        EXPECT_EQ(object->read_property(P::PRIORITY_ARRAY, 16), ok(real(50.0f)));
        // Relinquish in an order other than the commands'.
        ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, V::Null{}, none, 16));
        // Null empties the slot of the given priority, either through Present_Value or by writing
        // the array slot directly. With 16 and 3 empty, slot 8 is left and its 10 takes over.
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, V::Null{}, 3));
        EXPECT_EQ(pv(), ok(real(10.0f)));
        ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, real(4.0f)));
        EXPECT_EQ(pv(), ok(real(10.0f)));  // a slot is still occupied
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, V::Null{}, 8));
        EXPECT_EQ(pv(), ok(real(4.0f)));
        // Slot 8 was the last one occupied, so the default of 4.0 applies and no priority is in
        // control.
        EXPECT_EQ(object->read_property(P::CURRENT_COMMAND_PRIORITY, none), ok(V::Null{}));
        ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, real(-2.5f)));
        EXPECT_EQ(pv(), ok(real(-2.5f)));  // at once with every slot empty
        // Out of service changes nothing for commands.
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(true)));
        // Unlike the Input, a commandable object takes the same route in and out of service; only
        // the out-of-service flag differs.
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, real(1.0f), 1));
        EXPECT_EQ(pv(), ok(real(1.0f)));
        EXPECT_EQ(object->read_property(P::STATUS_FLAGS, none), ok(bits(4, 0x10)));
        // No token for command writes.
        EXPECT_EQ(object->capture_write_property_rollback(P::PRESENT_VALUE, none), nullptr);
        // A null result is how capture says that it offers no token. The rollback test below shows
        // the properties that do give one.
        EXPECT_EQ(object->capture_write_property_rollback(P::PRIORITY_ARRAY, 1), nullptr);
        EXPECT_EQ(object->capture_write_property_rollback(P::RELINQUISH_DEFAULT, none), nullptr);
    }
}

TEST(AnalogObjects, InputPresentValueFollowsOutOfService) {
    auto ai = input();
    // In service the value comes from the application through update_present_value, which applies
    // the same kind and finite checks as a write. A write to the property is refused meanwhile.
    ASSERT_TRUE(ai.update_present_value(real(12.0f)));
    EXPECT_TRUE(test::fails_with(ai.update_present_value(real(nan_value)),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(ai.update_present_value(unsigned_value(1)),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_TRUE(test::fails_with(write(ai, P::PRESENT_VALUE, real(5.0f)), test::property(ErrorCode::WRITE_ACCESS_DENIED)));

    // Out of service the roles swap: writes set the simulated value and updates from the
    // application are refused.
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(true)));
    ASSERT_TRUE(write(ai, P::PRESENT_VALUE, real(5.0f), 4));  // the priority is not used
    EXPECT_TRUE(test::fails_with(write(ai, P::PRESENT_VALUE, real(infinity)), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(ai.update_present_value(real(13.0f)),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));  // the simulated value stays
    // Still 5.0: neither the infinite write nor the refused update of 13.0 changed the value.
    EXPECT_EQ(ai.read_property(P::PRESENT_VALUE, none), ok(real(5.0f)));
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(false)));
    // The application has control again. Its earlier 13.0 was refused, not kept for later, so it
    // has to send the value again.
    ASSERT_TRUE(ai.update_present_value(real(13.0f)));
    EXPECT_EQ(ai.read_property(P::PRESENT_VALUE, none), ok(real(13.0f)));
    // The Output's value comes from its commands, so it does not offer the interface for
    // application updates.
    EXPECT_EQ(output().as<ApplicationInput>(), nullptr);
}

TEST(AnalogObjects, ReliabilityIsSavedAcrossSimulation) {
    auto ai = input();
    const auto reliability = [&] { return ai.read_property(P::RELIABILITY, none); };
    // OVER_RANGE is number 2, the value that must come back after the simulation further down. The
    // fault flag, 0x40, follows it at once.
    ASSERT_TRUE(ai.update_reliability(Reliability::OVER_RANGE));
    EXPECT_EQ(ai.read_property(P::STATUS_FLAGS, none), ok(bits(4, 0x40)));
    // Entering simulation puts the present fault aside and opens Reliability to writes.
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(true)));
    EXPECT_TRUE(test::fails_with(write(ai, P::RELIABILITY, enumerated(11)), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(write(ai, P::RELIABILITY, enumerated(26)), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(write(ai, P::RELIABILITY, unsigned_value(7)), test::property(ErrorCode::INVALID_DATA_TYPE)));
    // 64 passes while 11 and 26 are refused, so the check is not a plain upper bound: it knows the
    // defined numbers and leaves the range from 64 open for vendors.
    ASSERT_TRUE(write(ai, P::RELIABILITY, enumerated(64)));
    ASSERT_TRUE(write(ai, P::RELIABILITY, enumerated(7)));
    EXPECT_TRUE(test::fails_with(ai.update_reliability(Reliability::NO_SENSOR),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(true)));  // the same value: nothing else changes
    // If writing true a second time saved the state again, the simulated 7 would replace the saved
    // 2, and the check after leaving simulation would fail.
    EXPECT_EQ(reliability(), ok(enumerated(7)));
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(false)));
    // Leaving simulation drops the written 7 and brings back the 2 set before it.
    EXPECT_EQ(reliability(), ok(enumerated(2)));

    // A written Reliability survives inhibiting; leaving simulation under
    // inhibit gives no fault.
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(true)));
    // Unreliable by simulation, with 2 saved underneath. Inhibiting keeps the written 1 while out
    // of service, but on return the result is 0 and not the saved 2.
    ASSERT_TRUE(write(ai, P::RELIABILITY, enumerated(1)));
    ASSERT_TRUE(write(ai, P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)));
    EXPECT_EQ(reliability(), ok(enumerated(1)));
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(false)));
    EXPECT_EQ(reliability(), ok(enumerated(0)));
    EXPECT_TRUE(ai.reliability_evaluation_inhibited());
    // The object is in service here, so it is the inhibit alone that refuses the update.
    EXPECT_TRUE(test::fails_with(ai.update_reliability(Reliability::NO_SENSOR),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));

    // In service, inhibiting clears a fault at once.
    auto av = value_object();
    // The numeric check also covers this direct route: number 11 is refused just as it is for a
    // property write.
    ASSERT_TRUE(av.update_reliability(Reliability::OPEN_LOOP));
    EXPECT_TRUE(test::fails_with(av.update_reliability(Reliability{11}), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    ASSERT_TRUE(write(av, P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)));
    EXPECT_EQ(av.read_property(P::RELIABILITY, none), ok(enumerated(0)));
}

TEST(AnalogObjects, FaultLimitsSetAndClearTheirOwnFaults) {
    auto av = value_object();
    // With no limits set, evaluation succeeds and reports no change. The outer result tells
    // whether it ran, the inner optional whether anything changed.
    const auto unconfigured = av.evaluate_reliability();
    ASSERT_TRUE(unconfigured);
    EXPECT_FALSE(*unconfigured);
    av.set_fault_limits(FaultLimits{0.0f, 100.0f});
    using Change = std::optional<ReliabilityChange>;
    // Uses priority 8 each time, so a new value replaces the last one. A failed evaluation is
    // reported and returned as no change, so the lambda never opens an empty result.
    const auto evaluate_at = [&](float x) {
        EXPECT_TRUE(write(av, P::PRESENT_VALUE, real(x), 8));
        auto change = av.evaluate_reliability();
        EXPECT_TRUE(change.has_value());
        return change ? *change : Change{};
    };
    // Needs a change to be present before it looks at both ends of it; an empty optional counts as
    // a mismatch.
    const auto is = [](const Change& change, Reliability before, Reliability now) {
        return change && change->before == before && change->now == now;
    };
    EXPECT_FALSE(evaluate_at(50.0f));
    EXPECT_TRUE(is(evaluate_at(120.0f), Reliability::NO_FAULT_DETECTED, Reliability::OVER_RANGE));
    // The latch records that the limits set this fault, and on which side. That is what later
    // allows the limits to clear it.
    EXPECT_EQ(av.fault_limit_latch(), FaultLimitLatch::High);
    // 130 is still above 100, so the fault stays the same and is not reported again.
    EXPECT_FALSE(evaluate_at(130.0f));
    EXPECT_TRUE(is(evaluate_at(-5.0f), Reliability::OVER_RANGE, Reliability::UNDER_RANGE));  // across the range
    // A value equal to the limit is within range, so 100.0 clears the fault straight away; no
    // deadband applies to fault limits.
    EXPECT_TRUE(is(evaluate_at(100.0f), Reliability::UNDER_RANGE, Reliability::NO_FAULT_DETECTED));
    EXPECT_EQ(av.fault_limit_latch(), FaultLimitLatch::None);

    // A fault the limits did not set is neither replaced nor cleared.
    ASSERT_TRUE(av.update_reliability(Reliability::OPEN_LOOP));
    // OPEN_LOOP came from update_reliability with the latch at None, so a value of 150 does not
    // turn it into OVER_RANGE and a value of 50 does not clear it.
    EXPECT_FALSE(evaluate_at(150.0f));
    EXPECT_FALSE(evaluate_at(50.0f));
    EXPECT_EQ(av.read_property(P::RELIABILITY, none), ok(enumerated(Reliability::OPEN_LOOP.value)));

    // Out of service or inhibited: no evaluation. A non-finite value is refused.
    ASSERT_TRUE(av.update_reliability(Reliability::NO_FAULT_DETECTED));
    ASSERT_TRUE(write(av, P::OUT_OF_SERVICE, boolean(true)));
    // The write at 150 succeeds out of service, yet it causes no fault although the limit is 100.
    EXPECT_FALSE(evaluate_at(150.0f));
    ASSERT_TRUE(write(av, P::OUT_OF_SERVICE, boolean(false)));
    auto ai = input();
    ai.set_fault_limits(FaultLimits{0.0f, 100.0f});
    // One trip out of service and back with no value change, to show that evaluation works again
    // afterwards: -1.0 then gives UNDER_RANGE on a fresh Input.
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(true)));
    ASSERT_TRUE(write(ai, P::OUT_OF_SERVICE, boolean(false)));
    ASSERT_TRUE(ai.update_present_value(real(-1.0f)));
    auto change = ai.evaluate_reliability();
    ASSERT_TRUE(change);
    EXPECT_TRUE(is(*change, Reliability::NO_FAULT_DETECTED, Reliability::UNDER_RANGE));
}

TEST(AnalogObjects, RollbackTokensPutTheirStateBack) {
    auto ai = input();
    ai.set_fault_limits(FaultLimits{0.0f, 100.0f});
    // Gives the object a fault to lose, so the tokens have to restore more than default values.
    ASSERT_TRUE(ai.update_reliability(Reliability::OVER_RANGE));
    const auto before = snapshot(ai);
    const FaultLimitLatch latch = ai.fault_limit_latch();

    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
    };
    // Each write changes something that snapshot can see. Two of them reach further than the
    // property itself: Out_Of_Service and the inhibit also act on Reliability.
    const std::vector<Case> cases = {
        {P::OUT_OF_SERVICE, boolean(true)},
        {P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)},
        {P::TIME_DELAY_NORMAL, unsigned_value(30)},
        {P::EVENT_DETECTION_ENABLE, boolean(false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.property));
        // The token must be captured before the write, since it holds the state to return to.
        // Restoring takes ownership of it, so a token serves once.
        auto token = ai.capture_write_property_rollback(c.property, none);
        ASSERT_NE(token, nullptr);
        ASSERT_TRUE(write(ai, c.property, c.value));
        // Without a visible change the comparison after restoring would pass even if restoring did
        // nothing.
        EXPECT_NE(snapshot(ai), before);
        ASSERT_TRUE(ai.restore_write_property_rollback(std::move(token)));
        EXPECT_EQ(snapshot(ai), before);
        // The latch is not a property, so snapshot cannot show it; it has to be compared by
        // itself. A lost latch would leave the limits unable to clear their own fault.
        EXPECT_EQ(ai.fault_limit_latch(), latch);
    }
    // No token is offered for these two on an Input, so a caller must be ready for a null result.
    EXPECT_EQ(ai.capture_write_property_rollback(P::DESCRIPTION, none), nullptr);
    EXPECT_EQ(ai.capture_write_property_rollback(P::PRESENT_VALUE, none), nullptr);

    // Tokens the object cannot use.
    const auto refused = [&](AnalogObject& object, std::unique_ptr<WritePropertyRollback> token,
                             const std::string& text) {
        // A token that does not fit must be refused before any part of it is applied, hence the
        // second snapshot after the error.
        const auto kept = snapshot(object);
        const auto restored = object.restore_write_property_rollback(std::move(token));
        EXPECT_TRUE(test::fails_with(restored, Error::encoding(text)));
        EXPECT_EQ(snapshot(object), kept);
    };
    auto ao = output();
    // The Output keeps no fault limit latch, so its token lacks a part that the Input needs.
    refused(ai, ao.capture_write_property_rollback(P::OUT_OF_SERVICE, none),
            "analog rollback token omitted fault_out_of_range ownership");
    refused(ai, std::make_unique<IntrinsicWriteRollback>(IntrinsicWriteRollback::MultiStateCommand{}),
            "object received an incompatible multi-state command rollback token");
    // A token type of the test's own, with no state, stands for one that comes from an unrelated
    // kind of object.
    struct Foreign final : WritePropertyRollbackOf<Foreign> {};
    refused(ao, std::make_unique<Foreign>(), "object received an incompatible write rollback token");
    // The Output keeps no latch and takes a token carrying one.
    ASSERT_TRUE(ao.restore_write_property_rollback(ai.capture_write_property_rollback(P::RELIABILITY, none)));
    // OVER_RANGE was set on the Input and never on this Output, so reading it here proves that the
    // token was applied.
    EXPECT_EQ(ao.read_property(P::RELIABILITY, none), ok(enumerated(Reliability::OVER_RANGE.value)));
}

TEST(AnalogObjects, OutOfRangeReportingOverCommands) {
    auto ao = output();
    // Of the two bits only the high limit is enabled. High_Limit keeps its initial 100, and the
    // deadband of 5 puts the point of return at 100 - 5 = 95.
    ASSERT_TRUE(write(ao, P::LIMIT_ENABLE, bits(6, 0x40)));  // high limit
    ASSERT_TRUE(write(ao, P::DEADBAND, real(5.0f)));
    ASSERT_TRUE(write(ao, P::EVENT_ENABLE, bits(5, 0xE0)));
    ASSERT_TRUE(write(ao, P::PRESENT_VALUE, real(100.0f), 8));
    // Exactly 100 is not above the limit, so nothing is reported; 100.5 is.
    EXPECT_FALSE(ao.evaluate_intrinsic_reporting());
    ASSERT_TRUE(write(ao, P::PRESENT_VALUE, real(100.5f), 8));
    const auto change = ao.evaluate_intrinsic_reporting();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->from, EventState::NORMAL);
    EXPECT_EQ(change->to, EventState::HIGH_LIMIT);
    EXPECT_EQ(change->event_type, EventType::OUT_OF_RANGE);
    EXPECT_TRUE(change->notify);
    // Kept in a variable because an acknowledgement must name the same stamp as the transition it
    // answers.
    const BACnetTimeStamp stamp(std::uint16_t{7});
    ASSERT_TRUE(ao.commit_event_transition(
        {"high", EventState::NORMAL, EventState::HIGH_LIMIT, stamp, true, EventTransition::ToOffnormal}));
    // After the commit the in-alarm flag, 0x80, is set. Acked_Transitions goes from 0xE0 to 0x60,
    // which clears the to-offnormal bit until someone acknowledges it.
    EXPECT_EQ(ao.read_property(P::STATUS_FLAGS, none), ok(bits(4, 0x80)));
    EXPECT_EQ(ao.read_property(P::ACKED_TRANSITIONS, none), ok(bits(5, 0x60)));
    EXPECT_EQ(ao.enrollment_summary(),
              std::optional(EnrollmentSummaryCapability{EventType::OUT_OF_RANGE, 0}));

    // 96 is below the limit but still above 95, so the alarm holds; 94.9 is past the deadband and
    // gives the return to NORMAL. This keeps a value near the limit from switching the alarm on
    // and off.
    ASSERT_TRUE(write(ao, P::PRESENT_VALUE, real(96.0f), 8));
    EXPECT_FALSE(ao.evaluate_intrinsic_reporting());
    ASSERT_TRUE(write(ao, P::PRESENT_VALUE, real(94.9f), 8));
    const auto back = ao.evaluate_intrinsic_reporting();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to, EventState::NORMAL);

    // The stamp built from 8 matches no committed transition. The error is of class SERVICES, not
    // PROPERTY as for refused writes.
    EXPECT_TRUE(test::fails_with(ao.acknowledge(EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{8})),
                                 Error::protocol(ErrorClass::SERVICES, ErrorCode::INVALID_TIME_STAMP)));
    const auto acked = ao.acknowledge(EventState::OFFNORMAL, stamp);
    ASSERT_TRUE(acked);
    // The caller names the general OFFNORMAL state, and the result gives the particular state that
    // was acknowledged, HIGH_LIMIT.
    EXPECT_EQ(acked->acknowledged_state, EventState::HIGH_LIMIT);
    EXPECT_EQ(ao.read_property(P::ACKED_TRANSITIONS, none), ok(bits(5, 0xE0)));

    // A fault comes before the limits; the same fault is reported once.
    auto av = value_object();
    ASSERT_TRUE(av.update_reliability(Reliability::NO_SENSOR));
    const auto fault = av.evaluate_intrinsic_reporting();
    ASSERT_TRUE(fault);
    // The value is still 0.0, so it is the reliability alone that causes this transition.
    EXPECT_EQ(fault->event_type, EventType::CHANGE_OF_RELIABILITY);
    ASSERT_TRUE(av.commit_event_transition(
        {{}, EventState::NORMAL, EventState::FAULT, stamp, false, EventTransition::ToFault}));
    // The fault is now the committed state, so evaluating again with the same reliability finds
    // nothing new.
    EXPECT_FALSE(av.evaluate_intrinsic_reporting());
    // 0xC0 is 0x80 for the alarm state plus 0x40 for the fault in Reliability.
    EXPECT_EQ(av.read_property(P::STATUS_FLAGS, none), ok(bits(4, 0xC0)));
    ASSERT_TRUE(av.acknowledge_alarm(0xFF));
    ASSERT_TRUE(write(av, P::EVENT_DETECTION_ENABLE, boolean(false)));
    // Turning detection off takes the object from FAULT back to normal, number 0, without a
    // separate commit.
    EXPECT_EQ(av.read_property(P::EVENT_STATE, none), ok(enumerated(0)));
    EXPECT_FALSE(av.tick_intrinsic_reporting());
    // The stamp is the one committed above, but with detection off there is no alarm to
    // acknowledge, so the error says that none is configured and not that the stamp is wrong.
    EXPECT_TRUE(test::fails_with(av.acknowledge(EventState::FAULT, stamp),
                                 object_error(ErrorCode::NO_ALARM_CONFIGURED)));
}

}  // namespace
}  // namespace bacnet::analog_test
