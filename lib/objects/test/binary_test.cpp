/*
 * Exercises the Binary Input, Value and Output objects with mostly table-driven tests: fresh
 * reads, metadata, refused and accepted writes, reliability, event reporting and write rollback.
 * Shared tests get their object from make behind the BACnetObject interface and ask as<...>() for
 * further interfaces such as IntrinsicReporter. Event reporting takes two steps: an evaluation or
 * a tick only proposes a change, and commit_event_transition applies it. Where a refusal must
 * leave no trace or a restore must be complete, the tests compare everything() before and after.
 */
#include "bacnet/objects/binary.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::binary_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::fails_with;
using test::text;
using test::unsigned_value;

const PropertyValue null = V::Null{};
PropertyValue boolean(bool value) { return V::Boolean{value}; }
// Builds a bit string of one octet whose low bits are unused. bits(5, 0xA0) has three used bits, 1
// 0 1, and bits(4, 0x90) has four, 1 0 0 1.
PropertyValue bits(std::uint8_t unused, std::uint8_t octet) { return V::BitString{unused, {octet}}; }

// Any type other than Input and Value falls through to a Binary Output. The objects have instance
// 1 and, behind the common interface, let one test body run for all three types.
std::unique_ptr<BACnetObject> make(ObjectType type) {
    if (type == ObjectType::BINARY_INPUT) return std::make_unique<BinaryInputObject>(*BinaryInputObject::create(1, "BI"));
    if (type == ObjectType::BINARY_VALUE) return std::make_unique<BinaryValueObject>(*BinaryValueObject::create(1, "BV"));
    return std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(1, "BO"));
}

const ObjectType all_types[] = {ObjectType::BINARY_INPUT, ObjectType::BINARY_VALUE, ObjectType::BINARY_OUTPUT};

Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier property,
                           BACnetObject::ArrayIndex index = std::nullopt) {
    return object.read_property(property, index);
}
Result<void> write(BACnetObject& object, PropertyIdentifier property, PropertyValue value,
                   BACnetObject::Priority priority = std::nullopt, BACnetObject::ArrayIndex index = std::nullopt) {
    return object.write_property(property, index, std::move(value), priority);
}
// Wraps a value as a successful Result, so that one table column can hold expected values and
// expected errors alike.
Result<PropertyValue> ok(PropertyValue value) { return value; }
Error unknown() { return test::property(ErrorCode::UNKNOWN_PROPERTY); }

// Every readable answer of the object, to see that a refused write changed nothing.
std::vector<std::string> everything(const BACnetObject& object) {
    // Failing reads are recorded by their error text, so a property that changes from readable to
    // failing counts as a difference. Property_List itself is not among the listed properties and
    // is not covered.
    std::vector<std::string> answers;
    for (auto property : object.property_list()) {
        const auto value = object.read_property(property, std::nullopt);
        answers.push_back(to_debug(property) + "=" + (value ? to_debug(*value) : to_debug(value.error())));
    }
    return answers;
}

TEST(BinaryObjects, FreshObjectsRead) {
    struct Case {
        ObjectType type;
        PropertyIdentifier property;
        BACnetObject::ArrayIndex index;
        Result<PropertyValue> expected;
    };
    const auto BI = ObjectType::BINARY_INPUT, BV = ObjectType::BINARY_VALUE, BO = ObjectType::BINARY_OUTPUT;
    // The types differ in what they leave out: the Input has no command properties, the Value no
    // Polarity or Feedback_Value, the Output no Alarm_Value. Event detection starts on for Input
    // and Value but off for the Output. Acked_Transitions starts with its three bits set (0xE0),
    // so nothing awaits acknowledgement. For the arrays, index 0 is the element count, and an
    // index one past the end (17 of 16, 4 of 3) is refused.
    const std::vector<Case> cases = {
        {BI, P::OBJECT_TYPE, {}, ok(enumerated(3))},
        {BO, P::OBJECT_TYPE, {}, ok(enumerated(4))},
        {BV, P::OBJECT_TYPE, {}, ok(enumerated(5))},
        {BI, P::PRESENT_VALUE, {}, ok(enumerated(0))},
        {BI, P::POLARITY, {}, ok(enumerated(0))},
        {BI, P::ALARM_VALUE, {}, ok(enumerated(1))},
        {BI, P::ACTIVE_TEXT, {}, ok(text("Active"))},
        {BI, P::INACTIVE_TEXT, {}, ok(text("Inactive"))},
        {BI, P::DESCRIPTION, {}, ok(text(""))},
        {BI, P::EVENT_ENABLE, {}, ok(bits(5, 0x00))},
        {BI, P::ACKED_TRANSITIONS, {}, ok(bits(5, 0xE0))},
        {BI, P::TIME_DELAY_NORMAL, {}, ok(unsigned_value(0))},
        {BI, P::STATUS_FLAGS, {}, ok(bits(4, 0x00))},
        {BI, P::EVENT_DETECTION_ENABLE, {}, ok(boolean(true))},
        {BI, P::RELIABILITY, {}, ok(enumerated(0))},
        {BI, P::PRESENT_VALUE, 3, ok(enumerated(0))},  // an index on a scalar is ignored
        {BI, P::PRIORITY_ARRAY, {}, fail(unknown())},
        {BI, P::RELINQUISH_DEFAULT, {}, fail(unknown())},
        {BI, P::CURRENT_COMMAND_PRIORITY, {}, fail(unknown())},
        {BI, P::LAST_COMMAND_TIME, {}, fail(unknown())},
        {BI, P::FEEDBACK_VALUE, {}, fail(unknown())},
        {BV, P::EVENT_DETECTION_ENABLE, {}, ok(boolean(true))},
        {BV, P::ALARM_VALUE, {}, ok(enumerated(1))},
        {BV, P::POLARITY, {}, fail(unknown())},
        {BV, P::FEEDBACK_VALUE, {}, fail(unknown())},
        {BV, P::RELINQUISH_DEFAULT, {}, ok(enumerated(0))},
        {BV, P::CURRENT_COMMAND_PRIORITY, {}, ok(null)},
        {BV, P::LAST_COMMAND_TIME, {}, ok(PropertyValue::ApplicationData{{0x19, 0x00}})},
        {BV, P::VALUE_SOURCE, {}, ok(PropertyValue::ApplicationData{{0x08}})},
        {BV, P::COMMAND_TIME_ARRAY, {}, fail(unknown())},
        {BV, P::VALUE_SOURCE_ARRAY, {}, fail(unknown())},
        {BV, P::PRIORITY_ARRAY, 0, ok(unsigned_value(16))},
        {BV, P::PRIORITY_ARRAY, 16, ok(null)},
        {BV, P::PRIORITY_ARRAY, 17, fail(test::property(ErrorCode::INVALID_ARRAY_INDEX))},
        {BO, P::EVENT_DETECTION_ENABLE, {}, ok(boolean(false))},
        {BO, P::FEEDBACK_VALUE, {}, ok(enumerated(0))},
        {BO, P::POLARITY, {}, ok(enumerated(0))},
        {BO, P::ALARM_VALUE, {}, fail(unknown())},
        {BO, P::PRESENT_VALUE, {}, ok(enumerated(0))},
        {BO, P::EVENT_TIME_STAMPS, 0, ok(unsigned_value(3))},
        {BO, P::EVENT_MESSAGE_TEXTS, 4, fail(test::property(ErrorCode::INVALID_ARRAY_INDEX))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.type) + " " + to_debug(c.property));
        // A new object for each row keeps the rows independent of their order.
        const auto object = make(c.type);
        EXPECT_EQ(read(*object, c.property, c.index), c.expected);
    }
    // Read without an index, the array comes back whole, as a List of 16 Nulls; the rows above
    // read its count and single slots.
    const auto priority_array = read(*make(BO), P::PRIORITY_ARRAY);
    ASSERT_TRUE(priority_array);
    EXPECT_EQ(*priority_array, V(V::List{std::vector<PropertyValue>(16, null)}));
}

TEST(BinaryObjects, PropertyListsMetadataAndWritability) {
    const auto input = make(ObjectType::BINARY_INPUT);
    const auto value = make(ObjectType::BINARY_VALUE);
    const auto output = make(ObjectType::BINARY_OUTPUT);
    // The sizes follow from the differences between the types. The Value drops Polarity from the
    // Input's 23 and adds five command properties: 23 - 1 + 5 = 27. The Output keeps Polarity,
    // trades Alarm_Value for Feedback_Value and adds the five: 23 - 1 + 1 + 5 = 28. Adding a
    // property to one type changes its number here and the positions checked below.
    EXPECT_EQ(input->property_list().size(), 23u);
    EXPECT_EQ(value->property_list().size(), 27u);
    EXPECT_EQ(output->property_list().size(), 28u);
    EXPECT_EQ(output->property_list()[5], P::FEEDBACK_VALUE);
    EXPECT_EQ(value->property_list().back(), P::LAST_COMMAND_TIME);
    EXPECT_EQ(std::ranges::count(value->property_list(), P::ALARM_VALUE), 1);
    for (const auto* object : {input.get(), value.get(), output.get()}) {
        const auto listed = object->property_list();
        // Property_List does not list itself, which is why 3 and not 4 is taken off the size
        // below. For the Input, 23 listed properties give a count of 20.
        EXPECT_EQ(std::ranges::count(listed, P::PROPERTY_LIST), 0);
        EXPECT_EQ(std::ranges::count(listed, P::VALUE_SOURCE), object == input.get() ? 0 : 1);
        EXPECT_NE(object->as<CovReporter>(), nullptr);
        const auto* reporter = object->as<IntrinsicReporter>();
        ASSERT_NE(reporter, nullptr);
        EXPECT_TRUE(reporter->supports_intrinsic_transition_commit());
        // Property_List leaves out the four universal properties.
        EXPECT_EQ(read(*object, P::PROPERTY_LIST, 0), ok(unsigned_value(listed.size() - 3)));
    }

    // The 24 rows are the 23 listed properties followed by Property_List as row 23. The row
    // numbers below are positions in that order, so a property inserted earlier shifts them.
    const auto rows = input->property_metadata();
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows[4], (PropertyMetadata{P::PRESENT_VALUE, 255, 0, 2}));
    EXPECT_EQ(rows[18], (PropertyMetadata{P::RELIABILITY, 255, 2, 2}));
    EXPECT_EQ(rows[20], (PropertyMetadata{P::ACTIVE_TEXT, 2, 2, 1}));
    EXPECT_EQ(rows[22], (PropertyMetadata{P::ALARM_VALUE, 1, 2, 1}));
    EXPECT_EQ(rows[23], (PropertyMetadata{P::PROPERTY_LIST, 255, 0, 0}));
    EXPECT_EQ(input->required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::STATUS_FLAGS, P::EVENT_STATE, P::OUT_OF_SERVICE,
                                               P::POLARITY, P::PROPERTY_LIST}));
    // Empty metadata does not mean an object without properties: the Value lists 27 of them all
    // the same.
    EXPECT_TRUE(value->property_metadata().empty());
    // An output requires its command rows too.
    EXPECT_EQ(output->required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::STATUS_FLAGS, P::EVENT_STATE, P::OUT_OF_SERVICE,
                                               P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT,
                                               P::CURRENT_COMMAND_PRIORITY, P::POLARITY, P::PROPERTY_LIST}));

    // Writable on all three types. Being writable only means that a write can succeed under some
    // condition: Present_Value of an Input and Reliability are refused while the object is in
    // service.
    const std::vector<PropertyIdentifier> shared_writable = {
        P::OBJECT_NAME, P::DESCRIPTION, P::PRESENT_VALUE, P::EVENT_DETECTION_ENABLE, P::EVENT_ENABLE,
        P::TIME_DELAY, P::TIME_DELAY_NORMAL, P::NOTIFY_TYPE, P::NOTIFICATION_CLASS, P::OUT_OF_SERVICE,
        P::RELIABILITY, P::RELIABILITY_EVALUATION_INHIBIT, P::ACTIVE_TEXT, P::INACTIVE_TEXT};
    // Asks about every identifier from 0 to 599 instead of only the listed ones, so a property
    // that is writable by mistake shows up too. The result is in ascending order, hence the sorted
    // expectations.
    const auto writable = [](const BACnetObject& object) {
        std::vector<PropertyIdentifier> out;
        for (std::uint32_t p = 0; p < 600; ++p) {
            if (object.is_writable_property(PropertyIdentifier{p})) out.push_back(PropertyIdentifier{p});
        }
        return out;
    };
    const auto sorted = [](std::vector<PropertyIdentifier> list) {
        std::ranges::sort(list, {}, [](PropertyIdentifier p) { return p.value; });
        return list;
    };
    // The Value builds on the Input's set because both have Alarm_Value; the Output starts from
    // the shared set again because it has none. Priority_Array counts as writable although a write
    // to it needs an index.
    auto input_writable = shared_writable;
    input_writable.push_back(P::ALARM_VALUE);
    auto value_writable = input_writable;
    value_writable.insert(value_writable.end(), {P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT});
    auto output_writable = shared_writable;
    output_writable.insert(output_writable.end(), {P::FEEDBACK_VALUE, P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT});
    EXPECT_EQ(writable(*input), sorted(input_writable));
    EXPECT_EQ(writable(*value), sorted(value_writable));
    EXPECT_EQ(writable(*output), sorted(output_writable));
}

// Instance numbers have 22 bits, so 4194303 is the last valid one and 4194304 the first refused.
// The limit is enforced by create, which returns an error in place of an object.
TEST(BinaryObjects, ConstructorRefusesAnInstanceAboveTheMaximum) {
    EXPECT_TRUE(BinaryInputObject::create(ObjectIdentifier::max_instance, "top"));
    const auto refused = BinaryOutputObject::create(ObjectIdentifier::max_instance + 1, "over");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "value out of range: instance number 4194304 exceeds max 4194303");
    EXPECT_FALSE(BinaryValueObject::create(ObjectIdentifier::max_instance + 1, "over"));
}

TEST(BinaryObjects, RefusedWritesChangeNothing) {
    struct Case {
        std::vector<ObjectType> types;
        PropertyIdentifier property;
        PropertyValue value;
        // Priority comes before index, as in write. A row ending in "17, {}" therefore tests a bad
        // priority, and one ending in "{}, 17" a bad array index.
        BACnetObject::Priority priority;
        BACnetObject::ArrayIndex index;
        ErrorCode refused;
    };
    const auto BI = ObjectType::BINARY_INPUT, BV = ObjectType::BINARY_VALUE, BO = ObjectType::BINARY_OUTPUT;
    const std::vector<ObjectType> all(std::begin(all_types), std::end(all_types));
    // The types with a priority array. The Input is left out because its Present_Value is not
    // commanded through slots.
    const std::vector<ObjectType> commandable = {BV, BO};
    using E = ErrorCode;
    // Some rows fix the order of checks. An Unsigned 9 at priority 0 gives VALUE_OUT_OF_RANGE, not
    // INVALID_DATA_TYPE, so the priority is judged before the value. Priority_Array without an
    // index is denied as a whole, while index 0 or 17 is a bad index and a value of 2 in slot 16
    // is out of range. Event_Enable must have exactly three used bits: with four unused bits,
    // bits(4, 0xE0) has four used ones and is an encoding error. Time_Delay must fit in 32 bits,
    // so 2^32 is one too many.
    const std::vector<Case> cases = {
        {all, P::OBJECT_NAME, text(""), {}, {}, E::VALUE_OUT_OF_RANGE},
        {all, P::OBJECT_NAME, enumerated(1), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::ACTIVE_TEXT, enumerated(1), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::DESCRIPTION, unsigned_value(1), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::EVENT_ENABLE, bits(4, 0xE0), {}, {}, E::INVALID_DATA_ENCODING},
        {all, P::EVENT_ENABLE, unsigned_value(7), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::NOTIFY_TYPE, enumerated(3), {}, {}, E::VALUE_OUT_OF_RANGE},
        {all, P::TIME_DELAY, unsigned_value(std::uint64_t{1} << 32), {}, {}, E::VALUE_OUT_OF_RANGE},
        {all, P::TIME_DELAY_NORMAL, V::Signed{1}, {}, {}, E::INVALID_DATA_TYPE},
        {all, P::OUT_OF_SERVICE, enumerated(1), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::RELIABILITY_EVALUATION_INHIBIT, unsigned_value(1), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::EVENT_DETECTION_ENABLE, enumerated(0), {}, {}, E::INVALID_DATA_TYPE},
        {all, P::RELIABILITY, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},  // in service
        {all, P::ACKED_TRANSITIONS, bits(5, 0xE0), {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::STATUS_FLAGS, bits(4, 0x00), {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::EVENT_STATE, enumerated(0), {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::OBJECT_TYPE, enumerated(3), {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::PROPERTY_LIST, V::List{}, {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::EVENT_TIME_STAMPS, V::List{}, {}, {}, E::WRITE_ACCESS_DENIED},
        {all, P::UNITS, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {{BI, BO}, P::POLARITY, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {{BI, BV}, P::ALARM_VALUE, enumerated(2), {}, {}, E::VALUE_OUT_OF_RANGE},
        {{BI, BV}, P::ALARM_VALUE, unsigned_value(1), {}, {}, E::INVALID_DATA_TYPE},
        {{BO}, P::ALARM_VALUE, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {{BO}, P::FEEDBACK_VALUE, enumerated(2), {}, {}, E::VALUE_OUT_OF_RANGE},
        {{BO}, P::FEEDBACK_VALUE, boolean(true), {}, {}, E::INVALID_DATA_TYPE},
        {{BI, BV}, P::FEEDBACK_VALUE, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {{BI}, P::PRESENT_VALUE, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},  // in service
        {{BI}, P::PRIORITY_ARRAY, enumerated(1), {}, 1, E::WRITE_ACCESS_DENIED},
        {commandable, P::PRESENT_VALUE, enumerated(2), {}, {}, E::VALUE_OUT_OF_RANGE},
        {commandable, P::PRESENT_VALUE, unsigned_value(1), {}, {}, E::INVALID_DATA_TYPE},
        {commandable, P::PRESENT_VALUE, enumerated(1), 17, {}, E::VALUE_OUT_OF_RANGE},
        {commandable, P::PRESENT_VALUE, unsigned_value(9), 0, {}, E::VALUE_OUT_OF_RANGE},
        {commandable, P::PRESENT_VALUE, null, 17, {}, E::VALUE_OUT_OF_RANGE},
        {commandable, P::PRIORITY_ARRAY, enumerated(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {commandable, P::PRIORITY_ARRAY, enumerated(1), {}, 0, E::INVALID_ARRAY_INDEX},
        {commandable, P::PRIORITY_ARRAY, enumerated(1), {}, 17, E::INVALID_ARRAY_INDEX},
        {commandable, P::PRIORITY_ARRAY, enumerated(2), {}, 16, E::VALUE_OUT_OF_RANGE},
        {commandable, P::RELINQUISH_DEFAULT, enumerated(2), {}, {}, E::VALUE_OUT_OF_RANGE},
        {commandable, P::RELINQUISH_DEFAULT, null, {}, {}, E::INVALID_DATA_TYPE},
        {commandable, P::CURRENT_COMMAND_PRIORITY, unsigned_value(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {commandable, P::LAST_COMMAND_TIME, unsigned_value(1), {}, {}, E::WRITE_ACCESS_DENIED},
        {commandable, P::VALUE_SOURCE, null, {}, {}, E::WRITE_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        for (const auto type : c.types) {
            SCOPED_TRACE(to_debug(type) + " " + to_debug(c.property) + " " + to_debug(c.value));
            const auto object = make(type);
            // Occupies slot 8 first, so that a refused command is tested against a priority array
            // that is not empty. An Input in service refuses this write, which is why its failure
            // is accepted here.
            ASSERT_TRUE(write(*object, P::PRESENT_VALUE, enumerated(0), 8).has_value() ||
                        type == ObjectType::BINARY_INPUT);
            // Taken after the setup write and anew for each row and type, so a difference points
            // at exactly one refused write.
            const auto before = everything(*object);
            EXPECT_TRUE(fails_with(write(*object, c.property, c.value, c.priority, c.index), test::property(c.refused)));
            EXPECT_EQ(everything(*object), before);
        }
    }
}

TEST(BinaryObjects, AcceptedWritesReadBack) {
    for (const auto type : all_types) {
        SCOPED_TRACE(to_debug(type));
        const auto object = make(type);
        ASSERT_TRUE(write(*object, P::OBJECT_NAME, text("renamed")));
        EXPECT_EQ(object->object_name(), "renamed");
        // Description and the two state texts may be empty, unlike Object_Name, which refuses an
        // empty string.
        ASSERT_TRUE(write(*object, P::DESCRIPTION, text("")));
        ASSERT_TRUE(write(*object, P::ACTIVE_TEXT, text("On")));
        ASSERT_TRUE(write(*object, P::INACTIVE_TEXT, text("")));
        EXPECT_EQ(read(*object, P::ACTIVE_TEXT), ok(text("On")));
        EXPECT_EQ(read(*object, P::INACTIVE_TEXT), ok(text("")));
        ASSERT_TRUE(write(*object, P::TIME_DELAY, unsigned_value(4)));
        // Until it is written itself, Time_Delay_Normal reads as Time_Delay, so the 4 written
        // above shows here. Once 9 is written to it, it has a value of its own.
        EXPECT_EQ(read(*object, P::TIME_DELAY_NORMAL), ok(unsigned_value(4)));
        ASSERT_TRUE(write(*object, P::TIME_DELAY_NORMAL, unsigned_value(9)));
        EXPECT_EQ(read(*object, P::TIME_DELAY_NORMAL), ok(unsigned_value(9)));
        ASSERT_TRUE(write(*object, P::EVENT_ENABLE, bits(5, 0xA0)));
        EXPECT_EQ(read(*object, P::EVENT_ENABLE), ok(bits(5, 0xA0)));
        // 4294967295 is the largest 32-bit value, and 2 is the highest accepted Notify_Type; the
        // refusal table covers 3.
        ASSERT_TRUE(write(*object, P::NOTIFICATION_CLASS, unsigned_value(4294967295u)));
        ASSERT_TRUE(write(*object, P::NOTIFY_TYPE, enumerated(2)));
        EXPECT_EQ(read(*object, P::NOTIFY_TYPE), ok(enumerated(2)));
    }
    const auto input = make(ObjectType::BINARY_INPUT);
    ASSERT_TRUE(write(*input, P::ALARM_VALUE, enumerated(0)));
    EXPECT_EQ(read(*input, P::ALARM_VALUE), ok(enumerated(0)));
    const auto output = make(ObjectType::BINARY_OUTPUT);
    ASSERT_TRUE(write(*output, P::FEEDBACK_VALUE, enumerated(1)));
    EXPECT_EQ(read(*output, P::FEEDBACK_VALUE), ok(enumerated(1)));
}

// An Input's present value has two sources, the host through update_present_value and a property
// write, and Out_Of_Service decides which one is open. In service only the host may set it; out of
// service only a write may. Both paths check type and range in the same way.
TEST(BinaryInput, PresentValueFollowsOutOfService) {
    auto input = *BinaryInputObject::create(3, "BI3");
    EXPECT_TRUE(input.update_present_value(enumerated(1)));
    EXPECT_EQ(read(input, P::PRESENT_VALUE), ok(enumerated(1)));
    EXPECT_TRUE(fails_with(input.update_present_value(enumerated(2)), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(input.update_present_value(unsigned_value(0)), test::property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_TRUE(fails_with(write(input, P::PRESENT_VALUE, enumerated(0)), test::property(ErrorCode::WRITE_ACCESS_DENIED)));

    ASSERT_TRUE(write(input, P::OUT_OF_SERVICE, boolean(true)));
    // 0x10 is the fourth of the four flags, out of service; the other three stay clear.
    EXPECT_EQ(read(input, P::STATUS_FLAGS), ok(bits(4, 0x10)));
    ASSERT_TRUE(write(input, P::PRESENT_VALUE, enumerated(0), 5));  // the priority plays no part
    EXPECT_EQ(read(input, P::PRESENT_VALUE), ok(enumerated(0)));
    EXPECT_TRUE(fails_with(write(input, P::PRESENT_VALUE, enumerated(2)), test::property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(input.update_present_value(enumerated(1)), test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    // Still the 0 written while out of service: the host's refused update did not get through.
    EXPECT_EQ(read(input, P::PRESENT_VALUE), ok(enumerated(0)));

    ASSERT_TRUE(write(input, P::OUT_OF_SERVICE, boolean(false)));
    EXPECT_TRUE(input.update_present_value(enumerated(1)));
    EXPECT_EQ(read(input, P::PRESENT_VALUE), ok(enumerated(1)));

    BinaryValueObject value = *BinaryValueObject::create(1, "BV");
    // The Value offers no ApplicationInput, so the host cannot bypass its priority array through
    // that interface.
    EXPECT_EQ(value.as<ApplicationInput>(), nullptr);
}

// Checks that the present value follows the occupied slot with the lowest number, and
// Relinquish_Default when no slot is occupied, whatever the order in which slots are released.
TEST(BinaryCommandable, RelinquishInAnyOrder) {
    for (const auto type : {ObjectType::BINARY_VALUE, ObjectType::BINARY_OUTPUT}) {
        SCOPED_TRACE(to_debug(type));
        const auto object = make(type);
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, enumerated(1), 8));
        EXPECT_EQ(read(*object, P::PRIORITY_ARRAY, 8), ok(enumerated(1)));
        EXPECT_EQ(read(*object, P::CURRENT_COMMAND_PRIORITY), ok(unsigned_value(8)));
        // Null at a priority empties that slot instead of commanding a value. As slot 8 was the
        // only one occupied, the present value falls back to the default of 0.
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, null, 8));
        EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(0)));
        EXPECT_EQ(read(*object, P::PRIORITY_ARRAY, 8), ok(null));

        // Slot 3 holds 0 and slot 12 holds 1; release them in both orders.
        for (const bool best_first : {true, false}) {
            ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, enumerated(0), 17, 3));  // the write's priority is ignored
            ASSERT_TRUE(write(*object, P::PRESENT_VALUE, enumerated(1), 12));
            EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(0)));
            // Releasing slot 3 first uncovers the 1 in slot 12. Releasing slot 12 first changes
            // nothing visible, because slot 3 already decided with its 0.
            ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, null, {}, best_first ? 3u : 12u));
            EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(best_first ? 1u : 0u)));
            // The second release empties the array in either order, so the value returns to the
            // default 0 and the current priority to Null. The second pass of the loop thus starts
            // from the same state as the first.
            ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, null, {}, best_first ? 12u : 3u));
            EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(0)));
            EXPECT_EQ(read(*object, P::CURRENT_COMMAND_PRIORITY), ok(null));
        }

        // Relinquish_Default shows at once only while no slot is occupied;
        // without a priority a command takes slot 16.
        ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, enumerated(1)));
        EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(1)));
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, enumerated(0)));
        EXPECT_EQ(read(*object, P::CURRENT_COMMAND_PRIORITY), ok(unsigned_value(16)));
        // Slot 16 still holds 0, so both of these writes are stored without showing. The default
        // ends as 1, which the relinquish below brings to light.
        ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, enumerated(0)));
        ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, enumerated(1)));
        EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(0)));
        // Out of service changes nothing about commanding.
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(true)));
        // Null without a priority releases slot 16, the same slot that a command without a
        // priority takes. The stored default of 1 then becomes the present value.
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, null));
        EXPECT_EQ(read(*object, P::PRESENT_VALUE), ok(enumerated(1)));
    }
}

// Runs short scripts of steps against each type. Reliability has two writers, a property write
// that works only out of service and the host's update_reliability that works only in service and
// without the inhibit, and the scripts cover how they take turns.
TEST(BinaryObjects, ReliabilityAndOutOfService) {
    // One action, the error it must give (empty for success) and the reliability that must be read
    // afterwards, which is checked after refused steps as well.
    struct Step {
        std::function<Result<void>(BACnetObject&)> action;
        std::optional<ErrorCode> refused;
        Reliability reliability;
    };
    // Captures by copy, since the returned action runs long after the arguments of this call are
    // gone.
    const auto w = [](PropertyIdentifier property, PropertyValue value) {
        return [=](BACnetObject& object) { return write(object, property, value); };
    };
    // The host's way of reporting reliability, through the ReliabilityInput interface instead of a
    // property write.
    const auto internal = [](Reliability r) { return [=](BACnetObject& object) { return object.as<ReliabilityInput>()->update_reliability(r); }; };
    const auto R = [](std::uint32_t v) { return Reliability{v}; };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // In the first script 64 and 65535 are accepted, while 11, 26 and 65536 are out of range. In
    // the third, going out of service keeps OPEN_LOOP aside; the written NO_OUTPUT replaces it
    // only until the return to service. In the last, the inhibit resets the reported fault to 0,
    // and lifting the inhibit does not bring it back: the host has to report OPEN_LOOP again.
    // Going out of service under the inhibit does not revive it either.
    const std::vector<Case> cases = {
        {"accepted values while out of service",
         {{w(P::OUT_OF_SERVICE, boolean(true)), {}, R(0)},
          {w(P::RELIABILITY, enumerated(11)), ErrorCode::VALUE_OUT_OF_RANGE, R(0)},
          {w(P::RELIABILITY, enumerated(26)), ErrorCode::VALUE_OUT_OF_RANGE, R(0)},
          {w(P::RELIABILITY, enumerated(65536)), ErrorCode::VALUE_OUT_OF_RANGE, R(0)},
          {w(P::RELIABILITY, unsigned_value(1)), ErrorCode::INVALID_DATA_TYPE, R(0)},
          {w(P::RELIABILITY, enumerated(64)), {}, R(64)},
          {w(P::RELIABILITY, enumerated(65535)), {}, R(65535)},
          {internal(R(1)), ErrorCode::WRITE_ACCESS_DENIED, R(65535)}}},
        {"a written reliability survives the inhibit, not the return to service",
         {{w(P::OUT_OF_SERVICE, boolean(true)), {}, R(0)},
          {w(P::RELIABILITY, enumerated(Reliability::NO_SENSOR.value)), {}, Reliability::NO_SENSOR},
          {w(P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)), {}, Reliability::NO_SENSOR},
          {w(P::OUT_OF_SERVICE, boolean(false)), {}, Reliability::NO_FAULT_DETECTED}}},
        {"the reliability before simulation comes back",
         {{internal(Reliability::OPEN_LOOP), {}, Reliability::OPEN_LOOP},
          {internal(R(11)), ErrorCode::VALUE_OUT_OF_RANGE, Reliability::OPEN_LOOP},
          {w(P::OUT_OF_SERVICE, boolean(true)), {}, Reliability::OPEN_LOOP},
          {w(P::OUT_OF_SERVICE, boolean(true)), {}, Reliability::OPEN_LOOP},
          {w(P::RELIABILITY, enumerated(Reliability::NO_OUTPUT.value)), {}, Reliability::NO_OUTPUT},
          {w(P::OUT_OF_SERVICE, boolean(false)), {}, Reliability::OPEN_LOOP}}},
        {"the inhibit clears an unwritten fault and blocks the host",
         {{internal(Reliability::OPEN_LOOP), {}, Reliability::OPEN_LOOP},
          {w(P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)), {}, R(0)},
          {internal(Reliability::OPEN_LOOP), ErrorCode::WRITE_ACCESS_DENIED, R(0)},
          {w(P::RELIABILITY_EVALUATION_INHIBIT, boolean(false)), {}, R(0)},
          {internal(Reliability::OPEN_LOOP), {}, Reliability::OPEN_LOOP},
          {w(P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)), {}, R(0)},
          {w(P::OUT_OF_SERVICE, boolean(true)), {}, R(0)}}},
    };
    for (const auto type : all_types) {
        for (const auto& c : cases) {
            SCOPED_TRACE(to_debug(type) + ": " + c.name);
            const auto object = make(type);
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                // Adds the step number to a failure message, since several steps of a script
                // repeat the same write.
                SCOPED_TRACE(i);
                const auto outcome = c.steps[i].action(*object);
                if (c.steps[i].refused) {
                    EXPECT_TRUE(fails_with(outcome, test::property(*c.steps[i].refused)));
                } else {
                    EXPECT_TRUE(outcome);
                }
                EXPECT_EQ(read(*object, P::RELIABILITY), ok(enumerated(c.steps[i].reliability.value)));
            }
        }
    }
    const auto object = make(ObjectType::BINARY_VALUE);
    ASSERT_TRUE(object->as<ReliabilityInput>()->update_reliability(Reliability::NO_OUTPUT));
    // 0x40 is the second of the four flags, fault, which follows from a reliability other than
    // NO_FAULT_DETECTED.
    EXPECT_EQ(read(*object, P::STATUS_FLAGS), ok(bits(4, 0x40)));
    ASSERT_TRUE(write(*object, P::RELIABILITY_EVALUATION_INHIBIT, boolean(true)));
    EXPECT_EQ(read(*object, P::RELIABILITY_EVALUATION_INHIBIT), ok(boolean(true)));
}

// Turns a proposed change into the record that commits it. The sequence number becomes the time
// stamp, and a later acknowledge must give the same number; the transition is derived from the
// target state.
EventTransitionCommit commit_record(const EventStateChange& change, std::uint16_t sequence) {
    return {{}, change.from, change.to, BACnetTimeStamp(sequence), true, transition_to(change.to)};
}

// Follows a change-of-state alarm through its life: proposal, commit, acknowledgement and the
// reset when detection is switched off. The alarm condition is that Present_Value equals
// Alarm_Value, which is 1 on a fresh object.
TEST(BinaryChangeOfState, AlarmValueDrivesTheEventState) {
    for (const auto type : {ObjectType::BINARY_INPUT, ObjectType::BINARY_VALUE}) {
        SCOPED_TRACE(to_debug(type));
        auto object = make(type);
        auto* reporter = object->as<IntrinsicReporter>();
        ASSERT_NE(reporter, nullptr);
        // A fresh object reports 255 as its last transition; after the commit to OFFNORMAL below
        // the field reads 0.
        EXPECT_EQ(reporter->enrollment_summary(),
                  (EnrollmentSummaryCapability{EventType::CHANGE_OF_STATE, 255}));
        ASSERT_TRUE(write(*object, P::EVENT_ENABLE, bits(5, 0xE0)));
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(true)));  // so the Input takes a written value
        // Present_Value is still 0 and Alarm_Value 1, so there is nothing to propose.
        EXPECT_FALSE(reporter->evaluate_intrinsic_reporting());
        ASSERT_TRUE(write(*object, P::PRESENT_VALUE, enumerated(1)));
        // Only proposes. Event_State and the flags keep their old values until the commit, and
        // Time_Delay is 0, so no tick is needed first.
        const auto change = reporter->evaluate_intrinsic_reporting();
        ASSERT_TRUE(change);
        EXPECT_EQ(*change, (EventStateChange{EventState::NORMAL, EventState::OFFNORMAL, EventType::CHANGE_OF_STATE, true}));
        ASSERT_TRUE(reporter->commit_event_transition(commit_record(*change, 7)));
        EXPECT_EQ(read(*object, P::EVENT_STATE), ok(enumerated(EventState::OFFNORMAL.value)));
        // 0x90 is 1 0 0 1: in alarm because of the committed state, and out of service because of
        // the write above.
        EXPECT_EQ(read(*object, P::STATUS_FLAGS), ok(bits(4, 0x90)));
        // The commit clears the first of the three bits, the one for the change to OFFNORMAL: 0xE0
        // becomes 0x60 until that change is acknowledged.
        EXPECT_EQ(read(*object, P::ACKED_TRANSITIONS), ok(bits(5, 0x60)));
        EXPECT_EQ(reporter->enrollment_summary()->last_transition, 0);
        // The state now agrees with the condition, so a standing alarm is not proposed a second
        // time.
        EXPECT_FALSE(reporter->evaluate_intrinsic_reporting());

        // With Alarm_Value 0 the active value is normal again.
        ASSERT_TRUE(write(*object, P::ALARM_VALUE, enumerated(0)));
        // The return to NORMAL is proposed but deliberately not committed, so the object is still
        // in OFFNORMAL for the checks that follow.
        const auto back = reporter->evaluate_intrinsic_reporting();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->to, EventState::NORMAL);

        // A refused commit changes nothing.
        const auto refused = reporter->commit_event_transition(
            {{}, EventState::NORMAL, EventState::NORMAL, BACnetTimeStamp(std::uint16_t{8}), false,
             EventTransition::ToNormal});
        // The record states a change from NORMAL, while the object has been in OFFNORMAL since the
        // commit with sequence 7.
        ASSERT_FALSE(refused);
        EXPECT_EQ(read(*object, P::EVENT_STATE), ok(enumerated(EventState::OFFNORMAL.value)));

        // State and time stamp must name the committed transition, here sequence 7. The
        // acknowledgement sets its bit again, from 0x60 back to 0xE0.
        EXPECT_TRUE(reporter->acknowledge(EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{7})));
        EXPECT_EQ(read(*object, P::ACKED_TRANSITIONS), ok(bits(5, 0xE0)));

        // Switching detection off drops the event history: the state returns to NORMAL, the first
        // time stamp to sequence 0, and neither an evaluation nor a tick proposes anything. An
        // acknowledgement that worked a moment ago now fails, with an object error instead of a
        // property error.
        ASSERT_TRUE(write(*object, P::EVENT_DETECTION_ENABLE, boolean(false)));
        EXPECT_EQ(read(*object, P::EVENT_STATE), ok(enumerated(0)));
        EXPECT_EQ(read(*object, P::EVENT_TIME_STAMPS, 1), ok(timestamp_value(BACnetTimeStamp(std::uint16_t{0}))));
        EXPECT_FALSE(reporter->evaluate_intrinsic_reporting());
        EXPECT_FALSE(reporter->tick_intrinsic_reporting());
        const Error no_alarm = object_error(ErrorCode::NO_ALARM_CONFIGURED);
        EXPECT_TRUE(fails_with(reporter->acknowledge(EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{7})),
                               no_alarm));
    }
}

// Here the alarm condition is that Present_Value and Feedback_Value differ. One object is carried
// through the whole test, so each step relies on the delay, values and event state that the
// previous steps left behind.
TEST(BinaryOutputCommandFailure, ProposalsWithDelaysAndFeedback) {
    auto output = *BinaryOutputObject::create(2, "BO2");
    EXPECT_EQ(output.enrollment_summary(),
              (EnrollmentSummaryCapability{EventType::COMMAND_FAILURE, 255}));
    // The command is 1 while the feedback is still 0, so the mismatch exists before detection is
    // switched on.
    ASSERT_TRUE(write(output, P::PRESENT_VALUE, enumerated(1), 8));
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());  // detection is off at creation
    ASSERT_TRUE(write(output, P::EVENT_DETECTION_ENABLE, boolean(true)));
    ASSERT_TRUE(write(output, P::EVENT_ENABLE, bits(5, 0x80)));
    // With Time_Delay 0 an evaluation proposes the change without waiting for a tick. It is not
    // committed, so the object stays in NORMAL for the delay checks.
    const auto at_once = output.evaluate_intrinsic_reporting();
    ASSERT_TRUE(at_once);
    // The last field goes along with Event_Enable: only its first bit is set here, so it is true
    // for this change to OFFNORMAL and false for the changes to FAULT and NORMAL below.
    EXPECT_EQ(*at_once, (EventStateChange{EventState::NORMAL, EventState::OFFNORMAL, EventType::COMMAND_FAILURE, true}));

    // Time_Delay 3: armed by the evaluation, proposed on the third tick.
    ASSERT_TRUE(write(output, P::TIME_DELAY, unsigned_value(3)));
    // The evaluation starts a countdown of 3 and proposes nothing. Two ticks pass without a result
    // and the third yields the proposal.
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    const auto delayed = output.tick_intrinsic_reporting();
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->event_type, EventType::COMMAND_FAILURE);
    EXPECT_TRUE(output.tick_intrinsic_reporting());  // stays proposed until committed

    // Feedback catching up before the delay runs out clears the countdown.
    ASSERT_TRUE(write(output, P::PRESENT_VALUE, enumerated(0), 8));
    // Commanding 0 matches the feedback of 0, which ends the standing proposal.
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());
    ASSERT_TRUE(write(output, P::PRESENT_VALUE, enumerated(1), 8));
    // The new mismatch arms the countdown again, and the next tick uses up one of its three.
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    ASSERT_TRUE(write(output, P::FEEDBACK_VALUE, enumerated(1)));
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());
    // A default PendingTransition means that no countdown is running, so the tick already used is
    // not carried over to the next mismatch.
    EXPECT_EQ(output.reporting().detector.pending, PendingTransition{});
    ASSERT_TRUE(write(output, P::FEEDBACK_VALUE, enumerated(0)));
    // This time the mismatch is found by a tick, and the tick that arms does not count towards the
    // delay: one to arm and three to count, so the proposal comes on the fourth.
    EXPECT_FALSE(output.tick_intrinsic_reporting());  // armed afresh with three ticks
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    EXPECT_TRUE(output.tick_intrinsic_reporting());

    // Time_Delay 0 found by a tick: armed, then proposed on the next tick.
    ASSERT_TRUE(write(output, P::TIME_DELAY, unsigned_value(0)));
    ASSERT_TRUE(write(output, P::FEEDBACK_VALUE, enumerated(1)));
    // The values agree at 1, so this tick clears the proposal left over from above.
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    ASSERT_TRUE(write(output, P::FEEDBACK_VALUE, enumerated(0)));
    // Even with no delay a tick only arms on finding a mismatch, whereas the evaluation earlier
    // proposed at once.
    EXPECT_FALSE(output.tick_intrinsic_reporting());
    const auto next = output.tick_intrinsic_reporting();
    ASSERT_TRUE(next);
    ASSERT_TRUE(output.commit_event_transition(commit_record(*next, 1)));
    EXPECT_EQ(read(output, P::EVENT_STATE), ok(enumerated(EventState::OFFNORMAL.value)));
    // Committing also clears the pending transition, so the next change starts with a clean
    // countdown.
    EXPECT_EQ(output.reporting().detector.pending, PendingTransition{});

    // A fault, then its end, whatever the values.
    ASSERT_TRUE(output.update_reliability(Reliability::NO_OUTPUT));
    // The fault is proposed at once and takes precedence over command and feedback, which still
    // disagree (1 against 0).
    const auto fault = output.evaluate_intrinsic_reporting();
    ASSERT_TRUE(fault);
    EXPECT_EQ(*fault, (EventStateChange{EventState::OFFNORMAL, EventState::FAULT, EventType::CHANGE_OF_RELIABILITY, false}));
    ASSERT_TRUE(output.commit_event_transition(commit_record(*fault, 2)));
    EXPECT_FALSE(output.evaluate_intrinsic_reporting());  // the same fault is not proposed twice
    const auto other = output.tick_intrinsic_reporting();
    EXPECT_FALSE(other);
    ASSERT_TRUE(output.update_reliability(Reliability::OPEN_LOOP));
    // A different fault is a change of its own, proposed from FAULT to FAULT. It is left
    // uncommitted, which does not matter for the next step because the state is FAULT either way.
    const auto changed = output.evaluate_intrinsic_reporting();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->from, EventState::FAULT);
    EXPECT_EQ(changed->to, EventState::FAULT);
    ASSERT_TRUE(output.update_reliability(Reliability::NO_FAULT_DETECTED));
    const auto cleared = output.evaluate_intrinsic_reporting();
    ASSERT_TRUE(cleared);
    // The end of the fault leads to NORMAL although command and feedback still differ; that
    // mismatch would have to be detected anew from there.
    EXPECT_EQ(*cleared, (EventStateChange{EventState::FAULT, EventState::NORMAL, EventType::CHANGE_OF_RELIABILITY, false}));
}

// A token of a kind that the binary objects do not create, used to show that restore checks what
// it is given.
struct ForeignToken final : WritePropertyRollbackOf<ForeignToken> {};

// A rollback token is captured before a write and handed back to undo it. The test interleaves
// three of them, for Out_Of_Service, Time_Delay_Normal and Event_Detection_Enable, and expects the
// object to answer exactly as before.
TEST(BinaryRollback, TokensPutBackWhatTheWriteChanged) {
    for (const auto type : all_types) {
        SCOPED_TRACE(to_debug(type));
        const auto object = make(type);
        // These properties have no token: a null result means that the object offers no special
        // state to restore, so callers must allow for it.
        EXPECT_EQ(object->capture_write_property_rollback(P::DESCRIPTION, std::nullopt), nullptr);
        EXPECT_EQ(object->capture_write_property_rollback(P::PRESENT_VALUE, std::nullopt), nullptr);
        EXPECT_EQ(object->capture_write_property_rollback(P::PRIORITY_ARRAY, 3), nullptr);

        // Gives the object a fault before the capture, so that the restore has to bring back a
        // reliability other than the default.
        ASSERT_TRUE(object->as<ReliabilityInput>()->update_reliability(Reliability::OPEN_LOOP));
        const auto before = everything(*object);
        // The index 5 has no effect on the capture, as Out_Of_Service is a single value.
        auto service = object->capture_write_property_rollback(P::OUT_OF_SERVICE, 5);
        auto delay = object->capture_write_property_rollback(P::TIME_DELAY_NORMAL, std::nullopt);
        auto detection = object->capture_write_property_rollback(P::EVENT_DETECTION_ENABLE, std::nullopt);
        ASSERT_NE(service, nullptr);
        ASSERT_NE(delay, nullptr);
        ASSERT_NE(detection, nullptr);
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(true)));
        // No token was captured for Reliability itself, so the one for Out_Of_Service has to bring
        // OPEN_LOOP back along with the service state.
        ASSERT_TRUE(write(*object, P::RELIABILITY, enumerated(Reliability::NO_SENSOR.value)));
        ASSERT_TRUE(write(*object, P::TIME_DELAY_NORMAL, unsigned_value(30)));
        // Writes the opposite of the initial setting, true for the Output and false for the
        // others, so that the write is a real change for each type.
        ASSERT_TRUE(write(*object, P::EVENT_DETECTION_ENABLE, boolean(type == ObjectType::BINARY_OUTPUT)));
        // Restoring takes ownership of the token, so each can be used once.
        ASSERT_TRUE(object->restore_write_property_rollback(std::move(service)));
        ASSERT_TRUE(object->restore_write_property_rollback(std::move(delay)));
        ASSERT_TRUE(object->restore_write_property_rollback(std::move(detection)));
        EXPECT_EQ(everything(*object), before);
        // Back in service with the saved state: out of service again saves OPEN_LOOP.
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(true)));
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, boolean(false)));
        EXPECT_EQ(read(*object, P::RELIABILITY), ok(enumerated(Reliability::OPEN_LOOP.value)));

        const auto foreign = object->restore_write_property_rollback(std::make_unique<ForeignToken>());
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error(), Error::encoding("object received an incompatible write rollback token"));
        // Has the token class that the objects use, but holds a multi-state command. It passes the
        // first check and fails a second one, which is why the message differs from the one above.
        const auto command = object->restore_write_property_rollback(std::make_unique<IntrinsicWriteRollback>(
            IntrinsicWriteRollback::MultiStateCommand{}));
        ASSERT_FALSE(command);
        EXPECT_EQ(command.error(),
                  Error::encoding("object received an incompatible multi-state command rollback token"));
        // Neither refused token may leave a trace. The object is compared with the same snapshot
        // as after the successful restores.
        EXPECT_EQ(everything(*object), before);
    }
}

// Switching detection off wipes the event history, so its token must carry all of it: state, time
// stamps, message texts and acknowledgements.
TEST(BinaryRollback, EventDetectionTokenRestoresTheWholeHistory) {
    auto value = *BinaryValueObject::create(4, "BV4");
    ASSERT_TRUE(write(value, P::PRESENT_VALUE, enumerated(1)));
    // A change is available at once, because the Value starts with detection on, Alarm_Value 1 and
    // no delay.
    const auto change = value.evaluate_intrinsic_reporting();
    ASSERT_TRUE(change);
    auto record = commit_record(*change, 11);
    // Gives the history a text that differs from the default, so that its restoration can be seen
    // at index 1, the slot for the change to OFFNORMAL.
    record.message_text = "alarm";
    ASSERT_TRUE(value.commit_event_transition(record));
    // A copy, not a reference, because the writes below alter the object's own reporting state.
    const auto history = value.reporting();
    auto token = value.capture_write_property_rollback(P::EVENT_DETECTION_ENABLE, std::nullopt);
    ASSERT_TRUE(write(value, P::EVENT_DETECTION_ENABLE, boolean(false)));
    EXPECT_NE(value.reporting(), history);
    ASSERT_TRUE(value.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(value.reporting(), history);
    EXPECT_EQ(read(value, P::EVENT_MESSAGE_TEXTS, 1), ok(text("alarm")));
    // Acknowledging with sequence 11 works only if the time stamp and the alarm state came back
    // too, which shows that the restored history is usable and not merely equal.
    EXPECT_TRUE(value.acknowledge(EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{11})));
}

}  // namespace
}  // namespace bacnet::binary_test
