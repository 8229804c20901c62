// The binary objects served over the loopback datalink.
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace bacnet::server_test::binary_served_test {
namespace {

using P = PropertyIdentifier;

// The instance numbers must match those given to create in binary_database and in the reference
// objects below.
const ObjectIdentifier input_id{ObjectType::BINARY_INPUT, 1};
const ObjectIdentifier output_id{ObjectType::BINARY_OUTPUT, 2};
const ObjectIdentifier value_id{ObjectType::BINARY_VALUE, 3};

ObjectDatabase binary_database() {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<BinaryInputObject>(*BinaryInputObject::create(1, "BI 1"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(2, "BO 2"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(3, "BV 3"))));
    return database;
}

// Builds an unsegmented confirmed request: PDU type, the code for the largest APDU accepted,
// invoke id and service choice, then the encoded parameters. The invoke id comes back in the
// reply, which ties the two together.
Octets confirmed(std::uint8_t invoke_id, ConfirmedServiceChoice service, const ByteBuffer& data) {
    Octets apdu = {0x00, 0x05, invoke_id, static_cast<std::uint8_t>(service.value)};
    apdu.insert(apdu.end(), data.span().begin(), data.span().end());
    return apdu;
}

// A value that fails to encode marks the test as failed but returns empty octets, so the caller
// can carry on.
Octets encoded(const PropertyValue& value) {
    auto octets = encoded_property_value(value);
    EXPECT_TRUE(octets);
    return octets ? *octets : Octets{};
}

class BinaryServed : public ::testing::Test {
protected:
    // GoogleTest constructs the fixture anew for each test, so values written in one test are not
    // seen by another.
    BinaryServed() : fixture(ServerConfig{}, std::nullopt, binary_database(), {}) {}

    // The RPM ALL answer for `object`, decoded by the stack's own decoder.
    std::optional<ReadAccessResult> read_all(ObjectIdentifier object, std::uint8_t invoke_id) {
        ByteBuffer data;
        EXPECT_TRUE(ReadPropertyMultipleRequest::encode({{{object, {{P::ALL, std::nullopt}}}}}, data));
        const auto reply = fixture.exchange(confirmed(invoke_id, ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE, data));
        // A complex acknowledgement starts with three octets: type, invoke id and service. A
        // shorter reply cannot be compared or decoded.
        if (!reply || reply->size() < 3) return std::nullopt;
        EXPECT_EQ((Octets{(*reply)[0], (*reply)[1], (*reply)[2]}),
                  (Octets{0x30, invoke_id, static_cast<std::uint8_t>(ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE.value)}));
        auto ack = ReadPropertyMultipleACK::decode(std::span<const std::uint8_t>(*reply).subspan(3));
        EXPECT_TRUE(ack);
        // One object was asked for, so any other number of results is treated as no answer.
        if (!ack || ack->read_access_results.size() != 1) return std::nullopt;
        return ack->read_access_results.front();
    }

    // Returns the still encoded value from the acknowledgement, or nullopt for an error, a refusal
    // or no reply. `index` picks one element of an array property.
    std::optional<Octets> read_value(ObjectIdentifier object, PropertyIdentifier property, std::uint8_t invoke_id,
                                     std::optional<std::uint32_t> index = std::nullopt) {
        ByteBuffer data;
        EXPECT_TRUE(ReadPropertyRequest::encode({object, property, index}, data));
        const auto reply = fixture.exchange(confirmed(invoke_id, ConfirmedServiceChoice::READ_PROPERTY, data));
        if (!reply || reply->size() < 3 || (*reply)[0] != 0x30) return std::nullopt;
        auto ack = ReadPropertyACK::decode(std::span<const std::uint8_t>(*reply).subspan(3));
        if (!ack) return std::nullopt;
        return ack->value;
    }

    // Unlike read_value this returns the whole reply, as a successful write is answered by a bare
    // acknowledgement that callers compare octet by octet.
    std::optional<Octets> write_value(ObjectIdentifier object, PropertyIdentifier property, const PropertyValue& value,
                                      std::optional<std::uint8_t> priority, std::uint8_t invoke_id) {
        ByteBuffer data;
        EXPECT_TRUE(WritePropertyRequest::encode({object, property, std::nullopt, encoded(value), priority}, data));
        return fixture.exchange(confirmed(invoke_id, ConfirmedServiceChoice::WRITE_PROPERTY, data));
    }

    ServerFixture fixture;
};

TEST_F(BinaryServed, ReadPropertyMultipleAllAnswersEveryListedProperty) {
    // A fresh object of each type, as the object itself answers each property.
    struct Case {
        ObjectIdentifier id;
        std::unique_ptr<BACnetObject> reference;
        std::size_t count;
    };
    // The references are separate objects, created like the served ones but never added to the
    // server. They show what the served ones should answer as long as nothing has been written to
    // either.
    std::vector<Case> cases;
    cases.push_back({input_id, std::make_unique<BinaryInputObject>(*BinaryInputObject::create(1, "BI 1")), 23});
    cases.push_back({output_id, std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(2, "BO 2")), 28});
    cases.push_back({value_id, std::make_unique<BinaryValueObject>(*BinaryValueObject::create(3, "BV 3")), 27});
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.id.object_type));
        const auto result = read_all(c.id, invoke_id++);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->object_id, c.id);
        const auto listed = server_test::all_properties(c.reference->property_list());
        // The expanded list is one longer than `count`: 24 entries for the Binary Input's 23. The
        // fixed numbers catch a property dropped from the list, which comparing the server with
        // the reference alone would miss.
        ASSERT_EQ(listed.size(), c.count + 1);
        // Checked before the loop, which uses one index for both lists and so also requires the
        // same order.
        ASSERT_EQ(result->results.size(), listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            SCOPED_TRACE(to_debug(listed[i]));
            const auto& element = result->results[i];
            EXPECT_EQ(element.property_id, listed[i]);
            EXPECT_FALSE(element.error);
            ASSERT_TRUE(element.value);
            // Compares encoded octets, so a right value sent under a wrong tag fails too.
            EXPECT_EQ(*element.value, encoded(*c.reference->read_property(listed[i], std::nullopt)));
        }
    }
    // Spot checks against literal octets: Status_Flags, Active_Text and the
    // Output's Event_Detection_Enable.
    const auto output = read_all(output_id, invoke_id++);
    ASSERT_TRUE(output);
    // The positions 6, 8 and 24 depend on the order of the property list; each identifier is
    // checked before its value.
    EXPECT_EQ(output->results[6].property_id, P::STATUS_FLAGS);
    // A bit string of two octets: the first says that 4 bits are unused, the second holds the four
    // flags, all clear.
    EXPECT_EQ(*output->results[6].value, (Octets{0x82, 0x04, 0x00}));
    EXPECT_EQ(output->results[8].property_id, P::EVENT_DETECTION_ENABLE);
    // An application-tagged boolean carries its value inside the tag octet, so false is 0x10 with
    // nothing after it.
    EXPECT_EQ(*output->results[8].value, (Octets{0x10}));
    EXPECT_EQ(output->results[24].property_id, P::ACTIVE_TEXT);
    // 0x75 announces a string whose length follows: 7 octets, one for the character set and six
    // for the text.
    EXPECT_EQ(*output->results[24].value, (Octets{0x75, 0x07, 0x00, 'A', 'c', 't', 'i', 'v', 'e'}));
}

TEST_F(BinaryServed, WritePropertyWithPriorityReadsBack) {
    std::uint8_t invoke_id = 10;
    // Only the output and the value are commanded here. Each round uses six invoke ids, 10 to 15
    // and then 16 to 21, so no id repeats.
    for (const auto id : {output_id, value_id}) {
        SCOPED_TRACE(to_debug(id.object_type));
        const std::uint8_t write_id = invoke_id++;
        EXPECT_EQ(write_value(id, P::PRESENT_VALUE, PropertyValue::Enumerated{1}, 5, write_id),
                  (Octets{0x20, write_id, static_cast<std::uint8_t>(ConfirmedServiceChoice::WRITE_PROPERTY.value)}));
        EXPECT_EQ(read_value(id, P::PRESENT_VALUE, invoke_id++), (Octets{0x91, 0x01}));
        // Index 5 selects the slot for priority 5, the one just written; Current_Command_Priority
        // must name the same slot.
        EXPECT_EQ(read_value(id, P::PRIORITY_ARRAY, invoke_id++, 5), (Octets{0x91, 0x01}));
        EXPECT_EQ(read_value(id, P::CURRENT_COMMAND_PRIORITY, invoke_id++), (Octets{0x21, 0x05}));

        const std::uint8_t relinquish_id = invoke_id++;
        // Writing Null at the same priority releases that slot. No other slot was commanded, so
        // Present_Value falls back to inactive.
        EXPECT_EQ(write_value(id, P::PRESENT_VALUE, PropertyValue::Null{}, 5, relinquish_id),
                  (Octets{0x20, relinquish_id, static_cast<std::uint8_t>(ConfirmedServiceChoice::WRITE_PROPERTY.value)}));
        EXPECT_EQ(read_value(id, P::PRESENT_VALUE, invoke_id++), (Octets{0x91, 0x00}));
    }
}

}  // namespace
}  // namespace bacnet::server_test::binary_served_test
