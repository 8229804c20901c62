// The analog object types served over the loopback datalink.
#include "bacnet/objects/analog.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"

#include "served_test_support.hpp"

#include <gtest/gtest.h>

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

template <class T>
ObjectPtr make(std::string name) {
    auto object = T::create(1, std::move(name));
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

const Octets real_zero{0x44, 0x00, 0x00, 0x00, 0x00};
const Octets real_50{0x44, 0x42, 0x48, 0x00, 0x00};
const Octets real_100{0x44, 0x42, 0xC8, 0x00, 0x00};
const Octets real_one{0x44, 0x3F, 0x80, 0x00, 0x00};

class AnalogServed : public ServedTest {
protected:
    AnalogServed() : ServedTest(database_with_objects()) {}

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
        std::size_t listed;
        std::map<std::uint32_t, Octets> values;  // by property number
    };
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
        auto object = c.id == ai ? make<AnalogInputObject>(c.name)
                      : c.id == ao ? make<AnalogOutputObject>(c.name)
                                   : make<AnalogValueObject>(c.name);
        const auto listed = object->property_list();
        ASSERT_EQ(listed.size(), c.listed);
        EXPECT_EQ(order, all_properties(listed));  // exactly the type's properties, in its order
        EXPECT_EQ(answered[P::OBJECT_NAME.value], character_string(c.name));
        EXPECT_EQ(answered[P::PRESENT_VALUE.value], real_zero);
        EXPECT_EQ(answered[P::UNITS.value], (Octets{0x91, 62}));
        EXPECT_EQ(answered[P::HIGH_LIMIT.value], real_100);
        EXPECT_EQ(answered[P::DEADBAND.value], real_one);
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
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x00}, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), real_zero);
    }
    // The Input takes Present_Value only while out of service.
    std::uint8_t invoke = invoke_id++;
    EXPECT_EQ(write(invoke, ai, P::PRESENT_VALUE, real_50, {}), (Octets{0x50, invoke, 0x0F, 0x91, 0x02, 0x91, 0x28}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, ai, P::OUT_OF_SERVICE, {0x11}, {}), (Octets{0x20, invoke, 0x0F}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, ai, P::PRESENT_VALUE, real_50, {}), (Octets{0x20, invoke, 0x0F}));
    EXPECT_EQ(read_value(invoke_id++, ai, P::PRESENT_VALUE), real_50);
    EXPECT_EQ(read_value(invoke_id++, ai, P::STATUS_FLAGS), (Octets{0x82, 0x04, 0x10}));
}

}  // namespace
}  // namespace bacnet::analog_served_test
