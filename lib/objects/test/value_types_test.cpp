/*
 * Runs one set of tests over twelve value object types, from character string to date-time
 * pattern, so that they are held to the same rules for reading, commanding and refusing. A table
 * gives each type its initial value, two acceptable values and an unacceptable one; the fixture
 * makes a fresh object from the current row, and the tests write to it and read back
 * Present_Value, Priority_Array and Relinquish_Default. These three belong together: the
 * lowest-numbered occupied slot supplies the present value, and the default does so when the slots
 * are empty. Further tests cover what single types do differently: published metadata, non-finite
 * doubles and date-time conversion.
 */
#include "bacnet/objects/value_types.hpp"

#include "bacnet/objects/application_input.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::value_types_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

const PropertyValue null = V::Null{};
// Default construction gives the unspecified date and time, which the date and time types are
// expected to start with.
const Date unspecified_date{};
const Time unspecified_time{};

// A list of exactly two, with the date first. The order counts: the table uses the reversed pair
// as an unacceptable value.
PropertyValue date_time(Date date, Time time) { return V::List{{date, time}}; }

// What a priority slot reads for a command: one element, so a date and time
// travel inside [1]; every other kind as it is.
PropertyValue in_slot(const PropertyValue& command) {
    // Among the commands in the table, a list occurs just for the two date-time types, so being a
    // list is enough to tell them apart.
    const auto* pair = command.as<V::List>();
    if (pair == nullptr) return command;
    // Relies on a well-formed pair. Pass the acceptable values of a row here, not `wrong`, which
    // for one type is a reversed pair and would give a null pointer.
    const Date& d = *pair->items.at(0).as<Date>();
    const Time& t = *pair->items.at(1).as<Time>();
    // For 17 May 2024, a Friday, at noon this gives 1E A4 7C 05 11 05 B4 0C 00 00 00 1F: the
    // opening tag, a date of four octets, a time of four octets and the closing tag.
    return V::ApplicationData{{0x1E, 0xA4, d.year, d.month, d.day, d.day_of_week, 0xB4, t.hour, t.minute, t.second,
                               t.hundredths, 0x1F}};
}

// Brings the differently typed create functions to one signature, so that the table can store them
// side by side. A refusal is passed on with its error intact, which the test of the instance limit
// examines.
template <class T>
Result<ObjectPtr> make(std::uint32_t instance, std::string name) {
    auto object = T::create(instance, std::move(name));
    if (!object) return fail(object.error());
    return ObjectPtr(std::make_unique<T>(std::move(*object)));
}

// One value type: how to make it, its initial value, two distinct values of
// its kind and a value of a neighbouring kind.
struct TypeCase {
    // Also becomes the last part of the test's name, so it has to be unique in the table and made
    // of letters and digits.
    const char* name;
    ObjectType type;
    std::function<Result<ObjectPtr>(std::uint32_t, std::string)> make;
    // Expected of both Present_Value and Relinquish_Default on a new object.
    PropertyValue initial;
    // Must differ from `b` and from `initial`; otherwise the priority tests could not tell which
    // source supplied the present value.
    PropertyValue a;
    PropertyValue b;
    // Chosen to be easily confused with the right kind, such as Real for Double or Unsigned for
    // Signed, so that a silent conversion would be caught.
    PropertyValue wrong;
};

std::vector<TypeCase> type_cases() {
    const Date may_17{124, 5, 17, 5};
    // A date with just the month set. It is an acceptable value for the plain Date type as well as
    // for DatePattern, and may_17 likewise serves both: the two types take the same kind of value.
    const Date every_may{Date::unspecified, 5, Date::unspecified, Date::unspecified};
    const Time noon{12, 0, 0, 0};
    const Time every_hour_half{Time::unspecified, 30, 0, 0};
    // Several rows sit at an edge: the largest 32-bit signed number, the largest 64-bit unsigned
    // number, and bit strings with 5 and with 0 unused bits. CharacterString is offered the same
    // letters as octets, and DateTimePattern the right two parts in the wrong order.
    return {
        {"CharacterString", ObjectType::CHARACTERSTRING_VALUE, make<CharacterStringValueObject>,
         V::CharacterString{}, text("on"), text("off"), V::OctetString{{'o', 'n'}}},
        {"OctetString", ObjectType::OCTETSTRING_VALUE, make<OctetStringValueObject>, V::OctetString{},
         V::OctetString{{0x01, 0x02}}, V::OctetString{{0xFF}}, text("x")},
        {"BitString", ObjectType::BITSTRING_VALUE, make<BitStringValueObject>, V::BitString{0, {}},
         V::BitString{5, {0xA0}}, V::BitString{0, {0x0F, 0xF0}}, V::OctetString{{0xA0}}},
        {"Integer", ObjectType::INTEGER_VALUE, make<IntegerValueObject>, V::Signed{0}, V::Signed{-40},
         V::Signed{std::numeric_limits<std::int32_t>::max()}, unsigned_value(5)},
        {"PositiveInteger", ObjectType::POSITIVE_INTEGER_VALUE, make<PositiveIntegerValueObject>, unsigned_value(0),
         unsigned_value(7), unsigned_value(std::numeric_limits<std::uint64_t>::max()), V::Signed{7}},
        {"LargeAnalog", ObjectType::LARGE_ANALOG_VALUE, make<LargeAnalogValueObject>, V::Double{0.0},
         V::Double{1e300}, V::Double{-2.5}, V::Real{1.0F}},
        {"Date", ObjectType::DATE_VALUE, make<DateValueObject>, unspecified_date, may_17, every_may, noon},
        {"DatePattern", ObjectType::DATEPATTERN_VALUE, make<DatePatternValueObject>, unspecified_date, every_may,
         may_17, date_time(may_17, noon)},
        {"Time", ObjectType::TIME_VALUE, make<TimeValueObject>, unspecified_time, noon, every_hour_half, may_17},
        {"TimePattern", ObjectType::TIMEPATTERN_VALUE, make<TimePatternValueObject>, unspecified_time,
         every_hour_half, noon, unsigned_value(12)},
        {"DateTime", ObjectType::DATETIME_VALUE, make<DateTimeValueObject>,
         date_time(unspecified_date, unspecified_time), date_time(may_17, noon), date_time(every_may, noon), may_17},
        {"DateTimePattern", ObjectType::DATETIMEPATTERN_VALUE, make<DateTimePatternValueObject>,
         date_time(unspecified_date, unspecified_time), date_time(every_may, every_hour_half),
         date_time(may_17, noon), V::List{{noon, may_17}}},
    };
}

Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) {
    return object.read_property(id, index);
}

// Here the priority comes before the index, the reverse of write_property. A call with four
// arguments therefore gives a priority, and a slot index has to be passed fifth, with {} in front
// of it if there is no priority.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}, BACnetObject::ArrayIndex index = {}) {
    return object.write_property(id, index, std::move(value), priority);
}

// The parentheses select the vector constructor that takes a count and a value, giving sixteen
// elements.
PropertyValue sixteen_nulls() { return V::List{std::vector<PropertyValue>(16, null)}; }

// Present_Value, Priority_Array and Relinquish_Default at once.
struct Command {
    // Results, not bare values, so a read that begins to fail makes two snapshots unequal too.
    Result<PropertyValue> present_value, priority_array, relinquish_default;
    friend bool operator==(const Command&, const Command&) = default;
};
Command command_state(const BACnetObject& object) {
    return {read(object, P::PRESENT_VALUE), read(object, P::PRIORITY_ARRAY), read(object, P::RELINQUISH_DEFAULT)};
}

class ValueTypes : public ::testing::TestWithParam<TypeCase> {
protected:
    // Runs before each test on each row, so no test sees the commands of another. A failed
    // assertion here also keeps the test body from running with an empty pointer.
    void SetUp() override {
        auto made = GetParam().make(9, "value-9");
        ASSERT_TRUE(made) << to_debug(made.error());
        object = std::move(*made);
    }
    ObjectPtr object;
};

TEST_P(ValueTypes, FreshObjectReads) {
    const TypeCase& c = GetParam();
    const BACnetObject& o = *object;
    EXPECT_EQ(o.object_identifier(), (ObjectIdentifier{c.type, 9}));
    EXPECT_EQ(o.object_name(), "value-9");
    EXPECT_EQ(read(o, P::OBJECT_IDENTIFIER), Result<PropertyValue>(ObjectIdentifier{c.type, 9}));
    EXPECT_EQ(read(o, P::OBJECT_NAME), Result<PropertyValue>(text("value-9")));
    EXPECT_EQ(read(o, P::OBJECT_TYPE), Result<PropertyValue>(V::Enumerated{c.type.value}));
    EXPECT_EQ(read(o, P::DESCRIPTION), Result<PropertyValue>(text("")));
    EXPECT_EQ(read(o, P::PRESENT_VALUE), Result<PropertyValue>(c.initial));
    EXPECT_EQ(read(o, P::RELINQUISH_DEFAULT), Result<PropertyValue>(c.initial));
    EXPECT_EQ(read(o, P::STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x00}}));
    EXPECT_EQ(read(o, P::OUT_OF_SERVICE), Result<PropertyValue>(V::Boolean{false}));
    EXPECT_EQ(read(o, P::RELIABILITY), Result<PropertyValue>(V::Enumerated{0}));
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY), Result<PropertyValue>(sixteen_nulls()));
    // Index 0 of an array is its length; the slots themselves are numbered 1 to 16, and 17 is an
    // error.
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY, 0), Result<PropertyValue>(unsigned_value(16)));
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY, 16), Result<PropertyValue>(null));
    EXPECT_TRUE(fails_with(read(o, P::PRIORITY_ARRAY, 17), property(ErrorCode::INVALID_ARRAY_INDEX)));
    // An index with a property that is no array is ignored.
    EXPECT_EQ(read(o, P::PRESENT_VALUE, 3), Result<PropertyValue>(c.initial));
    // No command source is kept.
    for (auto absent : {P::CURRENT_COMMAND_PRIORITY, P::VALUE_SOURCE, P::LAST_COMMAND_TIME, P::EVENT_STATE}) {
        EXPECT_TRUE(fails_with(read(o, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << to_debug(absent);
    }
    // The numeric types have Units, no-units as the host gives none.
    const bool numeric = c.type == ObjectType::INTEGER_VALUE || c.type == ObjectType::POSITIVE_INTEGER_VALUE ||
                         c.type == ObjectType::LARGE_ANALOG_VALUE;
    if (numeric) {
        EXPECT_EQ(read(o, P::UNITS), Result<PropertyValue>(V::Enumerated{95}));
    } else {
        EXPECT_TRUE(fails_with(read(o, P::UNITS), property(ErrorCode::UNKNOWN_PROPERTY)));
    }

    std::vector<PropertyIdentifier> ten = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::DESCRIPTION,
                                           P::OBJECT_TYPE,       P::PRESENT_VALUE,  P::STATUS_FLAGS,
                                           P::OUT_OF_SERVICE,    P::RELIABILITY,    P::PRIORITY_ARRAY,
                                           P::RELINQUISH_DEFAULT};
    // The numeric types thus have eleven properties, with Units at the end. The order matters,
    // since the whole list is compared.
    if (numeric) ten.push_back(P::UNITS);
    EXPECT_EQ(o.property_list(), ten);
    V::List listed;
    for (auto id : ten) {
        // Property_List leaves out these three, so 10 - 3 = 7 entries are expected, or 11 - 3 = 8
        // with Units.
        if (id != P::OBJECT_IDENTIFIER && id != P::OBJECT_NAME && id != P::OBJECT_TYPE) {
            listed.items.emplace_back(V::Enumerated{id.value});
        }
    }
    EXPECT_EQ(read(o, P::PROPERTY_LIST), Result<PropertyValue>(PropertyValue(listed)));
    EXPECT_EQ(read(o, P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(numeric ? 8 : 7)));

    for (auto id : ten) {
        // Priority_Array counts as writable although writing it as a whole is refused: single
        // slots can be written by index.
        const bool writable = id == P::OBJECT_NAME || id == P::DESCRIPTION || id == P::OUT_OF_SERVICE ||
                              id == P::PRESENT_VALUE || id == P::PRIORITY_ARRAY || id == P::RELINQUISH_DEFAULT;
        EXPECT_EQ(o.is_writable_property(id), writable) << to_debug(id);
    }
    EXPECT_TRUE(o.is_array_property(P::PRIORITY_ARRAY));
    EXPECT_FALSE(o.is_array_property(P::PRESENT_VALUE));
    EXPECT_NE(o.as<CovReporter>(), nullptr);
    // None of these types offers the application input interface, while change-of-value reporting
    // is available on them.
    EXPECT_EQ(object->as<ApplicationInput>(), nullptr);
}

TEST_P(ValueTypes, CommandsFollowTheBestPriority) {
    const TypeCase& c = GetParam();
    BACnetObject& o = *object;
    const auto pv = [&] { return read(o, P::PRESENT_VALUE); };
    const auto slot = [&](std::uint32_t k) { return read(o, P::PRIORITY_ARRAY, k); };
    using R = Result<PropertyValue>;

    // No priority commands slot 16; Null there restores the default.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.a));
    EXPECT_EQ(pv(), R(c.a));
    EXPECT_EQ(slot(16), R(in_slot(c.a)));
    // Null is accepted as a command whatever the type's own kind is; it empties the slot instead
    // of storing a value.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, null, 16));
    EXPECT_EQ(pv(), R(c.initial));

    // Priority 3 over 8, in either order of relinquishing.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.a, 8));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.b, 3));
    EXPECT_EQ(pv(), R(c.b));
    std::vector<PropertyValue> slots(16, null);
    // The vector counts from 0 and priorities from 1, so priority 3 is element 2 and priority 8 is
    // element 7.
    slots[2] = in_slot(c.b);
    slots[7] = in_slot(c.a);
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY), R(V::List{slots}));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, null, 3));
    EXPECT_EQ(pv(), R(c.a));
    // The second order: the lower-ranking slot 8 is emptied while 3 is still in force, which must
    // not disturb the present value.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.b, 3));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, null, 8));
    EXPECT_EQ(pv(), R(c.b));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, null, 3));
    EXPECT_EQ(pv(), R(c.initial));
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY), R(sixteen_nulls()));

    // Priority_Array[5] is written directly, whatever the write priority.
    ASSERT_TRUE(write(o, P::PRIORITY_ARRAY, c.a, 1, 5));
    EXPECT_EQ(slot(5), R(in_slot(c.a)));
    EXPECT_EQ(slot(1), R(null));
    EXPECT_EQ(pv(), R(c.a));

    // Relinquish_Default shows only once every slot is empty.
    ASSERT_TRUE(write(o, P::RELINQUISH_DEFAULT, c.b));
    EXPECT_EQ(pv(), R(c.a));
    EXPECT_EQ(read(o, P::RELINQUISH_DEFAULT), R(c.b));
    ASSERT_TRUE(write(o, P::PRIORITY_ARRAY, null, {}, 5));
    EXPECT_EQ(pv(), R(c.b));

    // Out of service changes Status_Flags only; commands still apply.
    ASSERT_TRUE(write(o, P::OUT_OF_SERVICE, V::Boolean{true}));
    // 0x10 is the fourth of the four flags, the string being filled from the top of the octet.
    EXPECT_EQ(read(o, P::STATUS_FLAGS), R(V::BitString{4, {0x10}}));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.a, 1));
    EXPECT_EQ(pv(), R(c.a));
}

TEST_P(ValueTypes, RefusedWritesChangeNothing) {
    const TypeCase& c = GetParam();
    BACnetObject& o = *object;
    // Occupies a slot first, so that a refused write which cleared or replaced it would show in
    // the snapshot. With empty slots some of that damage would go unseen.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.a, 10));
    const Command before = command_state(o);

    struct Refusal {
        const char* what;
        PropertyIdentifier id;
        PropertyValue value;
        BACnetObject::Priority priority;
        BACnetObject::ArrayIndex index;
        ErrorCode code;
    };
    // The rows with two faults settle the order of checks: with priority 0 or 17 the range error
    // is reported even if the kind is wrong as well. Null empties a slot but is no default.
    // Writing the whole array is denied, while an index of 0 or 17 is an index error. Units is
    // denied in the same way whether the type lacks it or has it read-only.
    const Refusal refusals[] = {
        {"priority 0", P::PRESENT_VALUE, c.b, 0, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"priority 17", P::PRESENT_VALUE, c.b, 17, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"priority 0 before the wrong kind", P::PRESENT_VALUE, c.wrong, 0, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"priority 17 before the wrong kind", P::PRESENT_VALUE, c.wrong, 17, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"relinquish at priority 0", P::PRESENT_VALUE, null, 0, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"wrong kind", P::PRESENT_VALUE, c.wrong, 10, {}, ErrorCode::INVALID_DATA_TYPE},
        {"wrong kind in a slot", P::PRIORITY_ARRAY, c.wrong, {}, 1, ErrorCode::INVALID_DATA_TYPE},
        {"wrong kind as default", P::RELINQUISH_DEFAULT, c.wrong, {}, {}, ErrorCode::INVALID_DATA_TYPE},
        {"Null as default", P::RELINQUISH_DEFAULT, null, {}, {}, ErrorCode::INVALID_DATA_TYPE},
        {"whole priority array", P::PRIORITY_ARRAY, sixteen_nulls(), {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"priority array index 0", P::PRIORITY_ARRAY, c.b, {}, 0, ErrorCode::INVALID_ARRAY_INDEX},
        {"priority array index 17", P::PRIORITY_ARRAY, c.b, {}, 17, ErrorCode::INVALID_ARRAY_INDEX},
        {"empty name", P::OBJECT_NAME, text(""), {}, {}, ErrorCode::VALUE_OUT_OF_RANGE},
        {"name of the wrong kind", P::OBJECT_NAME, V::OctetString{{'n'}}, {}, {}, ErrorCode::INVALID_DATA_TYPE},
        {"description of the wrong kind", P::DESCRIPTION, unsigned_value(1), {}, {}, ErrorCode::INVALID_DATA_TYPE},
        {"out of service of the wrong kind", P::OUT_OF_SERVICE, V::Enumerated{1}, {}, {},
         ErrorCode::INVALID_DATA_TYPE},
        {"reliability", P::RELIABILITY, V::Enumerated{0}, {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"status flags", P::STATUS_FLAGS, V::BitString{4, {0}}, {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"object type", P::OBJECT_TYPE, V::Enumerated{c.type.value}, {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"object identifier", P::OBJECT_IDENTIFIER, ObjectIdentifier{c.type, 1}, {}, {},
         ErrorCode::WRITE_ACCESS_DENIED},
        {"property list", P::PROPERTY_LIST, V::List{}, {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
        {"current command priority", P::CURRENT_COMMAND_PRIORITY, unsigned_value(1), {}, {},
         ErrorCode::WRITE_ACCESS_DENIED},
        {"units, absent or read-only", P::UNITS, V::Enumerated{1}, {}, {}, ErrorCode::WRITE_ACCESS_DENIED},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // The cases share one object, which works because a refusal must leave it exactly as it
        // was; the comparison below checks that after every row.
        EXPECT_TRUE(fails_with(write(o, r.id, r.value, r.priority, r.index), property(r.code)));
        EXPECT_EQ(command_state(o), before);
    }
    // The name and Out_Of_Service are not part of the snapshot, so they are checked separately
    // once the refusals are through.
    EXPECT_EQ(o.object_name(), "value-9");
    EXPECT_EQ(read(o, P::OUT_OF_SERVICE), Result<PropertyValue>(V::Boolean{false}));

    // The accepted neighbours of some refusals.
    ASSERT_TRUE(write(o, P::DESCRIPTION, text("")));
    ASSERT_TRUE(write(o, P::DESCRIPTION, text("boiler")));
    EXPECT_EQ(read(o, P::DESCRIPTION), Result<PropertyValue>(text("boiler")));
    ASSERT_TRUE(write(o, P::OBJECT_NAME, text("renamed")));
    EXPECT_EQ(o.object_name(), "renamed");
    // Priorities 1 and 16 are the ends of the accepted range, next to the refused 0 and 17.
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.b, 1));
    ASSERT_TRUE(write(o, P::PRESENT_VALUE, c.b, 16));
    EXPECT_EQ(read(o, P::PRIORITY_ARRAY, 1), Result<PropertyValue>(in_slot(c.b)));
}

TEST_P(ValueTypes, ConstructionRefusesInstancesAboveTheMaximum) {
    const TypeCase& c = GetParam();
    // 4194303 is the largest 22-bit number, so the next one no longer fits in an object
    // identifier.
    EXPECT_TRUE(c.make(4194303, "last"));
    const auto refused = c.make(4194304, "beyond");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::OutOfRange);
}

// The row's name replaces the running number in the test names, so a failure report tells which
// type failed.
INSTANTIATE_TEST_SUITE_P(All, ValueTypes, ::testing::ValuesIn(type_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValueTypeMetadata, OnlyTheTimeValuePublishesRows) {
    // Eleven rows: the ten of property_list() and then Property_List itself. They agree with the
    // other answers: the rows with 0 in third place are the ones required_properties() returns,
    // and those with 1 in last place are the ones the fresh-object test finds writable.
    const std::vector<PropertyMetadata> rows = {
        {P::OBJECT_IDENTIFIER, 255, 0, 0}, {P::OBJECT_NAME, 255, 0, 1},    {P::DESCRIPTION, 255, 2, 1},
        {P::OBJECT_TYPE, 255, 0, 0},       {P::PRESENT_VALUE, 255, 0, 1},  {P::STATUS_FLAGS, 255, 0, 0},
        {P::OUT_OF_SERVICE, 255, 2, 1},    {P::RELIABILITY, 255, 2, 0},    {P::PRIORITY_ARRAY, 0, 2, 1},
        {P::RELINQUISH_DEFAULT, 0, 2, 1},  {P::PROPERTY_LIST, 255, 0, 0},
    };
    auto time_value = TimeValueObject::create(1, "t");
    ASSERT_TRUE(time_value);
    EXPECT_EQ(time_value->property_metadata(), rows);
    EXPECT_EQ(time_value->required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE,
                                               P::STATUS_FLAGS, P::PROPERTY_LIST}));

    // The others require the same of their table, and the numeric ones
    // their Units too.
    const std::vector<PropertyIdentifier> required{P::OBJECT_IDENTIFIER, P::OBJECT_NAME,  P::OBJECT_TYPE,
                                                   P::PRESENT_VALUE,     P::STATUS_FLAGS, P::PROPERTY_LIST};
    for (const TypeCase& c : type_cases()) {
        if (c.type == ObjectType::TIME_VALUE) continue;
        SCOPED_TRACE(c.name);
        auto made = c.make(1, "v");
        ASSERT_TRUE(made);
        // Without rows of its own a type returns an empty list, not an error, so callers must not
        // take that for a type without properties.
        EXPECT_TRUE((*made)->property_metadata().empty());
        auto expected = required;
        if (c.type == ObjectType::INTEGER_VALUE || c.type == ObjectType::POSITIVE_INTEGER_VALUE ||
            c.type == ObjectType::LARGE_ANALOG_VALUE) {
            // Units comes after Property_List, so it is appended to the copy and not inserted in
            // front.
            expected.push_back(P::UNITS);
        }
        EXPECT_EQ((*made)->required_properties(), expected);
    }
}

TEST(LargeAnalogValue, CommandsTakeAnyDoubleTheDefaultOnlyFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto object = LargeAnalogValueObject::create(1, "lav");
    ASSERT_TRUE(object);
    ASSERT_TRUE(write(*object, P::PRESENT_VALUE, V::Double{nan}, 4));
    // NaN does not compare equal to itself, so an equality check would fail even with the right
    // value stored.
    EXPECT_TRUE(std::isnan(object->commandable().present_value()));
    // Slot 2 outranks the NaN in slot 4, so the present value becomes negative infinity while the
    // other command stays in place.
    ASSERT_TRUE(write(*object, P::PRIORITY_ARRAY, V::Double{-inf}, {}, 2));
    EXPECT_EQ(object->commandable().present_value(), -inf);
    // The default is stricter than a command: a non-finite number has the right kind but is out of
    // range. A Real, below, fails earlier, on its kind.
    for (double refused : {nan, inf, -inf}) {
        EXPECT_TRUE(fails_with(write(*object, P::RELINQUISH_DEFAULT, V::Double{refused}),
                               property(ErrorCode::VALUE_OUT_OF_RANGE)));
    }
    EXPECT_TRUE(
        fails_with(write(*object, P::RELINQUISH_DEFAULT, V::Real{1.0F}), property(ErrorCode::INVALID_DATA_TYPE)));
    // Still the initial value, so none of the four refused writes got through.
    EXPECT_EQ(object->commandable().relinquish_default(), 0.0);
    // Large, but finite, which is enough for the default.
    ASSERT_TRUE(write(*object, P::RELINQUISH_DEFAULT, V::Double{-1e308}));
    EXPECT_EQ(object->commandable().relinquish_default(), -1e308);
}

TEST(DateTimeConversion, TakesExactlyADateAndATime) {
    const Date date{124, 1, 2, 2};
    const Time time{3, 4, 5, 6};
    // The two conversions are inverses on a well-formed pair, so both directions are checked with
    // the same values.
    EXPECT_EQ(pv_to_datetime(date_time(date, time)), Result<DateTime>(DateTime{date, time}));
    EXPECT_EQ(datetime_copy_to_pv(DateTime{date, time}), date_time(date, time));
    // The values depart from the pair in different ways: no list, too few or too many elements,
    // the wrong order, a wrong kind in second place, and a date hidden in a nested list. A third
    // element is refused, not ignored.
    const PropertyValue refused[] = {
        date,
        V::List{},
        V::List{{date}},
        V::List{{time, date}},
        V::List{{date, time, time}},
        V::List{{date, date}},
        V::List{{date, null}},
        V::List{{V::List{{date}}, time}},
    };
    for (const auto& value : refused) {
        EXPECT_TRUE(fails_with(pv_to_datetime(value), property(ErrorCode::INVALID_DATA_TYPE))) << to_debug(value);
    }
}

}  // namespace
}  // namespace bacnet::value_types_test
