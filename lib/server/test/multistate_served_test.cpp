// The multi-state object types served over the loopback datalink.
#include "bacnet/objects/multistate.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"

#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::multistate_served_test {
namespace {

using namespace server_test;
using P = PropertyIdentifier;

// The three share instance 1, which make() gives to each object it creates; the object type keeps
// the identifiers distinct.
const ObjectIdentifier msi{ObjectType::MULTI_STATE_INPUT, 1};
const ObjectIdentifier mso{ObjectType::MULTI_STATE_OUTPUT, 1};
const ObjectIdentifier msv{ObjectType::MULTI_STATE_VALUE, 1};

// Creates instance 1 with three states. The fixture fills its database with it, and the first test
// calls it again for a fresh object whose property list it compares with the answer.
template <class T>
ObjectPtr make(std::string name) {
    auto object = T::create(1, std::move(name), 3);
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

class MultiStateServed : public ServedTest {
protected:
    MultiStateServed() : ServedTest(database_with_objects()) {}

    // It is static because it runs before the base class is constructed.
    static ObjectDatabase database_with_objects() {
        ObjectDatabase database = device_database();
        EXPECT_TRUE(database.add(make<MultiStateInputObject>("MSI-1")));
        EXPECT_TRUE(database.add(make<MultiStateOutputObject>("MSO-1")));
        EXPECT_TRUE(database.add(make<MultiStateValueObject>("MSV-1")));
        return database;
    }
};

TEST_F(MultiStateServed, ReadPropertyMultipleAllOfEachType) {
    // An array read as a whole is encoded as its elements one after another, so the expected
    // State_Text is three character strings end to end.
    const Octets state_texts =
        concat({character_string("State 1"), character_string("State 2"), character_string("State 3")});
    struct Case {
        ObjectIdentifier id;
        std::string name;
        // The number is written out because the order is compared with the object's own list: a
        // property lost from that list would be lost from both sides and go unnoticed.
        std::size_t listed;
        std::map<std::uint32_t, Octets> values;  // by property number
    };
    // The values are encoded: {0x21, 0x01} is Unsigned 1, 0x11 and 0x10 are true and false, and no
    // octets at all is an empty list. Octets(16, 0x00) needs its parentheses to mean sixteen
    // Nulls, one per priority; in braces it would be two octets.
    const std::vector<Case> cases = {
        {msi, "MSI-1", 22, {{P::PRESENT_VALUE.value, {0x21, 0x01}}, {P::ALARM_VALUES.value, {}},
                            {P::EVENT_DETECTION_ENABLE.value, {0x11}}}},
        {mso, "MSO-1", 27, {{P::FEEDBACK_VALUE.value, {0x21, 0x01}}, {P::EVENT_DETECTION_ENABLE.value, {0x10}},
                            {P::RELINQUISH_DEFAULT.value, {0x21, 0x01}}, {P::CURRENT_COMMAND_PRIORITY.value, {0x00}},
                            {P::PRIORITY_ARRAY.value, Octets(16, 0x00)}}},
        {msv, "MSV-1", 27, {{P::OBJECT_TYPE.value, {0x91, 19}}, {P::ALARM_VALUES.value, {}}}},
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

        // The map allows look-up by property number but loses the order of the answer, which is
        // why the order is collected separately below.
        std::map<std::uint32_t, Octets> answered;
        for (const ReadResultElement& element : result.results) {
            EXPECT_FALSE(element.error) << to_debug(element.property_id);
            if (element.value) answered[element.property_id.value] = *element.value;
        }
        // Exactly the type's property list, in its order.
        auto object = c.id == msi ? make<MultiStateInputObject>(c.name)
                      : c.id == mso ? make<MultiStateOutputObject>(c.name)
                                    : make<MultiStateValueObject>(c.name);
        std::vector<PropertyIdentifier> order;
        for (const ReadResultElement& element : result.results) order.push_back(element.property_id);
        auto listed = object->property_list();
        ASSERT_EQ(listed.size(), c.listed);
        EXPECT_EQ(order, all_properties(listed));
        EXPECT_EQ(answered[P::OBJECT_NAME.value], character_string(c.name));
        EXPECT_EQ(answered[P::NUMBER_OF_STATES.value], (Octets{0x21, 0x03}));
        EXPECT_EQ(answered[P::STATE_TEXT.value], state_texts);
        EXPECT_EQ(answered[P::STATUS_FLAGS.value], (Octets{0x82, 0x04, 0x00}));
        EXPECT_EQ(answered[P::RELIABILITY.value], (Octets{0x91, 0x00}));
        for (const auto& [property, octets] : c.values) {
            // Presence is asserted first because operator[] inserts an empty entry for a missing
            // key, and that would pass for the empty Alarm_Values expected of two of the types.
            ASSERT_TRUE(answered.contains(property)) << property;
            EXPECT_EQ(answered[property], octets) << property;
        }
        // Active_Text belongs to the binary types, so a multi-state object must not answer it.
        EXPECT_FALSE(answered.contains(P::ACTIVE_TEXT.value));
    }
}

TEST_F(MultiStateServed, WritePropertyAtAPriorityReadsBack) {
    std::uint8_t invoke_id = 1;
    for (const ObjectIdentifier& id : {msv, mso}) {
        SCOPED_TRACE(to_debug(id));
        // The identifier is kept in a variable because both the request and the expected reply
        // need the same one.
        std::uint8_t invoke = invoke_id++;
        // State 4 of 3: (PROPERTY, VALUE_OUT_OF_RANGE).
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x21, 0x04}, 7),
                  (Octets{0x50, invoke, 0x0F, 0x91, 0x02, 0x91, 0x25}));
        invoke = invoke_id++;
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x21, 0x03}, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), (Octets{0x21, 0x03}));
        // Slot 7 holds the value and Current_Command_Priority reads 7, so the write landed at the
        // priority asked for and not merely in Present_Value.
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY, 7), (Octets{0x21, 0x03}));
        EXPECT_EQ(read_value(invoke_id++, id, P::CURRENT_COMMAND_PRIORITY), (Octets{0x21, 0x07}));
        invoke = invoke_id++;
        // Writing Null relinquishes slot 7. With no other slot filled, Present_Value falls back to
        // Relinquish_Default, which is state 1.
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x00}, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), (Octets{0x21, 0x01}));
    }
    // The Input takes Present_Value only while out of service.
    std::uint8_t invoke = invoke_id++;
    // The error class is 2, PROPERTY, and the code 0x28 is 40, WRITE_ACCESS_DENIED. The same write
    // is accepted below, once Out_Of_Service is true.
    EXPECT_EQ(write(invoke, msi, P::PRESENT_VALUE, {0x21, 0x02}, {}),
              (Octets{0x50, invoke, 0x0F, 0x91, 0x02, 0x91, 0x28}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, msi, P::OUT_OF_SERVICE, {0x11}, {}), (Octets{0x20, invoke, 0x0F}));
    invoke = invoke_id++;
    EXPECT_EQ(write(invoke, msi, P::PRESENT_VALUE, {0x21, 0x02}, {}), (Octets{0x20, invoke, 0x0F}));
    EXPECT_EQ(read_value(invoke_id++, msi, P::PRESENT_VALUE), (Octets{0x21, 0x02}));
}

}  // namespace
}  // namespace bacnet::multistate_served_test
