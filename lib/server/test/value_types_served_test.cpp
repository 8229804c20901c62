// The twelve value object types served over the loopback datalink.
#include "bacnet/objects/value_types.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"

#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::value_types_served_test {
namespace {

using namespace server_test;
using P = PropertyIdentifier;

// Wraps each type's create so that every instantiation has one signature, which lets the table
// below hold them all in one std::function field.
template <class T>
ObjectPtr make(std::uint32_t instance, std::string name) {
    auto object = T::create(instance, std::move(name));
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

// Application tag 10 (Date) with length 4, then the year less 1900, month, day of month and day of
// week with Monday as 1.
const Octets date_may_17 = {0xA4, 124, 5, 17, 5};
// Application tag 11 (Time) with length 4, then hour, minute, second and hundredths.
const Octets time_noon = {0xB4, 12, 0, 0, 0};
// 0xFF in an octet leaves that field unspecified; here all four are.
const Octets date_unspecified = {0xA4, 0xFF, 0xFF, 0xFF, 0xFF};
const Octets time_unspecified = {0xB4, 0xFF, 0xFF, 0xFF, 0xFF};

// One object of each type: its initial Present_Value and a value to write,
// both as application-tagged octets, and, when it differs from the value,
// what a priority slot holding it reads: one element, so a date and time
// come inside [1].
struct Served {
    const char* name;
    ObjectType type;
    std::function<ObjectPtr(std::uint32_t, std::string)> make;
    Octets initial;
    Octets written;
    Octets slot = {};

    // An empty slot means the element reads like the written value. No encoded value is empty,
    // since even a Null takes one octet, so the two cases can't be confused.
    Octets in_slot() const { return slot.empty() ? written : slot; }
};

// The first octet holds the tag number in its high four bits and the length in its low three. A
// length of 5 or more moves to the next octet, hence 0x55, 0x08 for a Double. Written samples:
// 0xD8 is -40 as a signed octet, 0x4004 followed by zeros is 2.5, and 0x05, 0xA0 is the three bits
// 101 with five unused.
std::vector<Served> served_types() {
    return {
        {"CSV-1", ObjectType::CHARACTERSTRING_VALUE, make<CharacterStringValueObject>, {0x71, 0x00},
         {0x72, 0x00, 'h'}},
        {"OSV-1", ObjectType::OCTETSTRING_VALUE, make<OctetStringValueObject>, {0x60}, {0x62, 0xAB, 0xCD}},
        {"BSV-1", ObjectType::BITSTRING_VALUE, make<BitStringValueObject>, {0x81, 0x00}, {0x82, 0x05, 0xA0}},
        {"IV-1", ObjectType::INTEGER_VALUE, make<IntegerValueObject>, {0x31, 0x00}, {0x31, 0xD8}},
        {"PIV-1", ObjectType::POSITIVE_INTEGER_VALUE, make<PositiveIntegerValueObject>, {0x21, 0x00}, {0x21, 0x07}},
        {"LAV-1", ObjectType::LARGE_ANALOG_VALUE, make<LargeAnalogValueObject>,
         {0x55, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}, {0x55, 0x08, 0x40, 0x04, 0, 0, 0, 0, 0, 0}},
        {"DV-1", ObjectType::DATE_VALUE, make<DateValueObject>, date_unspecified, date_may_17},
        {"DPV-1", ObjectType::DATEPATTERN_VALUE, make<DatePatternValueObject>, date_unspecified,
         {0xA4, 0xFF, 5, 0xFF, 0xFF}},
        {"TV-1", ObjectType::TIME_VALUE, make<TimeValueObject>, time_unspecified, time_noon},
        {"TPV-1", ObjectType::TIMEPATTERN_VALUE, make<TimePatternValueObject>, time_unspecified,
         {0xB4, 0xFF, 30, 0, 0}},
        {"DTV-1", ObjectType::DATETIME_VALUE, make<DateTimeValueObject>, concat({date_unspecified, time_unspecified}),
         concat({date_may_17, time_noon}), concat({{0x1E}, date_may_17, time_noon, {0x1F}})},
        {"DTPV-1", ObjectType::DATETIMEPATTERN_VALUE, make<DateTimePatternValueObject>,
         concat({date_unspecified, time_unspecified}), concat({date_may_17, time_unspecified}),
         concat({{0x1E}, date_may_17, time_unspecified, {0x1F}})},
    };
}

// The type fills the top 10 bits and the instance the low 22, sent high octet first after tag
// 0xC4. Type 40, instance 1 gives 0x0A000001. The instance isn't masked, so it must stay below
// 2^22 or it would alter the type.
Octets object_id(ObjectType type, std::uint32_t instance) {
    const std::uint32_t raw = (type.value << 22) | instance;
    return {0xC4, static_cast<std::uint8_t>(raw >> 24), static_cast<std::uint8_t>(raw >> 16),
            static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
}

class ValueTypesServed : public ServedTest {
protected:
    ValueTypesServed() : ServedTest(database_with_values()) {}

    // Static because it runs to build the base class's argument, before this object's own
    // construction. All the objects can share instance 1, since the type is part of the
    // identifier.
    static ObjectDatabase database_with_values() {
        ObjectDatabase database = device_database();
        for (const Served& s : served_types()) EXPECT_TRUE(database.add(s.make(1, s.name)));
        return database;
    }
};

TEST_F(ValueTypesServed, ReadPropertyMultipleAllOfEachType) {
    std::uint8_t invoke_id = 1;
    for (const Served& s : served_types()) {
        SCOPED_TRACE(s.name);
        const ObjectIdentifier id{s.type, 1};
        ByteBuffer request;
        ASSERT_TRUE(ReadPropertyMultipleRequest::encode({{{id, {{P::ALL, {}}}}}}, request));
        const auto ack = complex_ack(invoke_id++, 0x0E, request);
        ASSERT_TRUE(ack);
        const auto decoded = ReadPropertyMultipleACK::decode(*ack);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->read_access_results.size(), 1u);
        const ReadAccessResult& result = decoded->read_access_results[0];
        EXPECT_EQ(result.object_id, id);

        Octets sixteen_nulls(16, 0x00);
        // Order matters: the results are compared index by index. Status_Flags is two content
        // octets, the first saying that 4 bits of the second are unused, which leaves four flags,
        // all false.
        std::vector<std::pair<PropertyIdentifier, Octets>> expected = {
            {P::OBJECT_IDENTIFIER, object_id(s.type, 1)},
            {P::OBJECT_NAME, character_string(s.name)},
            {P::DESCRIPTION, {0x71, 0x00}},
            {P::OBJECT_TYPE, {0x91, static_cast<std::uint8_t>(s.type.value)}},
            {P::PRESENT_VALUE, s.initial},
            {P::STATUS_FLAGS, {0x82, 0x04, 0x00}},
            {P::OUT_OF_SERVICE, {0x10}},
            {P::RELIABILITY, {0x91, 0x00}},
            {P::PRIORITY_ARRAY, sixteen_nulls},
            {P::RELINQUISH_DEFAULT, s.initial},
        };
        // One Enumerated per property, in the order expected above. Object_Identifier,
        // Object_Name, Object_Type and Property_List itself are left out.
        Octets listed = {0x91, 28, 0x91, 85, 0x91, 111, 0x91, 81, 0x91, 103, 0x91, 87, 0x91, 104};
        // The numeric types end with Units, no-units.
        if (s.type == ObjectType::INTEGER_VALUE || s.type == ObjectType::POSITIVE_INTEGER_VALUE ||
            s.type == ObjectType::LARGE_ANALOG_VALUE) {
            expected.emplace_back(P::UNITS, Octets{0x91, 95});
            listed.insert(listed.end(), {0x91, 117});
        }
        // Added last because the list is copied here; Units has to be in it by now.
        expected.emplace_back(P::PROPERTY_LIST, listed);
        // Fatal on a mismatch, so the loop can't index past the end of the results.
        ASSERT_EQ(result.results.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(to_debug(expected[i].first));
            const ReadResultElement& element = result.results[i];
            EXPECT_EQ(element.property_id, expected[i].first);
            EXPECT_FALSE(element.array_index);
            EXPECT_FALSE(element.error);
            EXPECT_EQ(element.value, expected[i].second);
        }
    }
}

// Each type uses 11 invoke identifiers, so the twelve run from 1 to 132 and fit the octet without
// wrapping.
TEST_F(ValueTypesServed, WritePropertyAtAPriorityReadsBack) {
    std::uint8_t invoke_id = 1;
    for (const Served& s : served_types()) {
        SCOPED_TRACE(s.name);
        const ObjectIdentifier id{s.type, 1};
        // A priority of 0 does not decode: (SERVICES, OTHER), nothing changed.
        std::uint8_t invoke = invoke_id++;
        // An Error PDU: 0x50, the invoke identifier, service 15, then class 5 and code 0 as
        // Enumerateds. The identifier is kept in a variable because request and expected reply
        // both need it.
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, s.written, 0),
                  (Octets{0x50, invoke, 0x0F, 0x91, 0x05, 0x91, 0x00}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), s.initial);
        invoke = invoke_id++;
        // 0x20 is a SimpleACK, which carries only the invoke identifier and the service.
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, s.written, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), s.written);
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY, 7), s.in_slot());
        // A neighbouring slot still reads Null, so the command went to its own priority only.
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY, 8), (Octets{0x00}));
        // Sixteen elements, the seventh the command.
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY),
                  concat({Octets(6, 0x00), s.in_slot(), Octets(9, 0x00)}));
        // Index 0 reads the array's size: an Unsigned of 16.
        EXPECT_EQ(read_value(invoke_id++, id, P::PRIORITY_ARRAY, 0), (Octets{0x21, 0x10}));
        EXPECT_EQ(read_value(invoke_id++, id, P::RELINQUISH_DEFAULT), s.initial);
        // Relinquished, Present_Value is the default again.
        invoke = invoke_id++;
        // Writing Null empties the slot at the given priority, so it has to be 7 again; at another
        // priority the command would stay in force.
        EXPECT_EQ(write(invoke, id, P::PRESENT_VALUE, {0x00}, 7), (Octets{0x20, invoke, 0x0F}));
        EXPECT_EQ(read_value(invoke_id++, id, P::PRESENT_VALUE), s.initial);
    }
}

}  // namespace
}  // namespace bacnet::value_types_served_test
