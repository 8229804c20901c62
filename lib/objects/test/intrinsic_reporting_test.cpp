/*
 * Exercises the alarm state that an object type embeds to detect out-of-range values, first on its
 * own and then inside a small commandable analog type. The property tests write and read
 * OutOfRangeReporting directly, where an empty optional means the property is not one it handles.
 * Detection runs in order: evaluate or tick proposes a state change, and commit then stores it.
 * The sample type joins that state to a command priority array by asking one part after the other
 * and leaving what remains to TableObject. The last test shows what an object without reporting
 * answers.
 */
#include "bacnet/objects/intrinsic_reporting.hpp"

#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/evaluated_enrollment.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::intrinsic_reporting_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::unsigned_value;

// Builds a one-octet bit string. The unused count refers to the low-order end, so bits(5, 0xE0) is
// three set bits, and bits(6, 0x40) is two bits reading 0 then 1.
PropertyValue bits(std::uint8_t unused, std::uint8_t octet) { return V::BitString{unused, {octet}}; }

TEST(IntrinsicReportingProperties, WriteChecksLeaveTheStateUnchanged) {
    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
        ErrorCode refused;
    };
    // Every row breaks one rule. Event_Enable needs exactly three bits, so six unused bits (two
    // left) and a second octet are both bad encodings, while a plain number is a wrong type.
    // Limit_Enable needs two bits, so three are refused. The delay and the class must fit 32 bits,
    // and 1 << 32 is the first value that does not. The last three rows are read-only properties,
    // refused whatever the value.
    const std::vector<Case> cases = {
        {P::EVENT_ENABLE, bits(6, 0xC0), ErrorCode::INVALID_DATA_ENCODING},
        {P::EVENT_ENABLE, V::BitString{5, {0xE0, 0x00}}, ErrorCode::INVALID_DATA_ENCODING},
        {P::EVENT_ENABLE, unsigned_value(7), ErrorCode::INVALID_DATA_TYPE},
        {P::LIMIT_ENABLE, bits(5, 0xE0), ErrorCode::INVALID_DATA_ENCODING},
        {P::NOTIFY_TYPE, V::Enumerated{3}, ErrorCode::VALUE_OUT_OF_RANGE},
        {P::NOTIFY_TYPE, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE},
        {P::TIME_DELAY, unsigned_value(std::uint64_t{1} << 32), ErrorCode::VALUE_OUT_OF_RANGE},
        {P::TIME_DELAY_NORMAL, V::Signed{5}, ErrorCode::INVALID_DATA_TYPE},
        {P::NOTIFICATION_CLASS, unsigned_value(std::uint64_t{1} << 32), ErrorCode::VALUE_OUT_OF_RANGE},
        {P::DEADBAND, V::Real{-1.0f}, ErrorCode::VALUE_OUT_OF_RANGE},
        {P::HIGH_LIMIT, V::Real{std::numeric_limits<float>::quiet_NaN()}, ErrorCode::VALUE_OUT_OF_RANGE},
        {P::LOW_LIMIT, V::Real{std::numeric_limits<float>::infinity()}, ErrorCode::VALUE_OUT_OF_RANGE},
        {P::LOW_LIMIT, V::Double{1.0}, ErrorCode::INVALID_DATA_TYPE},
        {P::EVENT_DETECTION_ENABLE, V::Enumerated{0}, ErrorCode::INVALID_DATA_TYPE},
        {P::ACKED_TRANSITIONS, bits(5, 0xE0), ErrorCode::WRITE_ACCESS_DENIED},
        {P::EVENT_STATE, V::Enumerated{0}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::EVENT_TIME_STAMPS, V::List{}, ErrorCode::WRITE_ACCESS_DENIED},
    };
    OutOfRangeReporting reporting;
    // One reporting serves all rows, and comparing it whole with this copy after each write ties a
    // stray change to the row that caused it.
    const OutOfRangeReporting before = reporting;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.property) + " " + to_debug(c.value));
        const auto written = reporting.write_property(c.property, c.value);
        // Two layers come back: the optional tells whether the property belongs to the reporting
        // state, and the Result inside tells how the write went. The outer one must be checked
        // before it is dereferenced.
        ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(test::fails_with(*written, test::property(c.refused)));
        EXPECT_EQ(reporting, before);
    }
    // Present_Value belongs to the host object, so the answer is an empty optional and not an
    // error. A host relies on this to go on to its next handler.
    EXPECT_FALSE(reporting.write_property(P::PRESENT_VALUE, V::Real{1}).has_value());
}

TEST(IntrinsicReportingProperties, WritesReadBack) {
    OutOfRangeReporting reporting;
    // Dereferences the optional unchecked, so it may be used just for properties the reporting
    // state answers.
    const auto read = [&](PropertyIdentifier property) { return *reporting.read_property(property, std::nullopt); };
    // A fresh state has all three transitions acknowledged, both limits switched off and event
    // state 0, normal.
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), Result<PropertyValue>(bits(5, 0xE0)));
    EXPECT_EQ(read(P::LIMIT_ENABLE), Result<PropertyValue>(bits(6, 0x00)));
    EXPECT_EQ(read(P::EVENT_STATE), Result<PropertyValue>(V::Enumerated{0}));

    ASSERT_TRUE(*reporting.write_property(P::TIME_DELAY, unsigned_value(12)));
    EXPECT_EQ(read(P::TIME_DELAY_NORMAL), Result<PropertyValue>(unsigned_value(12)));  // follows Time_Delay
    // Once written, Time_Delay_Normal keeps its own value: 30 here, no longer the 12 taken from
    // Time_Delay.
    ASSERT_TRUE(*reporting.write_property(P::TIME_DELAY_NORMAL, unsigned_value(30)));
    EXPECT_EQ(read(P::TIME_DELAY_NORMAL), Result<PropertyValue>(unsigned_value(30)));

    ASSERT_TRUE(*reporting.write_property(P::EVENT_ENABLE, bits(5, 0xA0)));  // to-offnormal, to-normal
    // 0xA0 with five unused bits is 101, held right-aligned in the mask as 0x05.
    EXPECT_EQ(reporting.detector.event_enable, 0x05);
    EXPECT_EQ(read(P::EVENT_ENABLE), Result<PropertyValue>(bits(5, 0xA0)));
    // The first bit is the low limit and the second the high limit, so 01 in the top two bits
    // enables the high one.
    ASSERT_TRUE(*reporting.write_property(P::LIMIT_ENABLE, bits(6, 0x40)));  // high only
    EXPECT_TRUE(reporting.detector.high_limit_enable);
    EXPECT_FALSE(reporting.detector.low_limit_enable);
    // Negative zero does not compare below zero, so the deadband takes it although -1.0 is
    // refused.
    ASSERT_TRUE(*reporting.write_property(P::DEADBAND, V::Real{-0.0f}));
    ASSERT_TRUE(*reporting.write_property(P::NOTIFY_TYPE, V::Enumerated{2}));
    EXPECT_EQ(read(P::NOTIFY_TYPE), Result<PropertyValue>(V::Enumerated{2}));
}

TEST(IntrinsicReportingProperties, DisablingDetectionResetsTheEventState) {
    OutOfRangeReporting reporting;
    // Limits start disabled, so the high one must be enabled before 150 can count as out of range.
    // A zero delay lets evaluate return the change at once, with no tick.
    reporting.detector.high_limit_enable = true;
    reporting.detector.time_delay = 0;
    const auto change = reporting.evaluate(Reliability::NO_FAULT_DETECTED, 150.0f);
    ASSERT_TRUE(change);
    // The record repeats the from and to states that evaluate returned, and committing it is what
    // puts the object in alarm.
    ASSERT_TRUE(reporting.commit({"hot", change->from, change->to, BACnetTimeStamp(std::uint16_t{3}), true,
                                  EventTransition::ToOffnormal},
                                 Reliability::NO_FAULT_DETECTED));
    EXPECT_TRUE(reporting.in_alarm());
    EXPECT_EQ(reporting.enrollment_summary(EventType::OUT_OF_RANGE).last_transition, 0);

    // Turning detection off does more than stop it: the event state returns to normal, all
    // transitions count as acknowledged and the history is emptied. The value is still 150, yet
    // neither evaluate nor tick reports it.
    ASSERT_TRUE(*reporting.write_property(P::EVENT_DETECTION_ENABLE, V::Boolean{false}));
    EXPECT_EQ(reporting.event_state(), EventState::NORMAL);
    EXPECT_EQ(reporting.reporting.acked_transitions, all_transition_bits);
    EXPECT_EQ(reporting.reporting.history, EventHistory{});
    EXPECT_FALSE(reporting.evaluate(Reliability::NO_FAULT_DETECTED, 150.0f));
    EXPECT_FALSE(reporting.tick(Reliability::NO_FAULT_DETECTED, 150.0f));

    // The limit setting and the zero delay survived the reset, so the same 150 is reported again,
    // starting from normal.
    ASSERT_TRUE(*reporting.write_property(P::EVENT_DETECTION_ENABLE, V::Boolean{true}));
    EXPECT_TRUE(reporting.evaluate(Reliability::NO_FAULT_DETECTED, 150.0f));
}

// A commandable analog object built from the shared rows, as a type file
// would build one.
class SampleAnalogValue final : public TableObject, public IntrinsicReporter {
public:
    // Being static, the table already exists when the base constructor receives it; an ordinary
    // member would not yet be constructed.
    static constexpr PropertySpec properties[] = {
        {P::OBJECT_IDENTIFIER, PropertyValue::Kind::ObjectIdentifier},
        {P::OBJECT_NAME, PropertyValue::Kind::CharacterString, PropertyMetadata::writable},
        {P::OBJECT_TYPE, PropertyValue::Kind::Enumerated},
        commandable_rows::present_value(PropertyValue::Kind::Real),
        intrinsic_rows::event_state,
        commandable_rows::priority_array(PropertyValue::Kind::Real),
        commandable_rows::relinquish_default(PropertyValue::Kind::Real),
        commandable_rows::current_command_priority,
        intrinsic_rows::high_limit,
        intrinsic_rows::limit_enable,
        intrinsic_rows::event_enable,
        intrinsic_rows::time_delay,
        intrinsic_rows::acked_transitions,
        intrinsic_rows::event_time_stamps,
        commandable_rows::value_source,
        {P::PROPERTY_LIST, PropertyValue::Kind::Enumerated, PropertyMetadata::read_only, PropertyShape::Array,
         PropertyMetadata::required, PropertyMetadata::no_group, PropertySpec::computed},
    };

    SampleAnalogValue() : TableObject({ObjectType::ANALOG_VALUE, 1}, "AV1", properties) {}

    // The command part sees each write first, because it needs the index and priority. An engaged
    // optional ends the matter, even when it holds an error. The value is passed on without a move
    // there, so it is still whole for the base class.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override {
        if (auto written = command_.write_property(property, index, value, priority)) return *written;
        return TableObject::write_property(property, index, std::move(value), priority);
    }
    // Judges the present value that results from the priority array, not the value last written.
    // The sample has no fault source, so it reports no fault throughout.
    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(Reliability::NO_FAULT_DETECTED, command_.present_value());
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(Reliability::NO_FAULT_DETECTED, command_.present_value());
    }
    EventCommitResult commit_event_transition(EventTransitionCommit record) override {
        return reporting_.commit(std::move(record), Reliability::NO_FAULT_DETECTED);
    }
    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override {
        return reporting_.enrollment_summary(EventType::OUT_OF_RANGE);
    }
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state,
                                             const BACnetTimeStamp& timestamp) override {
        return reporting_.acknowledge(acknowledged_state, timestamp);
    }

protected:
    // Asks the command part, then the reporting state, then the base class. The first engaged
    // answer wins, and an error inside it is returned too instead of falling through.
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override {
        if (auto answer = command_.read_property(spec.property, index)) return *answer;
        if (auto answer = reporting_.read_property(spec.property, index)) return *answer;
        return TableObject::read_computed(spec, index);
    }
    // The command part is not asked here, since write_property has already offered it the write.
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override {
        if (auto answer = reporting_.write_property(spec.property, value)) return *answer;
        return TableObject::write_computed(spec, index, std::move(value), priority);
    }

private:
    // The 0.0 is what Present_Value falls back to when no priority slot holds a command.
    CommandablePresentValue<RealCommand> command_{0.0f};
    // Knows nothing of the command part, so the methods above hand it the present value on each
    // call.
    OutOfRangeReporting reporting_;
};

TEST(IntrinsicReportingInAType, RowsAndSlotsWorkTogether) {
    SampleAnalogValue object;
    const auto listed = object.property_list();
    // The rows come from two shared sets; a count of one rules out both a missing row and a
    // doubled one.
    EXPECT_EQ(std::ranges::count(listed, P::VALUE_SOURCE), 1);
    EXPECT_EQ(std::ranges::count(listed, P::EVENT_TIME_STAMPS), 1);
    EXPECT_EQ(object.read_property(P::VALUE_SOURCE, std::nullopt),
              Result<PropertyValue>(V::ApplicationData{{0x08}}));

    ASSERT_TRUE(object.write_property(P::LIMIT_ENABLE, std::nullopt, bits(6, 0x40), std::nullopt));
    ASSERT_TRUE(object.write_property(P::TIME_DELAY, std::nullopt, unsigned_value(1), std::nullopt));
    // Same property and value as the write just accepted, so the refusal can come from priority 0
    // alone.
    EXPECT_TRUE(test::fails_with(object.write_property(P::TIME_DELAY, std::nullopt, unsigned_value(1), 0),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(object.write_property(P::ACKED_TRANSITIONS, std::nullopt, bits(5, 0), {}),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));

    ASSERT_TRUE(object.write_property(P::PRESENT_VALUE, std::nullopt, V::Real{120.0f}, 8));
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());  // armed for one tick
    // With a delay of 1, evaluate starts the wait and this tick ends it. The value must still be
    // out of range, as tick looks at it afresh.
    const auto change = object.tick_intrinsic_reporting();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->to, EventState::HIGH_LIMIT);
    ASSERT_TRUE(object.commit_event_transition(
        {{}, change->from, change->to, BACnetTimeStamp(std::uint16_t{1}), false, EventTransition::ToOffnormal}));
    EXPECT_EQ(object.read_property(P::EVENT_STATE, std::nullopt), Result<PropertyValue>(V::Enumerated{3}));

    // Null written to slot 8 through the array index withdraws the command of 120. No other slot
    // is in use, so the default of 0.0 shows again.
    ASSERT_TRUE(object.write_property(P::PRIORITY_ARRAY, 8, V::Null{}, std::nullopt));
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, std::nullopt), Result<PropertyValue>(V::Real{0.0f}));
}

TEST(IntrinsicReportingSlots, DefaultsOfATypeWithoutReporting) {
    test::PlainObject object({ObjectType::DEVICE, 9}, "plain");
    BACnetObject& base = object;
    // A missing capability shows as a null pointer, so callers must test the result before using
    // it.
    EXPECT_EQ(base.as<IntrinsicReporter>(), nullptr);
    EXPECT_EQ(base.as<EventReporter>(), nullptr);
    EXPECT_EQ(base.as<EvaluatedEnrollment>(), nullptr);
}

}  // namespace
}  // namespace bacnet::intrinsic_reporting_test
