/*
 * Checks the Averaging object through its property interface: what a fresh object reads, which
 * writes it refuses, and how its property reference is stored and read back. Each test builds its
 * own object with make_averaging and goes through the read and write wrappers, so most
 * expectations compare complete Results, value or error. The refusal test takes a snapshot before
 * its writes and compares it afterwards. No sample is fed in, so the statistics are checked in
 * their empty state.
 */
#include "bacnet/objects/averaging.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::averaging_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

const PropertyValue null = V::Null{};
// The object that the configured references below point to. As four octets it is 00 80 00 02: type
// 2 in the top ten bits, instance 2 in the low 22.
const ObjectIdentifier analog_value_2{ObjectType::ANALOG_VALUE, 2};
// [0] (AVERAGING, 4194303), [1] PRESENT_VALUE: no reference.
const V::ApplicationData unconfigured_reference{{0x0C, 0x04, 0xBF, 0xFF, 0xFF, 0x19, 0x55}};

// Hands each test an object of its own, moved out of the Result that create returns. EXPECT is
// used because a gtest ASSERT needs a function that returns void.
AveragingObject make_averaging() {
    auto object = AveragingObject::create(5, "AVG5");
    EXPECT_TRUE(object);
    return std::move(*object);
}

Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) {
    return object.read_property(id, index);
}

// Passes no array index, so each write in these tests addresses the whole property.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}) {
    return object.write_property(id, std::nullopt, std::move(value), priority);
}

// Failed reads are kept as Results too, so a property that begins or stops failing also makes two
// snapshots differ.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    std::vector<Result<PropertyValue>> values;
    for (auto id : object.property_list()) values.push_back(read(object, id));
    return values;
}

TEST(AveragingObject, FreshObjectReads) {
    const auto object = make_averaging();
    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
    };
    const std::vector<Case> reads = {
        {P::OBJECT_IDENTIFIER, ObjectIdentifier{ObjectType::AVERAGING, 5}},
        {P::OBJECT_NAME, text("AVG5")},
        {P::DESCRIPTION, text("")},
        {P::OBJECT_TYPE, V::Enumerated{18}},
        // The stored extremes are the largest and lowest REAL, but with no
        // valid samples both read 0.0.
        {P::MINIMUM_VALUE, V::Real{0.0F}},
        {P::MAXIMUM_VALUE, V::Real{0.0F}},
        {P::AVERAGE_VALUE, V::Real{0.0F}},
        {P::ATTEMPTED_SAMPLES, unsigned_value(0)},
        {P::VALID_SAMPLES, unsigned_value(0)},
        {P::OBJECT_PROPERTY_REFERENCE, unconfigured_reference},
        {P::WINDOW_INTERVAL, unsigned_value(0)},
        {P::WINDOW_SAMPLES, unsigned_value(0)},
    };
    for (const auto& c : reads) {
        EXPECT_EQ(read(object, c.property), Result<PropertyValue>(c.value)) << to_debug(c.property);
    }
    // The standard's Averaging has none of these.
    for (auto absent : {P::UNITS, P::COV_INCREMENT, P::PRESENT_VALUE, P::STATUS_FLAGS, P::OUT_OF_SERVICE,
                        P::RELIABILITY, P::EVENT_STATE}) {
        EXPECT_TRUE(fails_with(read(object, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << to_debug(absent);
    }

    // The comparison is ordered, so a new property must be added here at the position where the
    // object lists it.
    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,   P::DESCRIPTION,    P::OBJECT_TYPE,
        P::MINIMUM_VALUE,     P::MAXIMUM_VALUE, P::AVERAGE_VALUE,  P::ATTEMPTED_SAMPLES,
        P::VALID_SAMPLES,     P::OBJECT_PROPERTY_REFERENCE, P::WINDOW_INTERVAL, P::WINDOW_SAMPLES};
    EXPECT_EQ(object.property_list(), listed);
    // Index 0 gives the element count: 12 listed properties less identifier, name and type make 9.
    // Index 9 is therefore the last element, Window_Samples.
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(9)));
    EXPECT_EQ(read(object, P::PROPERTY_LIST, 9), Result<PropertyValue>(V::Enumerated{P::WINDOW_SAMPLES.value}));
    // All but Description required.
    auto required = listed;
    // Removing Description keeps the order of the rest, and Property_List, which is not in its own
    // listing, comes last.
    std::erase(required, P::DESCRIPTION);
    required.push_back(P::PROPERTY_LIST);
    EXPECT_EQ(object.required_properties(), required);

    EXPECT_EQ(object.as<CovReporter>(), nullptr);
    for (auto id : {P::DESCRIPTION, P::OBJECT_PROPERTY_REFERENCE, P::WINDOW_INTERVAL, P::WINDOW_SAMPLES}) {
        EXPECT_TRUE(object.is_writable_property(id)) << to_debug(id);
    }
    for (auto id : {P::OBJECT_NAME, P::PRESENT_VALUE}) EXPECT_FALSE(object.is_writable_property(id));
}

TEST(AveragingObject, WriteRules) {
    auto object = make_averaging();
    struct Refusal {
        PropertyIdentifier property;
        PropertyValue value;
        ErrorCode code;
    };
    // Read-only and absent properties both answer WRITE_ACCESS_DENIED, although reading an absent
    // one gives UNKNOWN_PROPERTY. The writable ones get as far as a check of the value. A List
    // with an identifier alone lacks the property, a type error; three octets that announce a
    // four-octet identifier and then stop are an encoding error.
    const std::vector<Refusal> refusals = {
        {P::PRESENT_VALUE, V::Real{1.0F}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::OBJECT_NAME, text("other"), ErrorCode::WRITE_ACCESS_DENIED},
        {P::MINIMUM_VALUE, V::Real{1.0F}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::AVERAGE_VALUE, V::Real{1.0F}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::VALID_SAMPLES, unsigned_value(3), ErrorCode::WRITE_ACCESS_DENIED},
        {P::EVENT_STATE, V::Enumerated{0}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::RELIABILITY, V::Enumerated{0}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::UNITS, V::Enumerated{62}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::DESCRIPTION, V::Boolean{true}, ErrorCode::INVALID_DATA_TYPE},
        {P::OUT_OF_SERVICE, V::Boolean{true}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::OBJECT_PROPERTY_REFERENCE, V::List{{analog_value_2}}, ErrorCode::INVALID_DATA_TYPE},
        {P::OBJECT_PROPERTY_REFERENCE, V::Real{1.0F}, ErrorCode::INVALID_DATA_TYPE},
        {P::OBJECT_PROPERTY_REFERENCE, V::ApplicationData{{0x0C, 0x00, 0x80}}, ErrorCode::INVALID_DATA_ENCODING},
        {P::WINDOW_INTERVAL, V::Real{60.0F}, ErrorCode::INVALID_DATA_TYPE},
    };
    // Taken once for the whole table, so a difference at the end tells that some refused write had
    // an effect, but not which one.
    const auto before = snapshot(object);
    for (const auto& r : refusals) {
        SCOPED_TRACE(to_debug(r.property) + " " + to_debug(r.value));
        EXPECT_TRUE(fails_with(write(object, r.property, r.value), property(r.code)));
    }
    EXPECT_EQ(snapshot(object), before);

    // The priority is not used.
    ASSERT_TRUE(write(object, P::DESCRIPTION, text("mean"), 17));
    // BACnet priorities run from 1 to 16, so a write that looked at the 17 would have been
    // refused.
    EXPECT_EQ(read(object, P::DESCRIPTION), Result<PropertyValue>(text("mean")));
    // The window is stored; nothing is sampled.
    ASSERT_TRUE(write(object, P::WINDOW_INTERVAL, unsigned_value(900)));
    ASSERT_TRUE(write(object, P::WINDOW_SAMPLES, unsigned_value(15)));
    EXPECT_EQ(read(object, P::WINDOW_INTERVAL), Result<PropertyValue>(unsigned_value(900)));
    EXPECT_EQ(read(object, P::WINDOW_SAMPLES), Result<PropertyValue>(unsigned_value(15)));
    EXPECT_EQ(read(object, P::ATTEMPTED_SAMPLES), Result<PropertyValue>(unsigned_value(0)));
    // Out of service does not open Present_Value.
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, V::Real{1.0F}), property(ErrorCode::WRITE_ACCESS_DENIED)));
}

TEST(AveragingObject, ObjectPropertyReferenceReadsAsADeviceObjectPropertyReference) {
    auto object = make_averaging();
    // [0] (ANALOG_VALUE, 2), [1] PRESENT_VALUE, [2] 4.
    const V::ApplicationData with_index{{0x0C, 0x00, 0x80, 0x00, 0x02, 0x19, 0x55, 0x29, 0x04}};
    // The same without the index, with [3] (DEVICE, 9).
    const V::ApplicationData in_device{{0x0C, 0x00, 0x80, 0x00, 0x02, 0x19, 0x55, 0x3C, 0x02, 0x00, 0x00, 0x09}};
    struct Case {
        const char* name;
        PropertyValue written;
        PropertyValue read;
    };
    // The read form is always the encoded one: the List with 85 and 4 comes back as octets 0x55
    // and 0x04 in with_index. Null and the wildcard instance 4194303 both clear the reference.
    const std::vector<Case> cases = {
        {"encoded with an index", with_index, with_index},
        {"encoded with a device", in_device, in_device},
        {"as a List", V::List{{analog_value_2, unsigned_value(85), unsigned_value(4)}}, with_index},
        {"Null", null, unconfigured_reference},
        {"the unconfigured reference", unconfigured_reference, unconfigured_reference},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this write the Null case would pass on a fresh object, which already reads as
        // unconfigured. It also shows that the device part does not linger when with_index
        // replaces it.
        ASSERT_TRUE(write(object, P::OBJECT_PROPERTY_REFERENCE, in_device));
        ASSERT_TRUE(write(object, P::OBJECT_PROPERTY_REFERENCE, c.written));
        EXPECT_EQ(read(object, P::OBJECT_PROPERTY_REFERENCE), Result<PropertyValue>(c.read));
    }
    // The last case above cleared the reference, and the typed accessor then returns an empty
    // optional.
    EXPECT_FALSE(object.object_property_reference());
    ASSERT_TRUE(write(object, P::OBJECT_PROPERTY_REFERENCE, in_device));
    EXPECT_EQ(object.object_property_reference(),
              (BACnetDeviceObjectPropertyReference{analog_value_2, P::PRESENT_VALUE, {}, ObjectIdentifier{ObjectType::DEVICE, 9}}));
}

}  // namespace
}  // namespace bacnet::averaging_test
