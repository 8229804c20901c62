/*
 * Drives the input, value and output kinds of multi-state object through their property interface,
 * from creation to event reporting. A command lands in a priority slot, the lowest occupied slot
 * decides the present value, and the relinquish default applies when no slot is occupied. Writes
 * to alarm values or feedback also run the reliability evaluation, whose result feeds the status
 * flags and the event detector. Ownership of a fault ties these tests together: the evaluation
 * clears only a fault it raised itself. Undoing a write needs a token captured before that write.
 */
#include "bacnet/objects/multistate.hpp"

#include "bacnet/objects/binary.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::multistate_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::text;
using test::unsigned_value;

// Builds a list of unsigned state numbers, used both as the value to write and as the value
// expected back. Numbers beyond 32 bits are possible on purpose, for the refusal cases.
PropertyValue states(std::initializer_list<std::uint64_t> values) {
    V::List list;
    for (auto value : values) list.items.emplace_back(V::Unsigned{value});
    return list;
}
// A failed read is reported but does not end the test: the default value returned then fails the
// caller's comparison as well. No index reads the whole property, and index 0 reads the size of an
// array.
PropertyValue read(const BACnetObject& object, PropertyIdentifier property, BACnetObject::ArrayIndex index = {}) {
    auto value = object.read_property(property, index);
    EXPECT_TRUE(value) << to_debug(property);
    return value ? *value : PropertyValue{};
}
// Depends on the property reading as an enumerated value, because the typed pointer is
// dereferenced directly.
Reliability reliability_of(const BACnetObject& object) {
    return Reliability{read(object, P::RELIABILITY).as<V::Enumerated>()->value};
}
// Index and priority come last because few writes need them. A write with a priority but no index
// passes empty braces for the index.
Result<void> write(BACnetObject& object, PropertyIdentifier property, PropertyValue value,
                   BACnetObject::ArrayIndex index = {}, BACnetObject::Priority priority = {}) {
    return object.write_property(property, index, std::move(value), priority);
}
// The evaluation ran and changed nothing.
bool unchanged(const Result<std::optional<ReliabilityChange>>& evaluated) { return evaluated && !*evaluated; }
// Every listed property read whole, to tell that a refused write changed
// nothing.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    // Whole results are kept instead of values, so a property that begins or ceases to fail also
    // counts as a difference.
    std::vector<Result<PropertyValue>> values;
    for (auto property : object.property_list()) values.push_back(object.read_property(property, std::nullopt));
    return values;
}

// Creation can fail, and the result is dereferenced directly, so these helpers suit only counts
// from 1 to 65535.
MultiStateInputObject input(std::uint32_t number_of_states = 3) {
    return *MultiStateInputObject::create(1, "MSI", number_of_states);
}
MultiStateValueObject value(std::uint32_t number_of_states = 3) {
    return *MultiStateValueObject::create(2, "MSV", number_of_states);
}
MultiStateOutputObject output(std::uint32_t number_of_states = 3) {
    return *MultiStateOutputObject::create(3, "MSO", number_of_states);
}

TEST(MultiStateConstruction, InitialValuesAndRefusals) {
    const auto object = value();
    EXPECT_EQ(object.object_identifier(), (ObjectIdentifier{ObjectType::MULTI_STATE_VALUE, 2}));
    EXPECT_EQ(read(object, P::OBJECT_TYPE), enumerated(19));
    EXPECT_EQ(read(object, P::NUMBER_OF_STATES), unsigned_value(3));
    // The texts are generated from the state number, which starts at 1, as do the array indexes.
    EXPECT_EQ(read(object, P::STATE_TEXT), (V::List{{text("State 1"), text("State 2"), text("State 3")}}));
    EXPECT_EQ(read(object, P::STATE_TEXT, 0), unsigned_value(3));
    EXPECT_EQ(read(object, P::STATE_TEXT, 3), text("State 3"));
    EXPECT_TRUE(test::fails_with(object.read_property(P::STATE_TEXT, 4),
                                 test::property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(1));
    EXPECT_EQ(read(object, P::RELINQUISH_DEFAULT), unsigned_value(1));
    EXPECT_EQ(read(object, P::RELIABILITY), enumerated(0));
    EXPECT_EQ(read(object, P::ALARM_VALUES), V::List{});
    EXPECT_EQ(read(object, P::ALARM_VALUES, 1), V::List{});  // the index is ignored
    // The first number counts unused bits, which leaves four flags in the top half of the octet.
    EXPECT_EQ(read(object, P::STATUS_FLAGS), (V::BitString{4, {0x00}}));
    EXPECT_EQ(read(object, P::EVENT_DETECTION_ENABLE), V::Boolean{true});
    EXPECT_EQ(read(object, P::CURRENT_COMMAND_PRIORITY), V::Null{});
    EXPECT_EQ(read(object, P::DESCRIPTION), text(""));
    EXPECT_EQ(object.property_metadata().size(), 0u);
    EXPECT_EQ(object.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::STATUS_FLAGS, P::EVENT_STATE, P::OUT_OF_SERVICE,
                                               P::NUMBER_OF_STATES, P::PROPERTY_LIST}));

    // An output starts with event detection off, whereas a value starts with it on.
    EXPECT_EQ(read(output(), P::EVENT_DETECTION_ENABLE), V::Boolean{false});
    EXPECT_EQ(read(output(), P::FEEDBACK_VALUE), unsigned_value(1));
    EXPECT_EQ(read(output(), P::OBJECT_TYPE), enumerated(14));
    EXPECT_EQ(read(input(), P::OBJECT_TYPE), enumerated(13));
    EXPECT_EQ(read(MultiStateInputObject(*MultiStateInputObject::create(1, "one", 1)), P::STATE_TEXT),
              V::List{{text("State 1")}});

    for (auto refused : {MultiStateInputObject::create(1, "x", 0).error(),
                         MultiStateValueObject::create(1, "x", 0).error(),
                         MultiStateOutputObject::create(1, "x", 0).error()}) {
        EXPECT_EQ(refused, Error::out_of_range("number_of_states must be at least 1"));
    }
    // One state text per state is made at once: the count has a ceiling.
    EXPECT_TRUE(MultiStateValueObject::create(1, "x", max_number_of_states).has_value());
    // The limit is 65535, so one more is the first count refused, and the message repeats the
    // number that was given.
    const auto too_many = Error::out_of_range("number_of_states must be at most 65535, not 65536");
    EXPECT_EQ(MultiStateInputObject::create(1, "x", max_number_of_states + 1).error(), too_many);
    EXPECT_EQ(MultiStateOutputObject::create(1, "x", max_number_of_states + 1).error(), too_many);
    EXPECT_EQ(MultiStateValueObject::create(1, "x", 0xFFFFFFFF).error(),
              Error::out_of_range("number_of_states must be at most 65535, not 4294967295"));
    // Instance numbers have 22 bits, so 4194304 is one past the largest. The count of 0 is wrong
    // too, and the second comparison shows which of the two errors is reported.
    EXPECT_EQ(MultiStateValueObject::create(4194304, "x", 0).error().kind(), ErrorKind::OutOfRange);
    EXPECT_NE(MultiStateValueObject::create(4194304, "x", 0).error(),
              Error::out_of_range("number_of_states must be at least 1"));  // the instance is checked first
}

TEST(MultiStateConstruction, PropertyListsAndUnknownProperties) {
    // The comparison covers the order as well as the members.
    const std::vector<PropertyIdentifier> output_list = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::PRESENT_VALUE, P::FEEDBACK_VALUE,
        P::STATUS_FLAGS, P::EVENT_STATE, P::EVENT_DETECTION_ENABLE, P::EVENT_ENABLE, P::TIME_DELAY,
        P::TIME_DELAY_NORMAL, P::NOTIFY_TYPE, P::NOTIFICATION_CLASS, P::ACKED_TRANSITIONS, P::EVENT_TIME_STAMPS,
        P::EVENT_MESSAGE_TEXTS, P::OUT_OF_SERVICE, P::NUMBER_OF_STATES, P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT,
        P::CURRENT_COMMAND_PRIORITY, P::RELIABILITY, P::RELIABILITY_EVALUATION_INHIBIT, P::STATE_TEXT,
        P::VALUE_SOURCE, P::LAST_COMMAND_TIME};
    EXPECT_EQ(output().property_list(), output_list);
    // The output's 27 properties, less feedback and the five that belong to commands, plus the
    // alarm values. A value object swaps feedback for alarm values and so stays at 27.
    EXPECT_EQ(input().property_list().size(), 22u);
    EXPECT_EQ(input().property_list().back(), P::ALARM_VALUES);
    EXPECT_EQ(value().property_list().size(), 27u);
    // The array leaves out the identifier, name and type, so its size is 27 less 3.
    EXPECT_EQ(read(value(), P::PROPERTY_LIST, 0), unsigned_value(24));  // less the three universal ones

    const auto unknown = test::property(ErrorCode::UNKNOWN_PROPERTY);
    const MultiStateInputObject in = input();
    const MultiStateValueObject val = value();
    const MultiStateOutputObject out = output();
    // Properties that a value object does not have, so reading them is an unknown property rather
    // than an empty value.
    for (auto property : {P::ACTIVE_TEXT, P::INACTIVE_TEXT, P::ALARM_VALUE, P::POLARITY, P::COMMAND_TIME_ARRAY}) {
        EXPECT_TRUE(test::fails_with(val.read_property(property, std::nullopt), unknown)) << to_debug(property);
    }
    for (auto property : {P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT, P::CURRENT_COMMAND_PRIORITY, P::FEEDBACK_VALUE,
                          P::VALUE_SOURCE, P::LAST_COMMAND_TIME}) {
        EXPECT_TRUE(test::fails_with(in.read_property(property, std::nullopt), unknown)) << to_debug(property);
    }
    EXPECT_TRUE(test::fails_with(val.read_property(P::FEEDBACK_VALUE, std::nullopt), unknown));
    EXPECT_TRUE(test::fails_with(out.read_property(P::ALARM_VALUES, std::nullopt), unknown));
    EXPECT_EQ(read(out, P::VALUE_SOURCE), PropertyValue(V::ApplicationData{{0x08}}));
    EXPECT_EQ(read(out, P::LAST_COMMAND_TIME), PropertyValue(V::ApplicationData{{0x19, 0x00}}));

    EXPECT_TRUE(in.is_writable_property(P::ALARM_VALUES));
    // This answers for the property in general. An input in service still refuses the write, as
    // the refusal cases show.
    EXPECT_TRUE(in.is_writable_property(P::PRESENT_VALUE));
    EXPECT_FALSE(in.is_writable_property(P::PRIORITY_ARRAY));
    EXPECT_FALSE(in.is_writable_property(P::NUMBER_OF_STATES));
    EXPECT_TRUE(out.is_writable_property(P::FEEDBACK_VALUE));
    EXPECT_FALSE(out.is_writable_property(P::ALARM_VALUES));
    EXPECT_TRUE(val.is_writable_property(P::RELINQUISH_DEFAULT));
    EXPECT_FALSE(val.is_writable_property(P::CURRENT_COMMAND_PRIORITY));
    EXPECT_TRUE(val.is_array_property(P::STATE_TEXT));
    // Alarm values are a list, not an array, which is why a write with an index is refused for
    // them.
    EXPECT_FALSE(val.is_array_property(P::ALARM_VALUES));
}

// Refused writes: the error, and nothing changed.
TEST(MultiStateWrites, RefusalsLeaveTheObjectUnchanged) {
    // The object comes from a function, since the cases cover three types and each needs a fresh
    // object that no earlier case has touched.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<BACnetObject>()> make;
        PropertyIdentifier property;
        BACnetObject::ArrayIndex index;
        PropertyValue value;
        BACnetObject::Priority priority;
        Error refused;
    };
    const auto msi = [] { return std::make_unique<MultiStateInputObject>(input()); };
    const auto msv = [] { return std::make_unique<MultiStateValueObject>(value()); };
    const auto mso = [] { return std::make_unique<MultiStateOutputObject>(output()); };
    const auto property = test::property;
    using E = ErrorCode;
    // Every entry is a valid state, so the length of the list is the only reason left to refuse
    // it.
    V::List too_many;
    too_many.items.assign(1025, V::Unsigned{1});
    // Several cases fix which check comes first. Priority 0 with an enumerated value reports the
    // range of the priority, not the type of the value. Slots run from 1 to 16, so indexes 0 and
    // 17 are both invalid. A single bad entry refuses a whole list. A property the object lacks is
    // write access denied here, although reading it is an unknown property. Event enable has three
    // bits, so four are an encoding error, not a range error.
    const std::vector<Case> cases = {
        {"present value 4 of 3 states", msv, P::PRESENT_VALUE, {}, unsigned_value(4), {}, property(E::VALUE_OUT_OF_RANGE)},
        {"present value 0", mso, P::PRESENT_VALUE, {}, unsigned_value(0), 8, property(E::VALUE_OUT_OF_RANGE)},
        {"present value beyond 32 bits", msv, P::PRESENT_VALUE, {}, unsigned_value(std::uint64_t{1} << 32), {},
         property(E::VALUE_OUT_OF_RANGE)},
        {"present value enumerated", msv, P::PRESENT_VALUE, {}, enumerated(2), {}, property(E::INVALID_DATA_TYPE)},
        {"priority 0 before the value", msv, P::PRESENT_VALUE, {}, enumerated(2), 0, property(E::VALUE_OUT_OF_RANGE)},
        {"priority 17", mso, P::PRESENT_VALUE, {}, unsigned_value(2), 17, property(E::VALUE_OUT_OF_RANGE)},
        {"priority array without index", msv, P::PRIORITY_ARRAY, {}, unsigned_value(2), {},
         property(E::WRITE_ACCESS_DENIED)},
        {"priority array index 0", msv, P::PRIORITY_ARRAY, 0, unsigned_value(2), {}, property(E::INVALID_ARRAY_INDEX)},
        {"priority array index 17", mso, P::PRIORITY_ARRAY, 17, V::Null{}, {}, property(E::INVALID_ARRAY_INDEX)},
        {"priority array out of states", mso, P::PRIORITY_ARRAY, 16, unsigned_value(4), {},
         property(E::VALUE_OUT_OF_RANGE)},
        {"relinquish default 5", msv, P::RELINQUISH_DEFAULT, {}, unsigned_value(5), {}, property(E::VALUE_OUT_OF_RANGE)},
        {"relinquish default 0", mso, P::RELINQUISH_DEFAULT, {}, unsigned_value(0), {}, property(E::VALUE_OUT_OF_RANGE)},
        {"relinquish default null", msv, P::RELINQUISH_DEFAULT, {}, V::Null{}, {}, property(E::INVALID_DATA_TYPE)},
        {"current command priority", msv, P::CURRENT_COMMAND_PRIORITY, {}, unsigned_value(1), {},
         property(E::WRITE_ACCESS_DENIED)},
        {"input present value in service", msi, P::PRESENT_VALUE, {}, unsigned_value(2), {},
         property(E::WRITE_ACCESS_DENIED)},
        {"input priority array", msi, P::PRIORITY_ARRAY, 1, unsigned_value(2), {}, property(E::WRITE_ACCESS_DENIED)},
        {"state text without index", msi, P::STATE_TEXT, {}, V::List{{text("a")}}, {},
         property(E::WRITE_ACCESS_DENIED)},
        {"state text index 0", msv, P::STATE_TEXT, 0, text("a"), {}, property(E::INVALID_ARRAY_INDEX)},
        {"state text index 4", mso, P::STATE_TEXT, 4, text("a"), {}, property(E::INVALID_ARRAY_INDEX)},
        {"state text unsigned", msv, P::STATE_TEXT, 2, unsigned_value(1), {}, property(E::INVALID_DATA_TYPE)},
        {"number of states", msv, P::NUMBER_OF_STATES, {}, unsigned_value(4), {}, property(E::WRITE_ACCESS_DENIED)},
        {"alarm values with index", msv, P::ALARM_VALUES, 1, states({2}), {}, property(E::PROPERTY_IS_NOT_AN_ARRAY)},
        {"alarm values unsigned", msi, P::ALARM_VALUES, {}, unsigned_value(2), {}, property(E::INVALID_DATA_TYPE)},
        {"alarm values 1025", msv, P::ALARM_VALUES, {}, too_many,
         {},
         Error::protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_WRITE_PROPERTY)},
        {"alarm values [1, true]", msi, P::ALARM_VALUES, {}, V::List{{unsigned_value(1), V::Boolean{true}}}, {},
         property(E::INVALID_DATA_TYPE)},
        {"alarm values beyond 32 bits", msv, P::ALARM_VALUES, {}, states({1, std::uint64_t{1} << 32}), {},
         property(E::VALUE_OUT_OF_RANGE)},
        {"output alarm values", mso, P::ALARM_VALUES, {}, states({2}), {}, property(E::WRITE_ACCESS_DENIED)},
        {"feedback enumerated", mso, P::FEEDBACK_VALUE, {}, enumerated(1), {}, property(E::INVALID_DATA_TYPE)},
        {"feedback beyond 32 bits", mso, P::FEEDBACK_VALUE, {}, unsigned_value(std::uint64_t{1} << 32), {},
         property(E::VALUE_OUT_OF_RANGE)},
        {"value feedback", msv, P::FEEDBACK_VALUE, {}, unsigned_value(1), {}, property(E::WRITE_ACCESS_DENIED)},
        {"reliability in service", msv, P::RELIABILITY, {}, enumerated(1), {}, property(E::WRITE_ACCESS_DENIED)},
        {"out of service enumerated", msi, P::OUT_OF_SERVICE, {}, enumerated(1), {}, property(E::INVALID_DATA_TYPE)},
        {"inhibit unsigned", mso, P::RELIABILITY_EVALUATION_INHIBIT, {}, unsigned_value(1), {},
         property(E::INVALID_DATA_TYPE)},
        {"empty name", msi, P::OBJECT_NAME, {}, text(""), {}, property(E::VALUE_OUT_OF_RANGE)},
        {"active text", msv, P::ACTIVE_TEXT, {}, text("on"), {}, property(E::WRITE_ACCESS_DENIED)},
        {"event enable of 4 bits", msi, P::EVENT_ENABLE, {}, V::BitString{4, {0xF0}}, {},
         property(E::INVALID_DATA_ENCODING)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = c.make();
        // Taken from the same object just before the write, so the later comparison covers every
        // listed property and not only the one written.
        const auto before = snapshot(*object);
        EXPECT_TRUE(test::fails_with(object->write_property(c.property, c.index, c.value, c.priority), c.refused));
        EXPECT_EQ(snapshot(*object), before);
    }
}

TEST(MultiStateWrites, CommandsStateTextsAndAlarmValues) {
    // Four states, so that 4 is a valid command here.
    auto object = value(4);
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(2), {}, 8));
    // Slot 3 outranks slot 8, so the present value becomes 4 while slot 8 keeps its 2.
    ASSERT_TRUE(write(object, P::PRIORITY_ARRAY, unsigned_value(4), 3));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(4));
    EXPECT_EQ(read(object, P::CURRENT_COMMAND_PRIORITY), unsigned_value(3));
    EXPECT_EQ(read(object, P::PRIORITY_ARRAY, 8), unsigned_value(2));
    EXPECT_EQ(read(object, P::PRIORITY_ARRAY, 0), unsigned_value(16));
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, V::Null{}, {}, 8));  // relinquished out of order
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(4));
    // The new default is stored but stays hidden while slot 3 holds a command.
    ASSERT_TRUE(write(object, P::RELINQUISH_DEFAULT, unsigned_value(3)));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(4));
    // With the last slot emptied, the present value falls back to the default of 3.
    ASSERT_TRUE(write(object, P::PRIORITY_ARRAY, V::Null{}, 3));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(3));
    EXPECT_EQ(read(object, P::PRIORITY_ARRAY, 3), V::Null{});

    // An indexed write replaces one text. The size of the array is fixed by the number of states
    // and stays at 4.
    ASSERT_TRUE(write(object, P::STATE_TEXT, text("Auto"), 2));
    EXPECT_EQ(read(object, P::STATE_TEXT, 2), text("Auto"));
    EXPECT_EQ(read(object, P::STATE_TEXT, 0), unsigned_value(4));

    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({3, 3, 1})));  // duplicates stay
    EXPECT_EQ(read(object, P::ALARM_VALUES), states({3, 3, 1}));
    // An empty list is a valid value and is the way to remove the alarm values.
    ASSERT_TRUE(write(object, P::ALARM_VALUES, V::List{}));
    EXPECT_EQ(read(object, P::ALARM_VALUES), V::List{});
}

TEST(MultiStateInput, SimulationAndTheLocalRoute) {
    auto object = input();
    // The local route applies the same range and type checks as a property write, though it works
    // while the object is in service.
    EXPECT_TRUE(test::fails_with(object.update_present_value(unsigned_value(0)),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(object.update_present_value(unsigned_value(4)),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(object.update_present_value(enumerated(2)),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    ASSERT_TRUE(object.update_present_value(unsigned_value(3)));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(3));

    // Out of service, the two routes change places: property writes may set the present value and
    // local updates are denied.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    // The fourth flag, out of service, is 0x10 when counted from the top bit.
    EXPECT_EQ(read(object, P::STATUS_FLAGS), (V::BitString{4, {0x10}}));
    // An input has no priority slots, yet a valid priority given with the write does no harm.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(2), {}, 5));
    EXPECT_TRUE(test::fails_with(write(object, P::PRESENT_VALUE, unsigned_value(4)),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(test::fails_with(object.update_present_value(unsigned_value(1)),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    // Neither refused call replaced the simulated 2.
    EXPECT_EQ(read(object, P::PRESENT_VALUE), unsigned_value(2));

    // Only some objects offer the local input route, and asking a value object for it yields null.
    EXPECT_EQ(value().as<ApplicationInput>(), nullptr);
}

TEST(MultiStateReliability, ConfigurationErrorsFollowAlarmValuesAndFeedback) {
    auto val = value();
    // There are three states, so 7 names none of them. The write is still accepted, and the
    // mistake shows up as a reliability fault.
    ASSERT_TRUE(write(val, P::ALARM_VALUES, states({2, 7})));
    EXPECT_EQ(reliability_of(val), Reliability::CONFIGURATION_ERROR);
    // The evaluation records that it raised this fault. Without that mark it could not tell its
    // own fault from one set by others, and would not know that it may clear it.
    EXPECT_EQ(val.reliability_evaluator(), ReliabilityEvaluator::OwnsConfigurationError);
    EXPECT_EQ(read(val, P::STATUS_FLAGS), (V::BitString{4, {0x40}}));
    // Dropping the 7 removes the cause, so the same write clears the fault and gives up ownership.
    ASSERT_TRUE(write(val, P::ALARM_VALUES, states({2})));
    EXPECT_EQ(reliability_of(val), Reliability::NO_FAULT_DETECTED);
    EXPECT_EQ(val.reliability_evaluator(), ReliabilityEvaluator::NotOwned);

    auto in = input();
    // An input accepts the same list without raising a fault.
    ASSERT_TRUE(write(in, P::ALARM_VALUES, states({2, 7})));
    EXPECT_EQ(reliability_of(in), Reliability::NO_FAULT_DETECTED);
    EXPECT_TRUE(unchanged(in.evaluate_reliability()));

    auto out = output();
    // Feedback outside the states is stored as given and flagged, not refused.
    ASSERT_TRUE(write(out, P::FEEDBACK_VALUE, unsigned_value(9)));
    EXPECT_EQ(read(out, P::FEEDBACK_VALUE), unsigned_value(9));
    EXPECT_EQ(reliability_of(out), Reliability::CONFIGURATION_ERROR);
    ASSERT_TRUE(write(out, P::FEEDBACK_VALUE, unsigned_value(3)));
    EXPECT_EQ(reliability_of(out), Reliability::NO_FAULT_DETECTED);

    auto inhibited = output();
    // While inhibited, the evaluation raises nothing, even though the bad feedback is stored.
    ASSERT_TRUE(write(inhibited, P::RELIABILITY_EVALUATION_INHIBIT, V::Boolean{true}));
    ASSERT_TRUE(write(inhibited, P::FEEDBACK_VALUE, unsigned_value(9)));
    EXPECT_EQ(reliability_of(inhibited), Reliability::NO_FAULT_DETECTED);
    // Lifting the inhibit lets the evaluation find the error.
    ASSERT_TRUE(write(inhibited, P::RELIABILITY_EVALUATION_INHIBIT, V::Boolean{false}));
    EXPECT_EQ(reliability_of(inhibited), Reliability::CONFIGURATION_ERROR);
    // Inhibiting clears it at once.
    ASSERT_TRUE(write(inhibited, P::RELIABILITY_EVALUATION_INHIBIT, V::Boolean{true}));
    EXPECT_EQ(reliability_of(inhibited), Reliability::NO_FAULT_DETECTED);
    EXPECT_TRUE(inhibited.reliability_evaluation_inhibited());
}

TEST(MultiStateReliability, AFaultSetFromOutsideStays) {
    auto object = value();
    // Set through the local route, so the evaluation does not own this fault and must leave it
    // alone.
    ASSERT_TRUE(object.update_reliability(Reliability::OPEN_LOOP));
    EXPECT_TRUE(unchanged(object.evaluate_reliability()));
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(2)));
    EXPECT_EQ(reliability_of(object), Reliability::OPEN_LOOP);
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({9})));  // a configuration error while it stands
    EXPECT_EQ(reliability_of(object), Reliability::OPEN_LOOP);
    // The bad alarm value was stored, but the evaluation took no ownership while another fault
    // stood.
    EXPECT_EQ(object.reliability_evaluator(), ReliabilityEvaluator::NotOwned);

    // Cleared from outside, the evaluation takes over and reports the change.
    ASSERT_TRUE(object.update_reliability(Reliability::NO_FAULT_DETECTED));
    const auto change = object.evaluate_reliability();
    // Two levels: the outer result says the evaluation ran, and the inner optional says that
    // something changed.
    ASSERT_TRUE(change && *change);
    EXPECT_EQ((*change)->before, Reliability::NO_FAULT_DETECTED);
    EXPECT_EQ((*change)->now, Reliability::CONFIGURATION_ERROR);
    // A second run finds the same error and reports no change.
    EXPECT_TRUE(unchanged(object.evaluate_reliability()));

    // Taking the fault over from outside ends the evaluation's ownership.
    ASSERT_TRUE(object.update_reliability(Reliability::OVER_RANGE));
    EXPECT_EQ(object.reliability_evaluator(), ReliabilityEvaluator::NotOwned);
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({1})));
    EXPECT_EQ(reliability_of(object), Reliability::OVER_RANGE);
    EXPECT_TRUE(test::fails_with(object.update_reliability(Reliability{11}),
                                 test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
}

TEST(MultiStateReliability, SimulationSavesTheEvaluatedFault) {
    auto object = value();
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({5})));
    ASSERT_EQ(reliability_of(object), Reliability::CONFIGURATION_ERROR);
    // Going out of service puts the current fault aside together with its ownership, so a
    // simulated reliability can stand in its place.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    ASSERT_TRUE(write(object, P::RELIABILITY, enumerated(Reliability::NO_SENSOR.value)));
    EXPECT_EQ(reliability_of(object), Reliability::NO_SENSOR);
    // As with the present value of an input, the local route is closed while the object is
    // simulated.
    EXPECT_TRUE(test::fails_with(object.update_reliability(Reliability::OPEN_LOOP),
                                 test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({2})));  // evaluation waits while out of service
    EXPECT_EQ(reliability_of(object), Reliability::NO_SENSOR);
    // Ownership belongs to the fault put aside, not to the simulated one being read. It has to
    // survive the simulation for the return to service to clear the fault.
    EXPECT_EQ(object.reliability_evaluator(), ReliabilityEvaluator::OwnsConfigurationError);

    // Back in service the saved fault returns, and the evaluation that owns
    // it finds the configuration sound again.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{false}));
    EXPECT_EQ(reliability_of(object), Reliability::NO_FAULT_DETECTED);

    // The counterpart: the alarm value 5 is never corrected, so the saved fault comes back and
    // stands, and the simulated one is gone.
    auto kept = value();
    ASSERT_TRUE(write(kept, P::ALARM_VALUES, states({5})));
    ASSERT_TRUE(write(kept, P::OUT_OF_SERVICE, V::Boolean{true}));
    ASSERT_TRUE(write(kept, P::RELIABILITY, enumerated(Reliability::NO_SENSOR.value)));
    ASSERT_TRUE(write(kept, P::OUT_OF_SERVICE, V::Boolean{false}));
    EXPECT_EQ(reliability_of(kept), Reliability::CONFIGURATION_ERROR);
}

TEST(MultiStateRollback, TokensOfTheRightKind) {
    auto object = value();
    // A null token means that nothing is captured for this property, and the caller must be ready
    // for that.
    EXPECT_EQ(object.capture_write_property_rollback(P::DESCRIPTION, std::nullopt), nullptr);
    EXPECT_EQ(object.capture_write_property_rollback(P::PRESENT_VALUE, std::nullopt), nullptr);

    // A command undone: slots, Relinquish_Default, Present_Value and the
    // evaluation's fault come back as they were.
    ASSERT_TRUE(write(object, P::PRIORITY_ARRAY, unsigned_value(3), 5));
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({9})));
    const auto before = snapshot(object);
    // Captured for slot 2, yet slot 5 is changed as well before the restore. The token therefore
    // has to cover the whole command state and not just the indexed slot.
    auto token = object.capture_write_property_rollback(P::PRIORITY_ARRAY, 2);
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(write(object, P::PRIORITY_ARRAY, unsigned_value(2), 2));
    ASSERT_TRUE(write(object, P::PRIORITY_ARRAY, V::Null{}, 5));
    // Restoring consumes the token, so each undo needs a fresh capture.
    ASSERT_TRUE(object.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(snapshot(object), before);

    // Out_Of_Service undone, the evaluator included.
    auto reliability_token = object.capture_write_property_rollback(P::OUT_OF_SERVICE, std::nullopt);
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    ASSERT_TRUE(object.restore_write_property_rollback(std::move(reliability_token)));
    EXPECT_EQ(snapshot(object), before);
    // Checked apart from the snapshot, because ownership is not a property and its loss would not
    // show there.
    EXPECT_EQ(object.reliability_evaluator(), ReliabilityEvaluator::OwnsConfigurationError);

    // The command token of a Value refused by an Input.
    auto in = input();
    // An input has no command state, so it gives no token for the default and must refuse one made
    // by an object that has.
    EXPECT_EQ(in.capture_write_property_rollback(P::RELINQUISH_DEFAULT, std::nullopt), nullptr);
    EXPECT_EQ(in.restore_write_property_rollback(object.capture_write_property_rollback(P::RELINQUISH_DEFAULT, {})),
              Result<void>(fail(Error::encoding("object received an incompatible multi-state command rollback token"))));

    // A binary object's reliability token carries no evaluator.
    auto binary = BinaryValueObject::create(1, "BV");
    ASSERT_TRUE(binary);
    // Inside this test the name now means this snapshot and hides the helper function of the same
    // name.
    const auto unchanged = snapshot(object);
    // The token is of a fitting kind but lacks the ownership this object needs. It is refused as a
    // whole, and the comparison after it shows that no part was applied.
    EXPECT_EQ(object.restore_write_property_rollback(binary->capture_write_property_rollback(P::OUT_OF_SERVICE, {})),
              Result<void>(fail(Error::encoding("multi-state rollback token omitted reliability_evaluator ownership"))));
    EXPECT_EQ(snapshot(object), unchanged);
}

TEST(MultiStateReporting, ChangeOfStateAgainstAlarmValues) {
    auto object = value();
    // Before the first committed transition the summary reports a marker value instead of a
    // transition.
    EXPECT_EQ(object.enrollment_summary(),
              (EnrollmentSummaryCapability{EventType::CHANGE_OF_STATE, EnrollmentSummaryCapability::no_transition}));
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(2)));
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());  // no alarm values: never offnormal

    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({2, 3})));
    // Five unused bits leave three, and 0xE0 sets them all, so each kind of transition asks for
    // notification.
    ASSERT_TRUE(write(object, P::EVENT_ENABLE, V::BitString{5, {0xE0}}));
    // No time delay has been set, so the transition is proposed at once. It is only a proposal:
    // the event state stays normal until the commit below.
    const auto change = object.evaluate_intrinsic_reporting();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->from, EventState::NORMAL);
    EXPECT_EQ(change->to, EventState::OFFNORMAL);
    EXPECT_EQ(change->event_type, EventType::CHANGE_OF_STATE);
    EXPECT_TRUE(change->notify);
    // The commit applies the proposal, which sets the first status flag, in alarm, at 0x80. The
    // sequence number 4 is its time stamp.
    ASSERT_TRUE(object.commit_event_transition(
        {{}, EventState::NORMAL, EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{4}), true,
         EventTransition::ToOffnormal}));
    EXPECT_EQ(read(object, P::STATUS_FLAGS), (V::BitString{4, {0x80}}));
    EXPECT_EQ(object.enrollment_summary()->last_transition, 0);

    // Back to a normal state with Time_Delay_Normal 2: proposed on the second tick.
    ASSERT_TRUE(write(object, P::TIME_DELAY_NORMAL, unsigned_value(2)));
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(1)));
    // The evaluation starts the wait, the first tick leaves one more to go and the second
    // completes the delay of 2.
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());
    EXPECT_FALSE(object.tick_intrinsic_reporting());
    const auto back = object.tick_intrinsic_reporting();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to, EventState::NORMAL);

    // A configuration error is a fault to the detector.
    ASSERT_TRUE(write(object, P::ALARM_VALUES, states({8})));
    const auto fault = object.evaluate_intrinsic_reporting();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->to, EventState::FAULT);
    EXPECT_EQ(fault->event_type, EventType::CHANGE_OF_RELIABILITY);

    // Switching detection off puts the event state back to normal at once, without a proposal or
    // commit. Acknowledging is then refused even with the stamp of the transition committed
    // earlier.
    ASSERT_TRUE(write(object, P::EVENT_DETECTION_ENABLE, V::Boolean{false}));
    EXPECT_EQ(read(object, P::EVENT_STATE), enumerated(0));
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());
    EXPECT_TRUE(test::fails_with(
        object.acknowledge(EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{4})),
        object_error(ErrorCode::NO_ALARM_CONFIGURED)));
}

TEST(MultiStateReporting, OutputCommandFailure) {
    auto object = output();
    EXPECT_EQ(object.enrollment_summary()->event_type, EventType::COMMAND_FAILURE);
    // Feedback still has its initial 1, so a command of 2 creates a mismatch, the condition an
    // output reports on.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, unsigned_value(2), {}, 8));
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());  // detection is off at creation

    // The mismatch already exists, so the first evaluation after switching detection on proposes
    // the transition.
    ASSERT_TRUE(write(object, P::EVENT_DETECTION_ENABLE, V::Boolean{true}));
    const auto change = object.evaluate_intrinsic_reporting();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->to, EventState::OFFNORMAL);
    EXPECT_EQ(change->event_type, EventType::COMMAND_FAILURE);

    // Feedback now agrees with the command. The offnormal transition was never committed, so the
    // object is still normal and there is no return to propose.
    ASSERT_TRUE(write(object, P::FEEDBACK_VALUE, unsigned_value(2)));
    EXPECT_FALSE(object.evaluate_intrinsic_reporting());
}

}  // namespace
}  // namespace bacnet::multistate_test
