/*
 * Checks what AccumulatorObject and PulseConverterObject return on reads and how they take or
 * refuse writes, through the BACnetObject interface. The make functions build an object, and the
 * tests hand it with a table of rows to expect_reads, expect_refusals or expect_accepted, which go
 * through the small read and write helpers. Refusal tables compare the listed properties before
 * and after, so a refused write that still changes one of them is caught. Rows run in order on one
 * object, so what an accepted write stores is still there for the steps that follow.
 */
#include "bacnet/objects/accumulator.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bacnet::accumulator_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

// Written to Input_Reference to clear it; the variable gives the write a ready PropertyValue.
const PropertyValue null = V::Null{};
// An infinite Real has the right kind but no usable value, so rows with it tell VALUE_OUT_OF_RANGE
// apart from INVALID_DATA_TYPE.
constexpr float inf = std::numeric_limits<float>::infinity();
// The object part of encoded_reference in its decoded form. It lets a test write the same
// reference as a list of values and compare the read with the octets.
const ObjectIdentifier analog_input_3{ObjectType::ANALOG_INPUT, 3};

// [0] (ANALOG_INPUT, 3), [1] PRESENT_VALUE.
const V::ApplicationData encoded_reference{{0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55}};
// The same with [2] array index 2.
const V::ApplicationData encoded_reference_index_2{{0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x29, 0x02}};
// [0] (PULSE_CONVERTER, 4194303), [1] PRESENT_VALUE: no reference.
const V::ApplicationData unconfigured_reference{{0x0C, 0x06, 0x3F, 0xFF, 0xFF, 0x19, 0x55}};
// BACnetScale [0] REAL 1.0.
const V::ApplicationData float_scale_one{{0x0C, 0x3F, 0x80, 0x00, 0x00}};
// Both parts are default constructed. A fresh converter reads this pair for Update_Time and for
// Count_Change_Time, and it must be a list of two values to compare equal.
const PropertyValue unspecified_date_time = V::List{{Date{}, Time{}}};

// Without an argument the object gets the library's default units, which the tests expect to read
// as 62. Passing another number, such as 95, shows that the argument reaches Units.
AccumulatorObject make_accumulator(std::uint32_t units = default_engineering_units) {
    auto object = AccumulatorObject::create(7, "ACC7", units);
    // EXPECT and not ASSERT: an ASSERT macro leaves the function with a plain return, which does
    // not compile in a function that returns a value.
    EXPECT_TRUE(object);
    return std::move(*object);
}

// Units are 95 here, unlike the accumulator's default of 62, so the Units row in the read test
// shows that the value given to create is the one kept.
PulseConverterObject make_pulse_converter() {
    auto object = PulseConverterObject::create(8, "PC8", 95);
    EXPECT_TRUE(object);
    return std::move(*object);
}

// An empty index asks for the whole property. The result is returned unopened, so callers can
// compare a value or check an error with the same helper.
Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) {
    return object.read_property(id, index);
}

// The index is fixed to nullopt, so this helper writes whole properties only. An empty priority
// means that the writer named none, which differs from the explicit 0 and 17 that some tests pass.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}) {
    return object.write_property(id, std::nullopt, std::move(value), priority);
}

/// Every listed property as read, in Property_List order.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    std::vector<Result<PropertyValue>> values;
    // A read that fails is stored as its error and not dropped, so two snapshots also differ when
    // a property stops being readable.
    for (auto id : object.property_list()) values.push_back(read(object, id));
    return values;
}

// One expected read: the property, taken without an index, and the exact value it must return.
struct Read {
    PropertyIdentifier property;
    PropertyValue value;
};

// Holds the error code alone, because expect_refusals adds the PROPERTY class to each row.
struct Refusal {
    PropertyIdentifier property;
    PropertyValue value;
    ErrorCode code;
};

// The value serves both as what is written and as what must be read back. A value that the object
// returns in another form, such as an Input_Reference given as a list, therefore cannot go in this
// table.
struct Accepted {
    PropertyIdentifier property;
    PropertyValue value;
};

// The expected value is wrapped in a Result, so a failed read shows up as a mismatch and is never
// opened. The property name is added to the message because the rows share one source line.
void expect_reads(const BACnetObject& object, const std::vector<Read>& reads) {
    for (const auto& r : reads) {
        EXPECT_EQ(read(object, r.property), Result<PropertyValue>(r.value)) << to_debug(r.property);
    }
}

/// Each refusal fails with (PROPERTY, code) and leaves every property as it was.
void expect_refusals(BACnetObject& object, const std::vector<Refusal>& refusals) {
    // Taken once before the first row, not per row. A change made by a refused write would be
    // reported at the end of the table without naming the row, so split the table to find it.
    const auto before = snapshot(object);
    for (const auto& r : refusals) {
        SCOPED_TRACE(to_debug(r.property) + " " + to_debug(r.value));
        EXPECT_TRUE(fails_with(write(object, r.property, r.value), property(r.code)));
    }
    EXPECT_EQ(snapshot(object), before);
}

void expect_accepted(BACnetObject& object, const std::vector<Accepted>& writes) {
    for (const auto& w : writes) {
        SCOPED_TRACE(to_debug(w.property) + " " + to_debug(w.value));
        // ASSERT stops this helper at the first refused write, because reading back would then say
        // nothing. It returns from the helper only; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(write(object, w.property, w.value));
        // Read back at once, before the next row, because a later row may write the same property
        // again, as the two Max_Pres_Value rows do.
        EXPECT_EQ(read(object, w.property), Result<PropertyValue>(w.value));
    }
}

TEST(AccumulatorObject, FreshObjectReads) {
    // The object is const, so this test can only use the reading side of the interface.
    const auto object = make_accumulator();
    EXPECT_EQ(object.object_identifier(), (ObjectIdentifier{ObjectType::ACCUMULATOR, 7}));
    // Max_Pres_Value starts at 18446744073709551615, which is 2^64 - 1, so counts need a 64-bit
    // type. The Status_Flags value has 4 unused bits, which leaves 4 flags, here all clear.
    expect_reads(object, {
                             {P::OBJECT_IDENTIFIER, ObjectIdentifier{ObjectType::ACCUMULATOR, 7}},
                             {P::OBJECT_NAME, text("ACC7")},
                             {P::DESCRIPTION, text("")},
                             {P::OBJECT_TYPE, V::Enumerated{23}},
                             {P::PRESENT_VALUE, unsigned_value(0)},
                             {P::MAX_PRES_VALUE, unsigned_value(18446744073709551615u)},
                             {P::SCALE, float_scale_one},
                             {P::PULSE_RATE, unsigned_value(0)},
                             {P::UNITS, V::Enumerated{62}},
                             {P::LIMIT_MONITORING_INTERVAL, unsigned_value(0)},
                             {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
                             {P::EVENT_STATE, V::Enumerated{0}},
                             {P::OUT_OF_SERVICE, V::Boolean{false}},
                             {P::RELIABILITY, V::Enumerated{0}},
                             {P::VALUE_BEFORE_CHANGE, unsigned_value(0)},
                             {P::VALUE_SET, unsigned_value(0)},
                         });
    // An index with a property that is no array is ignored.
    EXPECT_EQ(read(object, P::SCALE, 1), Result<PropertyValue>(float_scale_one));
    // No prescale: the optional property is absent.
    for (auto absent : {P::PRESCALE, P::COV_INCREMENT, P::SCALE_FACTOR, P::PRIORITY_ARRAY, P::MINIMUM_VALUE}) {
        // An absent property answers UNKNOWN_PROPERTY on read. Writing Prescale or COV_Increment
        // in the write test gives WRITE_ACCESS_DENIED instead, so the two paths must not be merged
        // into one lookup error.
        EXPECT_TRUE(fails_with(read(object, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << to_debug(absent);
    }
    // Reads from a temporary object, which lives until the end of the statement; the value 95
    // shows that the argument replaces the default.
    EXPECT_EQ(read(make_accumulator(95), P::UNITS), Result<PropertyValue>(V::Enumerated{95}));

    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::DESCRIPTION, P::OBJECT_TYPE,
        P::PRESENT_VALUE,     P::MAX_PRES_VALUE, P::SCALE,
        P::PULSE_RATE,        P::UNITS,          P::LIMIT_MONITORING_INTERVAL,
        P::STATUS_FLAGS,      P::EVENT_STATE,    P::OUT_OF_SERVICE,
        P::RELIABILITY,       P::VALUE_BEFORE_CHANGE, P::VALUE_SET};
    // Vector equality checks the order as well as the members, so moving a property within the
    // object's list fails here.
    EXPECT_EQ(object.property_list(), listed);
    // property_list() has 16 entries, but the Property_List property leaves out Object_Identifier,
    // Object_Name and Object_Type, so index 0, the array size, reads 16 - 3 = 13.
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(13)));
    // Index 1 is Description because the two entries before it in the full list are left out.
    // Object_Type is skipped in the same way further on.
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 1), Result<PropertyValue>(V::Enumerated{P::DESCRIPTION.value}));
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 13), Result<PropertyValue>(V::Enumerated{P::VALUE_SET.value}));
    // The last valid index is the size itself, 13, since elements count from 1; 14 is the first
    // one past the end.
    EXPECT_TRUE(fails_with(read(object, P::PROPERTY_LIST, 14), property(ErrorCode::INVALID_ARRAY_INDEX)));

    EXPECT_NE(object.as<CovReporter>(), nullptr);
    // The object reports changes of value but has no increment, so the optional is empty. The
    // pulse converter below differs: it has an increment of 0.0, which is a value and not an
    // absence.
    EXPECT_FALSE(object.cov_increment());
    // The interface default: Present_Value and Object_Name count as writable
    // even though the write rules refuse them.
    EXPECT_TRUE(object.is_writable_property(P::PRESENT_VALUE));
    EXPECT_FALSE(object.is_writable_property(P::UNITS));
}

TEST(AccumulatorObject, WriteRules) {
    auto object = make_accumulator();
    // Rows cover three kinds of refusal: properties that cannot be written, values of the wrong
    // kind, and an Unsigned too large for its field. Limit_Monitoring_Interval refuses 4294967296,
    // which is 2^32, while Max_Pres_Value takes the full 64-bit range below.
    expect_refusals(object, {
                                {P::PRESENT_VALUE, unsigned_value(5), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::PRESENT_VALUE, V::Real{1.0F}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::OBJECT_NAME, text("other"), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::SCALE, float_scale_one, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::PRESCALE, V::ApplicationData{{0x09, 0x01, 0x19, 0x01}},
                                 ErrorCode::WRITE_ACCESS_DENIED},
                                {P::UNITS, V::Enumerated{95}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::RELIABILITY, V::Enumerated{7}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::EVENT_STATE, V::Enumerated{1}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::VALUE_SET, unsigned_value(3), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::COV_INCREMENT, V::Real{1.0F}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::MAX_PRES_VALUE, V::Signed{5}, ErrorCode::INVALID_DATA_TYPE},
                                {P::LIMIT_MONITORING_INTERVAL, V::Real{1.0F}, ErrorCode::INVALID_DATA_TYPE},
                                {P::LIMIT_MONITORING_INTERVAL, unsigned_value(4294967296u),
                                 ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::PULSE_RATE, V::Real{1.0F}, ErrorCode::INVALID_DATA_TYPE},
                                {P::DESCRIPTION, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE},
                                {P::OUT_OF_SERVICE, V::Enumerated{1}, ErrorCode::INVALID_DATA_TYPE},
                            });
    // Both ends of each range are tried: 0 and 2^64 - 1 for Max_Pres_Value, and 4294967295, the
    // largest 32-bit number, for the interval. An empty Description is a valid text.
    expect_accepted(object, {
                                {P::MAX_PRES_VALUE, unsigned_value(0)},
                                {P::MAX_PRES_VALUE, unsigned_value(18446744073709551615u)},
                                {P::LIMIT_MONITORING_INTERVAL, unsigned_value(4294967295u)},
                                {P::PULSE_RATE, unsigned_value(12)},
                                {P::DESCRIPTION, text("")},
                                {P::DESCRIPTION, text("meter")},
                            });
    // The priority is not used, not even checked.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}, 0));
    // 0x10 is the last of the four flags, out-of-service, and the other three stay clear. The
    // flags follow the write without a separate update call.
    EXPECT_EQ(read(object, P::STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x10}}));
    // 17 lies just above the command priorities 1 to 16, as 0 lies just below them. Both pass
    // here, whereas the analog objects refuse such a priority.
    ASSERT_TRUE(write(object, P::PULSE_RATE, unsigned_value(3), 17));
    // Out of service changes nothing about Present_Value.
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, unsigned_value(5)),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
}

TEST(PulseConverterObject, FreshObjectReads) {
    const auto object = make_pulse_converter();
    // Present_Value is a Real here, not an Unsigned as in the accumulator, while Count stays
    // Unsigned. Input_Reference is never absent: with nothing configured it reads as the encoded
    // unconfigured reference.
    expect_reads(object, {
                             {P::OBJECT_IDENTIFIER, ObjectIdentifier{ObjectType::PULSE_CONVERTER, 8}},
                             {P::OBJECT_NAME, text("PC8")},
                             {P::DESCRIPTION, text("")},
                             {P::OBJECT_TYPE, V::Enumerated{24}},
                             {P::PRESENT_VALUE, V::Real{0.0F}},
                             {P::UNITS, V::Enumerated{95}},
                             {P::SCALE_FACTOR, V::Real{1.0F}},
                             {P::ADJUST_VALUE, V::Real{0.0F}},
                             {P::COUNT, unsigned_value(0)},
                             {P::UPDATE_TIME, unspecified_date_time},
                             {P::COUNT_CHANGE_TIME, unspecified_date_time},
                             {P::COUNT_BEFORE_CHANGE, unsigned_value(0)},
                             {P::COV_INCREMENT, V::Real{0.0F}},
                             {P::INPUT_REFERENCE, unconfigured_reference},
                             {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
                             {P::EVENT_STATE, V::Enumerated{0}},
                             {P::OUT_OF_SERVICE, V::Boolean{false}},
                             {P::RELIABILITY, V::Enumerated{0}},
                         });
    EXPECT_TRUE(fails_with(read(object, P::MAX_PRES_VALUE), property(ErrorCode::UNKNOWN_PROPERTY)));
    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,   P::DESCRIPTION,  P::OBJECT_TYPE,     P::PRESENT_VALUE,
        P::UNITS,             P::SCALE_FACTOR,  P::ADJUST_VALUE, P::COUNT,           P::UPDATE_TIME,
        P::COUNT_CHANGE_TIME, P::COUNT_BEFORE_CHANGE, P::COV_INCREMENT, P::INPUT_REFERENCE,
        P::STATUS_FLAGS,      P::EVENT_STATE,   P::OUT_OF_SERVICE, P::RELIABILITY};
    EXPECT_EQ(object.property_list(), listed);
    // 18 listed properties less the three that the Property_List property leaves out gives 15.
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(15)));

    EXPECT_NE(object.as<CovReporter>(), nullptr);
    // The same number that COV_Increment reads, handed out through the reporting interface as a
    // filled optional.
    EXPECT_EQ(object.cov_increment(), std::optional<float>(0.0F));
    for (auto id : {P::COV_INCREMENT, P::DESCRIPTION, P::OUT_OF_SERVICE, P::PRESENT_VALUE, P::ADJUST_VALUE,
                    P::INPUT_REFERENCE, P::SCALE_FACTOR}) {
        // Present_Value counts as writable although a write in service is refused: this query
        // describes the property and does not look at Out_Of_Service.
        EXPECT_TRUE(object.is_writable_property(id)) << to_debug(id);
    }
    for (auto id : {P::OBJECT_NAME, P::UNITS, P::RELIABILITY}) EXPECT_FALSE(object.is_writable_property(id));
}

TEST(PulseConverterObject, PresentValueOnlyOutOfService) {
    auto object = make_pulse_converter();
    // 12.5 is a finite Real, so the value is acceptable and the refusal comes from the object
    // being in service.
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, V::Real{12.5F}), property(ErrorCode::WRITE_ACCESS_DENIED)));
    // Access is checked before the kind.
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, text("x")), property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), Result<PropertyValue>(V::Real{0.0F}));

    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    // The same property now gets as far as the value checks. A Double is refused even though 12.5
    // fits a Real exactly, as the kind is not converted; infinity and NaN are of the right kind
    // and fail on range.
    expect_refusals(object, {
                                {P::PRESENT_VALUE, V::Double{12.5}, ErrorCode::INVALID_DATA_TYPE},
                                {P::PRESENT_VALUE, V::Real{inf}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::PRESENT_VALUE, V::Real{std::nanf("")}, ErrorCode::VALUE_OUT_OF_RANGE},
                            });
    // The priority is not used.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, V::Real{12.5F}, 0));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), Result<PropertyValue>(V::Real{12.5F}));
    EXPECT_EQ(read(object, P::STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x10}}));

    // Going back in service closes Present_Value to writes again but does not reset it: the 12.5
    // written before stays until something replaces it.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{false}));
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, V::Real{1.0F}), property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_EQ(read(object, P::PRESENT_VALUE), Result<PropertyValue>(V::Real{12.5F}));
}

TEST(PulseConverterObject, WriteRules) {
    auto object = make_pulse_converter();
    // Input_Reference rows differ by where they fail. A property number of 2^32 in a decoded list
    // is an INVALID_DATA_TYPE, not a range error. Octets that end too early, or an encoded
    // reference with another value after it, are an INVALID_DATA_ENCODING.
    expect_refusals(object, {
                                {P::COV_INCREMENT, V::Real{-1.0F}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::COV_INCREMENT, V::Real{inf}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::COV_INCREMENT, V::Real{std::nanf("")}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::COV_INCREMENT, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE},
                                {P::SCALE_FACTOR, V::Real{inf}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::SCALE_FACTOR, V::Double{2.0}, ErrorCode::INVALID_DATA_TYPE},
                                {P::ADJUST_VALUE, V::Real{-inf}, ErrorCode::VALUE_OUT_OF_RANGE},
                                {P::UNITS, V::Enumerated{62}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::OBJECT_NAME, text("other"), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::RELIABILITY, V::Enumerated{0}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::EVENT_STATE, V::Enumerated{0}, ErrorCode::WRITE_ACCESS_DENIED},
                                {P::MAX_PRES_VALUE, unsigned_value(1), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::COUNT, unsigned_value(1), ErrorCode::WRITE_ACCESS_DENIED},
                                {P::COUNT_BEFORE_CHANGE, unsigned_value(1), ErrorCode::WRITE_ACCESS_DENIED},
                                // The common reference writer's refusals pass through.
                                {P::INPUT_REFERENCE, unsigned_value(3), ErrorCode::INVALID_DATA_TYPE},
                                {P::INPUT_REFERENCE, V::List{}, ErrorCode::INVALID_DATA_TYPE},
                                {P::INPUT_REFERENCE, V::List{{analog_input_3, unsigned_value(4294967296u)}},
                                 ErrorCode::INVALID_DATA_TYPE},
                                {P::INPUT_REFERENCE, V::ApplicationData{{0x0C, 0x00}},
                                 ErrorCode::INVALID_DATA_ENCODING},
                                {P::INPUT_REFERENCE, V::List{{encoded_reference, unsigned_value(1)}},
                                 ErrorCode::INVALID_DATA_ENCODING},
                            });
    // Minus zero passes the check that refuses -1.0, since it is not less than zero. Scale_Factor
    // has no sign rule and takes -3.0.
    expect_accepted(object, {
                                {P::COV_INCREMENT, V::Real{0.0F}},
                                {P::COV_INCREMENT, V::Real{-0.0F}},
                                {P::COV_INCREMENT, V::Real{2.5F}},
                                {P::SCALE_FACTOR, V::Real{-3.0F}},
                                {P::ADJUST_VALUE, V::Real{4.0F}},
                                {P::DESCRIPTION, text("pulses")},
                            });
    // The last COV_Increment row wrote 2.5, so the reporting interface must return the written
    // value and not the initial 0.0.
    EXPECT_EQ(object.cov_increment(), std::optional<float>(2.5F));
    // Stored only: Present_Value is not adjusted or scaled.
    EXPECT_EQ(read(object, P::PRESENT_VALUE), Result<PropertyValue>(V::Real{0.0F}));

    // Input_Reference reads as its encoding whatever form wrote it; the
    // unconfigured reference, like Null, clears it.
    ASSERT_TRUE(write(object, P::INPUT_REFERENCE, encoded_reference));
    EXPECT_EQ(read(object, P::INPUT_REFERENCE), Result<PropertyValue>(encoded_reference));
    // The list holds the object, property number 85, which is 0x55 in the octets, and array index
    // 2. It reads back as octets, so a client that writes a list must expect the other form.
    ASSERT_TRUE(write(object, P::INPUT_REFERENCE, V::List{{analog_input_3, unsigned_value(85), unsigned_value(2)}}));
    EXPECT_EQ(read(object, P::INPUT_REFERENCE), Result<PropertyValue>(encoded_reference_index_2));
    ASSERT_TRUE(write(object, P::INPUT_REFERENCE, null));
    EXPECT_EQ(read(object, P::INPUT_REFERENCE), Result<PropertyValue>(unconfigured_reference));
    // The read returns an encoded reference even when nothing is configured, so code must ask
    // input_reference() to learn whether one is set.
    EXPECT_FALSE(object.input_reference());
    // A real reference is stored first; otherwise the object would already be empty and the next
    // write would prove nothing.
    ASSERT_TRUE(write(object, P::INPUT_REFERENCE, encoded_reference));
    ASSERT_TRUE(write(object, P::INPUT_REFERENCE, unconfigured_reference));
    EXPECT_FALSE(object.input_reference());
}

TEST(AccumulatorObject, InstanceAboveTheLimitIsRefused) {
    // An instance number has 22 bits, so 4194303, which is 2^22 - 1, is the largest that fits and
    // 4194304 is the first that create refuses.
    EXPECT_FALSE(AccumulatorObject::create(4194304, "x"));
    EXPECT_FALSE(PulseConverterObject::create(4194304, "x"));
    EXPECT_TRUE(AccumulatorObject::create(4194303, "x"));
}

}  // namespace
}  // namespace bacnet::accumulator_test
