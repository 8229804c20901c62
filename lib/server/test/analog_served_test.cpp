// The analog object types served over the loopback datalink.
#include "bacnet/objects/analog.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/services/write_property_multiple.hpp"

#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::analog_served_test {
namespace {

using namespace server_test;
using P = PropertyIdentifier;

const ObjectIdentifier ai{ObjectType::ANALOG_INPUT, 1};
const ObjectIdentifier ao{ObjectType::ANALOG_OUTPUT, 1};
const ObjectIdentifier av{ObjectType::ANALOG_VALUE, 1};

// Creates instance 1 of T, matching the identifiers above, and moves it out of the result into an
// owning pointer. The check is an EXPECT because the ASSERT macros cannot be used in a function
// that returns a value.
template <class T>
ObjectPtr make(std::string name) {
    auto object = T::create(1, std::move(name));
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

// Application-tagged Reals as they stand in the served octets: 0x44 is tag 4 with a length of 4,
// then the IEEE 754 single, highest octet first. 0x42480000 has exponent 132 - 127 = 5 and
// significand 1.5625, and 1.5625 * 32 = 50.
const Octets real_zero{0x44, 0x00, 0x00, 0x00, 0x00};
const Octets real_50{0x44, 0x42, 0x48, 0x00, 0x00};
const Octets real_100{0x44, 0x42, 0xC8, 0x00, 0x00};
const Octets real_one{0x44, 0x3F, 0x80, 0x00, 0x00};

class AnalogServed : public ServedTest {
protected:
    AnalogServed() : ServedTest(database_with_objects()) {}

    // Static, since it runs to make the base constructor's argument, before any part of the
    // fixture exists.
    static ObjectDatabase database_with_objects() {
        ObjectDatabase database = device_database();
        EXPECT_TRUE(database.add(make<AnalogInputObject>("AI-1")));
        EXPECT_TRUE(database.add(make<AnalogOutputObject>("AO-1")));
        EXPECT_TRUE(database.add(make<AnalogValueObject>("AV-1")));
        return database;
    }
};

TEST_F(AnalogServed, ReadPropertyMultipleAllOfEachType) {
    struct Case {
        ObjectIdentifier id;
        std::string name;
        // How many entries the type's property_list() must return. It is a fixed number, so a
        // property added to or dropped from the type fails here even though the order check below
        // follows the type.
        std::size_t listed;
        std::map<std::uint32_t, Octets> values;  // by property number
    };
    // Only what differs by type; the values common to all three are checked in the loop. 0x91 tags
    // a one-octet Enumerated and 0x00 is Null, so an output nobody has commanded shows sixteen
    // Nulls in its priority array and Null as its current priority.
    const std::vector<Case> cases = {
        {ai, "AI-1", 25, {{P::OBJECT_TYPE.value, {0x91, 0x00}}}},
        {ao, "AO-1", 30, {{P::OBJECT_TYPE.value, {0x91, 0x01}}, {P::RELINQUISH_DEFAULT.value, real_zero},
                          {P::CURRENT_COMMAND_PRIORITY.value, {0x00}}, {P::PRIORITY_ARRAY.value, Octets(16, 0x00)}}},
        {av, "AV-1", 30, {{P::OBJECT_TYPE.value, {0x91, 0x02}}, {P::CURRENT_COMMAND_PRIORITY.value, {0x00}}}},
    };
    std::uint8_t invoke_id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer request;
        ASSERT_TRUE(ReadPropertyMultipleRequest::encode({{{c.id, {{P::ALL, {}}}}}}, request));
        const auto ack = complex_ack(invoke_id++, 0x0E, request);
        ASSERT_TRUE(ack);
        const auto decoded = ReadPropertyMultipleACK::decode(*ack);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->read_access_results.size(), 1u);
        const ReadAccessResult& result = decoded->read_access_results[0];
        EXPECT_EQ(result.object_id, c.id);

        std::map<std::uint32_t, Octets> answered;
        std::vector<PropertyIdentifier> order;
        for (const ReadResultElement& element : result.results) {
            EXPECT_FALSE(element.error) << to_debug(element.property_id);
            if (element.value) answered[element.property_id.value] = *element.value;
            order.push_back(element.property_id);
        }
        // The served object belongs to the server, so a second one of the same type supplies the
        // expected property list.
        auto object = c.id == ai ? make<AnalogInputObject>(c.name)
                      : c.id == ao ? make<AnalogOutputObject>(c.name)
                                   : make<AnalogValueObject>(c.name);
        const auto listed = object->property_list();
        ASSERT_EQ(listed.size(), c.listed);
        EXPECT_EQ(order, all_properties(listed));  // exactly the type's properties, in its order
        // operator[] yields empty octets for a property that was not answered, so a missing one
        // shows up as a mismatch. It also inserts the key, which is why presence is tested with
        // contains() below.
        EXPECT_EQ(answered[P::OBJECT_NAME.value], character_string(c.name));
        EXPECT_EQ(answered[P::PRESENT_VALUE.value], real_zero);
        EXPECT_EQ(answered[P::UNITS.value], (Octets{0x91, 62}));
        EXPECT_EQ(answered[P::HIGH_LIMIT.value], real_100);
        EXPECT_EQ(answered[P::DEADBAND.value], real_one);
        // Bit strings: after tag 0x82 comes the count of unused low bits, then the bits from the
        // top. Four flags leave 4 unused, the two limit enables 6, and three transitions 5, where
        // 0xE0 is 1110 0000: all three acknowledged.
        EXPECT_EQ(answered[P::STATUS_FLAGS.value], (Octets{0x82, 0x04, 0x00}));
        EXPECT_EQ(answered[P::LIMIT_ENABLE.value], (Octets{0x82, 0x06, 0x00}));
        EXPECT_EQ(answered[P::ACKED_TRANSITIONS.value], (Octets{0x82, 0x05, 0xE0}));
        EXPECT_EQ(answered[P::EVENT_DETECTION_ENABLE.value], (Octets{0x11}));
        for (const auto& [property, octets] : c.values) {
            ASSERT_TRUE(answered.contains(property)) << property;
            EXPECT_EQ(answered[property], octets) << property;
        }
        EXPECT_FALSE(answered.contains(P::FAULT_HIGH_LIMIT.value));
    }
}

TEST_F(AnalogServed, WritePropertyAtAPriorityReadsBack) {
    std::uint8_t invoke_id = 1;
    for (const ObjectIdentifier& id : {ao, av}) {
        SCOPED_TRACE(to_debug(id));
        // The reply must echo the identifier, so it is kept for the expectation. Each request
        // takes a new one: the loop uses 1 to 7 for the output and 8 to 14 for the value, and the
        // input goes on from 15.
        std::uint8_t invoke = invoke_id++;
        // NaN: (PROPERTY, VALUE_OUT_OF_RANGE).
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x44, 0x7F, 0xC0, 0x00, 0x00}, 7),
                  (Octets{0x50, invoke, 0x0F, 0x91, 0x02, 0x91, 0x25}));
        invoke = invoke_id++;
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, real_50, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), real_50);
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY, 7), real_50);
        EXPECT_EQ(read_value(invoke_id++, id, P::CURRENT_COMMAND_PRIORITY), (Octets{0x21, 0x07}));
        invoke = invoke_id++;
        // Writing Null at priority 7 gives up that command. It was the only one, so Present_Value
        // falls back to the default of zero.
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x00}, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), real_zero);
    }
    // The Input takes Present_Value only while out of service.
    std::uint8_t invoke = invoke_id++;
    // 0x28 is WRITE_ACCESS_DENIED; the same write passes once Out_Of_Service is true.
    EXPECT_EQ(write(invoke, ai, P::PRESENT_VALUE, real_50, {}), (Octets{0x50, invoke, 0x0F, 0x91, 0x02, 0x91, 0x28}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, ai, P::OUT_OF_SERVICE, {0x11}, {}), (Octets{0x20, invoke, 0x0F}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, ai, P::PRESENT_VALUE, real_50, {}), (Octets{0x20, invoke, 0x0F}));
    EXPECT_EQ(read_value(invoke_id++, ai, P::PRESENT_VALUE), real_50);
    // 0x10 is the last of the four flags, out-of-service.
    EXPECT_EQ(read_value(invoke_id++, ai, P::STATUS_FLAGS), (Octets{0x82, 0x04, 0x10}));
}

// REQUIRED names what the standard requires of the type, OPTIONAL the rest
// of what the object has: between them, ALL.
TEST_F(AnalogServed, RequiredAndOptionalSplitTheProperties) {
    // Asks for one group and returns the properties in the order answered, or an empty list when
    // there is no acknowledgement to decode, so that the caller's comparison fails.
    const auto answered = [&](std::uint8_t invoke_id, ObjectIdentifier id, PropertyIdentifier which) {
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyMultipleRequest::encode({{{id, {{which, {}}}}}}, request));
        std::vector<PropertyIdentifier> properties;
        const auto ack = complex_ack(invoke_id, 0x0E, request);
        if (!ack) return properties;
        const auto decoded = ReadPropertyMultipleACK::decode(*ack);
        EXPECT_TRUE(decoded);
        if (!decoded) return properties;
        for (const ReadResultElement& element : decoded->read_access_results.at(0).results) {
            EXPECT_FALSE(element.error) << to_debug(element.property_id);
            properties.push_back(element.property_id);
        }
        return properties;
    };
    const std::vector<PropertyIdentifier> input_required = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::OBJECT_TYPE, P::PRESENT_VALUE, P::STATUS_FLAGS,
        P::EVENT_STATE,       P::OUT_OF_SERVICE, P::UNITS,       P::PROPERTY_LIST};
    EXPECT_EQ(answered(1, ai, P::REQUIRED), input_required);
    // An output requires its command rows too.
    auto output_required = input_required;
    // Inserted before the last element: the comparison is by order, and Property_List closes the
    // output's list as it does the input's.
    output_required.insert(output_required.end() - 1,
                           {P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT, P::CURRENT_COMMAND_PRIORITY});
    EXPECT_EQ(answered(2, ao, P::REQUIRED), output_required);
    std::uint8_t invoke_id = 3;
    for (const ObjectIdentifier id : {ai, ao, av}) {
        SCOPED_TRACE(to_debug(id));
        const auto required = answered(invoke_id++, id, P::REQUIRED);
        const auto optional = answered(invoke_id++, id, P::OPTIONAL);
        auto all = answered(invoke_id++, id, P::ALL);
        EXPECT_NE(std::ranges::find(optional, P::DESCRIPTION), optional.end());
        EXPECT_NE(std::ranges::find(optional, P::COV_INCREMENT), optional.end());
        std::vector<PropertyIdentifier> both = required;
        both.insert(both.end(), optional.begin(), optional.end());
        const auto by_number = [](PropertyIdentifier p) { return p.value; };
        // Required followed by optional need not be in the order of ALL, so both sides are sorted
        // by number. Sorting keeps duplicates, so a property named in both groups still makes the
        // lists differ.
        std::ranges::sort(both, {}, by_number);
        std::ranges::sort(all, {}, by_number);
        EXPECT_EQ(both, all);  // each property once, in one of the two
    }
}

// A property the object does not have is refused as unknown, as its read
// is; one it has but does not let be written is refused for want of access.
TEST_F(AnalogServed, WritesOfPropertiesTheObjectLacksAreUnknown) {
    const PropertyIdentifier proprietary{4000};
    EXPECT_EQ(write(1, ai, proprietary, real_one, {}), (Octets{0x50, 1, 0x0F, 0x91, 0x02, 0x91, 0x20}));
    EXPECT_EQ(write(2, av, P::MAX_PRES_VALUE, real_100, {}), (Octets{0x50, 2, 0x0F, 0x91, 0x02, 0x91, 0x20}));
    // Units exists on the input, so the code is 0x28, write access denied, and not 0x20, unknown
    // property.
    EXPECT_EQ(write(3, ai, P::UNITS, {0x91, 0x5F}, {}), (Octets{0x50, 3, 0x0F, 0x91, 0x02, 0x91, 0x28}));

    // WritePropertyMultiple: the refusal in its own form, [0] the error and
    // [1] the reference that failed (AV 1, Max_Pres_Value).
    ByteBuffer request;
    ASSERT_TRUE(WritePropertyMultipleRequest::encode(
        {{{av, {{P::PRESENT_VALUE, std::nullopt, real_50, std::nullopt},
                {P::MAX_PRES_VALUE, std::nullopt, real_100, std::nullopt}}}}},
        request));
    // The reference holds the object as 0x00800001, type 2 in the top ten bits and instance 1
    // below, then the property as 0x41 = 65.
    EXPECT_EQ(fixture.exchange(confirmed(4, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE.value, request)),
              (Octets{0x50, 4, 0x10, 0x0E, 0x91, 0x02, 0x91, 0x20, 0x0F, 0x1E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x41,
                      0x1F}));
    // The write before it stays.
    EXPECT_EQ(read_value(5, av, P::PRESENT_VALUE), real_50);
}

}  // namespace
}  // namespace bacnet::analog_served_test
