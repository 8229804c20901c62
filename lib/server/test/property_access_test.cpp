/*
 * Exercises the ReadProperty, ReadPropertyMultiple, WriteProperty and WritePropertyMultiple
 * handlers, and the decoder for written values, on encoded octets. A fixture fills an object
 * database with one device and two small analog values; its helpers encode a request, pass it to a
 * handler and hand back the decoded answer or the error. Reads check the answer, while writes are
 * checked through the object itself and the database's name index. Tests using the fixture build
 * up state as they go, so the order of writes within a test matters. The decoder tests at the end
 * call the decoder directly and need no database.
 */
#include "handlers/property_access.hpp"

#include "bacnet/objects/device.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/services/write_property_multiple.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bacnet::property_access_test {
namespace {

using Octets = std::vector<std::uint8_t>;
using P = PropertyIdentifier;

const ObjectIdentifier analog_value{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier wildcard{ObjectType::DEVICE, device_wildcard_instance};

/// An Analog Value cut down to what the handlers touch: a writable Real
/// present value, a priority array and one property whose read fails
/// without a BACnet error.
class SmallAnalogValue final : public BACnetObject {
public:
    explicit SmallAnalogValue(ObjectIdentifier id, std::string name) : id_(id), name_(std::move(name)) {}

    ObjectIdentifier object_identifier() const override { return id_; }
    std::string object_name() const override { return name_; }
    // The order matters: the ReadPropertyMultiple test picks results by position, with present
    // value at 3 and description at 5. Property_List is left out here, and that test expects the
    // handler to add it for ALL.
    std::vector<PropertyIdentifier> property_list() const override {
        return {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE, P::PRIORITY_ARRAY,
                P::DESCRIPTION};
    }
    // The index is looked at for the priority array alone. An index on any other property is
    // ignored here, so the PROPERTY_IS_NOT_AN_ARRAY errors the tests expect have to come from the
    // handler.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        if (property == P::OBJECT_IDENTIFIER) return PropertyValue(id_);
        if (property == P::OBJECT_NAME) return PropertyValue(PropertyValue::CharacterString{name_});
        if (property == P::OBJECT_TYPE) return PropertyValue(PropertyValue::Enumerated{id_.object_type.value});
        if (property == P::PRESENT_VALUE) return present_value_;
        if (property == P::PRIORITY_ARRAY) {
            // Without an index the whole array is returned, index 0 gives the element count, and 1
            // to 16 give one slot, always Null. Index 17 is the first one refused.
            if (!index) return PropertyValue(PropertyValue::List{std::vector<PropertyValue>(16, PropertyValue::Null{})});
            if (*index == 0) return PropertyValue(PropertyValue::Unsigned{16});
            if (*index > 16) return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
            return PropertyValue(PropertyValue::Null{});
        }
        // This is not a protocol error, so it carries no error class or code that a result element
        // could report as it stands.
        if (property == P::DESCRIPTION) return fail(Error::encoding("description store unavailable"));
        return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    }
    // Index and priority are ignored. The object does not look for duplicate names, so the
    // DUPLICATE_NAME error seen in the tests is raised before or outside this call.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex, PropertyValue value, Priority) override {
        if (property == P::OBJECT_NAME) {
            const auto* text = value.as<PropertyValue::CharacterString>();
            if (text == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
            name_ = text->value;
            return {};
        }
        if (property == P::PRESENT_VALUE) {
            // Any datatype is stored unchecked. The WriteProperty test relies on this when it
            // writes two Unsigned values and reads back a List.
            present_value_ = std::move(value);
            return {};
        }
        // Properties the object does not have also end here, not only read-only ones. The test
        // with property 4000 therefore needs the handler to tell an unknown property from a
        // refused one.
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    // Must agree with read_property, which honours an index for this property alone.
    bool is_array_property(PropertyIdentifier property) const override { return property == P::PRIORITY_ARRAY; }

    const PropertyValue& present_value() const { return present_value_; }

private:
    ObjectIdentifier id_;
    std::string name_;
    // Starts as a Real zero, which the ReadPropertyMultiple test expects on the wire as 0x44
    // followed by four zero octets.
    PropertyValue present_value_ = PropertyValue::Real{0.0F};
};

// GoogleTest builds a new fixture for each test, so renames and written values do not carry over
// from one test to another.
class PropertyAccess : public ::testing::Test {
protected:
    // The device has instance 10, the number that a request for the wildcard instance must resolve
    // to. The second analog value provides a taken name for the duplicate check and a second
    // target for multiple writes.
    PropertyAccess() {
        DeviceConfig config;
        config.instance = 10;
        config.object_name = "Plant";
        auto device = DeviceObject::create(config);
        EXPECT_TRUE(device);
        EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
        EXPECT_TRUE(database.add(std::make_unique<SmallAnalogValue>(analog_value, "AV-1")));
        EXPECT_TRUE(database.add(std::make_unique<SmallAnalogValue>(ObjectIdentifier{ObjectType::ANALOG_VALUE, 2}, "AV-2")));
    }

    // A handler error is passed on to the caller, so tests can compare it. A request that cannot
    // be encoded is recorded as a test failure instead.
    Result<ReadPropertyACK> read(ObjectIdentifier object, PropertyIdentifier property,
                                 std::optional<std::uint32_t> index = {}) {
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyRequest::encode({object, property, index}, request));
        ByteBuffer ack;
        if (auto handled = handle_read_property(database, request, ack); !handled) return fail(handled.error());
        return ReadPropertyACK::decode(ack);
    }

    ReadPropertyMultipleACK read_multiple(std::vector<ReadAccessSpecification> specs) {
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyMultipleRequest::encode({std::move(specs)}, request));
        ByteBuffer ack;
        EXPECT_TRUE(handle_read_property_multiple(database, request, ack));
        auto decoded = ReadPropertyMultipleACK::decode(ack);
        EXPECT_TRUE(decoded);
        // If decoding failed, an empty ACK is returned after the failure is recorded. The caller
        // must check the number of results before indexing into them.
        return decoded.value_or(ReadPropertyMultipleACK{});
    }

    // The value is given as raw encoded octets, so a test can send an empty or oddly shaped one.
    // The priority is always left out.
    Result<ObjectIdentifier> write(ObjectIdentifier object, PropertyIdentifier property, Octets value,
                                   std::optional<std::uint32_t> index = {}) {
        ByteBuffer request;
        EXPECT_TRUE(WritePropertyRequest::encode({object, property, index, std::move(value), std::nullopt}, request));
        return handle_write_property(database, request);
    }

    // The cast holds because the constructor adds a SmallAnalogValue under this identifier. The
    // reference points into the object owned by the database, so it shows the effect of writes
    // directly.
    const SmallAnalogValue& av1() const { return static_cast<const SmallAnalogValue&>(*database.get(analog_value)); }

    ObjectDatabase database;
};

Error protocol(ErrorClass cls, ErrorCode code) { return Error::protocol(cls, code); }

TEST_F(PropertyAccess, ReadPropertyResolvesTheDeviceWildcard) {
    // ReadProperty (DEVICE, 4194303) Object_Identifier, and its ACK.
    const Octets request = {0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x4B};
    ByteBuffer ack;
    ASSERT_TRUE(handle_read_property(database, request, ack));
    // The request's 0x023FFFFF is device type 8 in the top 10 bits and instance 4194303 in the
    // lower 22. The ACK carries 0x0200000A, instance 10, both as the object identifier and as the
    // value between the opening tag 0x3E and the closing tag 0x3F.
    EXPECT_EQ(Octets(ack.span().begin(), ack.span().end()),
              (Octets{0x0C, 0x02, 0x00, 0x00, 0x0A, 0x19, 0x4B, 0x3E, 0xC4, 0x02, 0x00, 0x00, 0x0A, 0x3F}));
}

TEST_F(PropertyAccess, ReadPropertyAnswersOrFails) {
    auto slot = read(analog_value, P::PRIORITY_ARRAY, 1);
    ASSERT_TRUE(slot);
    // A Null is encoded as the single octet 0x00.
    EXPECT_EQ(slot->value, Octets{0x00});
    EXPECT_EQ(slot->array_index, 1u);
    struct Case {
        const char* name;
        ObjectIdentifier object;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        Error error;
    };
    // The index on present value must be refused by the handler, since the object would ignore it.
    // Index 17 and the units property are refused by the object's own read.
    const Case cases[] = {
        {"unknown object", {ObjectType::ANALOG_VALUE, 9}, P::PRESENT_VALUE, {},
         protocol(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"index on no array", analog_value, P::PRESENT_VALUE, 1,
         protocol(ErrorClass::PROPERTY, ErrorCode::PROPERTY_IS_NOT_AN_ARRAY)},
        {"index past the array", analog_value, P::PRIORITY_ARRAY, 17,
         protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_ARRAY_INDEX)},
        {"unknown property", analog_value, P::UNITS, {}, protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read(c.object, c.property, c.index);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    ByteBuffer ack;
    // The tag 0x0C announces four octets of object identifier, but only two follow.
    auto truncated = handle_read_property(database, Octets{0x0C, 0x02, 0x3F}, ack);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind(), ErrorKind::Decoding);
}

TEST_F(PropertyAccess, ReadPropertyMultipleExpandsAndReportsPerProperty) {
    // The four specifications cover the wildcard, ALL with an index that has no meaning there,
    // OPTIONAL mixed with explicit references, and an object that does not exist. Results come
    // back in request order.
    const auto ack = read_multiple({
        {wildcard, {{P::OBJECT_IDENTIFIER, {}}}},
        {analog_value, {{P::ALL, 3}}},
        {analog_value, {{P::OPTIONAL, {}}, {P::PRESENT_VALUE, 2}, {P::PRIORITY_ARRAY, 0}}},
        {{ObjectType::ANALOG_VALUE, 9}, {{P::PRESENT_VALUE, {}}, {P::ALL, {}}, {P::OBJECT_NAME, {}}}},
    });
    ASSERT_EQ(ack.read_access_results.size(), 4u);

    const ReadAccessResult& device = ack.read_access_results[0];
    // The result repeats the identifier as requested, wildcard included, while the value read
    // holds the real instance 10.
    EXPECT_EQ(device.object_id, wildcard);
    ASSERT_EQ(device.results.size(), 1u);
    EXPECT_EQ(device.results[0].value, (Octets{0xC4, 0x02, 0x00, 0x00, 0x0A}));

    auto properties_of = [](const ReadAccessResult& result) {
        std::vector<PropertyIdentifier> properties;
        for (const auto& element : result.results) properties.push_back(element.property_id);
        return properties;
    };
    const ReadAccessResult& all = ack.read_access_results[1];
    auto listed = av1().property_list();
    listed.push_back(P::PROPERTY_LIST);  // ALL names Property_List as well
    EXPECT_EQ(properties_of(all), listed);
    for (const auto& element : all.results) EXPECT_FALSE(element.array_index);  // ignored for ALL
    // A read failing without a BACnet error (Description) becomes UNKNOWN_PROPERTY.
    EXPECT_EQ(all.results[5].error,
              (PropertyAccessError{ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY}));
    EXPECT_EQ(all.results[3].value, (Octets{0x44, 0, 0, 0, 0}));

    const ReadAccessResult& mixed = ack.read_access_results[2];
    // OPTIONAL expands to the listed properties without identifier, name and type, and without
    // Property_List. The two explicit references follow, so present value and priority array each
    // appear twice.
    EXPECT_EQ(properties_of(mixed), (std::vector<PropertyIdentifier>{P::PRESENT_VALUE, P::PRIORITY_ARRAY,
                                                                     P::DESCRIPTION, P::PRESENT_VALUE,
                                                                     P::PRIORITY_ARRAY}));
    EXPECT_EQ(mixed.results[3].error,
              (PropertyAccessError{ErrorClass::PROPERTY, ErrorCode::PROPERTY_IS_NOT_AN_ARRAY}));
    EXPECT_EQ(mixed.results[3].array_index, 2u);
    // Index 0 of the priority array is its size: 0x21 is an Unsigned of one octet, here 16.
    EXPECT_EQ(mixed.results[4].value, (Octets{0x21, 16}));
    EXPECT_EQ(mixed.results[4].array_index, 0u);

    const ReadAccessResult& missing = ack.read_access_results[3];
    // ALL is not expanded for an unknown object, as there is no property list to expand from.
    // Three references give three elements, each with the same object error.
    ASSERT_EQ(missing.results.size(), 3u);
    for (const auto& element : missing.results) {
        EXPECT_EQ(element.error, (PropertyAccessError{ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT}));
    }

    ByteBuffer out;
    EXPECT_FALSE(handle_read_property_multiple(database, Octets{0x0C, 0x00}, out));
}

TEST_F(PropertyAccess, WritePropertyDecodesChecksAndWrites) {
    // 0x44 marks a four-octet Real, and 0x42280000 is 42.0.
    ASSERT_EQ(write(analog_value, P::PRESENT_VALUE, {0x44, 0x42, 0x28, 0x00, 0x00}), analog_value);
    EXPECT_EQ(av1().present_value(), PropertyValue(PropertyValue::Real{42.0F}));
    // Two application values in a row, Unsigned 1 and Unsigned 2, decode to one List.
    ASSERT_TRUE(write(analog_value, P::PRESENT_VALUE, {0x21, 0x01, 0x21, 0x02}));
    EXPECT_EQ(av1().present_value(), PropertyValue(PropertyValue::List{{PropertyValue::Unsigned{1},
                                                                        PropertyValue::Unsigned{2}}}));

    // In a character string the length counts the character set octet too: 0x05 is one octet for
    // the set plus four characters.
    const Octets av2_name = {0x75, 0x05, 0x00, 'A', 'V', '-', '2'};
    EXPECT_EQ(write(analog_value, P::OBJECT_NAME, av2_name).error(),
              protocol(ErrorClass::OBJECT, ErrorCode::DUPLICATE_NAME));
    EXPECT_EQ(av1().object_name(), "AV-1");
    // Writing an object's current name back to it is no duplicate, because the name is held by the
    // object itself.
    EXPECT_TRUE(write(analog_value, P::OBJECT_NAME, {0x75, 0x05, 0x00, 'A', 'V', '-', '1'}));
    ASSERT_TRUE(write(analog_value, P::OBJECT_NAME, {0x75, 0x05, 0x00, 'A', 'V', '-', '9'}));
    // The name index follows the rename: the old name is free again.
    EXPECT_TRUE(database.check_name_available({ObjectType::ANALOG_VALUE, 2}, "AV-1"));
    EXPECT_FALSE(database.check_name_available({ObjectType::ANALOG_VALUE, 2}, "AV-9"));

    struct Case {
        const char* name;
        ObjectIdentifier object;
        PropertyIdentifier property;
        Octets value;
        std::optional<std::uint32_t> index;
        Error error;
    };
    // The last case shows that a missing property takes precedence over the array check: with an
    // index it is still UNKNOWN_PROPERTY, not PROPERTY_IS_NOT_AN_ARRAY.
    const Case cases[] = {
        {"unknown object", {ObjectType::ANALOG_VALUE, 9}, P::PRESENT_VALUE, {0x44, 0, 0, 0, 0}, {},
         protocol(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"index on no array", analog_value, P::PRESENT_VALUE, {0x44, 0, 0, 0, 0}, 1,
         protocol(ErrorClass::PROPERTY, ErrorCode::PROPERTY_IS_NOT_AN_ARRAY)},
        {"empty value", analog_value, P::PRESENT_VALUE, {}, {},
         protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_ENCODING)},
        {"refused by the object", analog_value, P::OBJECT_TYPE, {0x91, 0x02}, {},
         protocol(ErrorClass::PROPERTY, ErrorCode::WRITE_ACCESS_DENIED)},
        // The object refuses it for want of access, but has no such property:
        // unknown, as its read is.
        {"property the object lacks", analog_value, PropertyIdentifier{4000}, {0x44, 0, 0, 0, 0}, {},
         protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
        {"index on a property the object lacks", analog_value, PropertyIdentifier{4000}, {0x44, 0, 0, 0, 0}, 1,
         protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = write(c.object, c.property, c.value, c.index);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // A request that does not decode fails with its decoding error.
    EXPECT_EQ(handle_write_property(database, Octets{0x0C, 0x00, 0x80}).error().kind(), ErrorKind::Decoding);
}

TEST_F(PropertyAccess, WritePropertyMultipleWritesAsItReads) {
    const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
    const Octets real_7 = {0x44, 0x40, 0xE0, 0x00, 0x00};
    auto encode = [](std::vector<WriteAccessSpecification> specs) {
        ByteBuffer buffer;
        EXPECT_TRUE(WritePropertyMultipleRequest::encode({std::move(specs)}, buffer));
        return std::move(buffer).take();
    };
    // Four property writes on two objects, with the first object named again at the end.
    // 0x40E00000 is 7.0.
    const Octets request = encode({
        {analog_value, {{P::PRESENT_VALUE, {}, real_7, {}}, {P::OBJECT_NAME, {}, {0x73, 0x00, 'N', '1'}, {}}}},
        {av2, {{P::PRESENT_VALUE, {}, real_7, 8}}},
        {analog_value, {{P::PRESENT_VALUE, {}, real_7, {}}}},
    });
    std::vector<ObjectIdentifier> captured;
    const CaptureBeforeWrite capture = [&](const ObjectDatabase&, ObjectIdentifier object) {
        captured.push_back(object);
    };
    auto outcome = handle_write_property_multiple_detailed(database, request, capture);
    // The pointer refers into outcome, so it must be fetched again after each new assignment to
    // outcome.
    const auto* success = std::get_if<WritePropertyMultipleSuccess>(&outcome);
    ASSERT_NE(success, nullptr);
    // Each written object is listed once, in the order of its first write.
    EXPECT_EQ(success->written, (std::vector<ObjectIdentifier>{analog_value, av2}));
    // The capture callback runs for each property write, not once per object, so four writes give
    // four calls and the first object appears three times.
    EXPECT_EQ(captured, (std::vector<ObjectIdentifier>{analog_value, analog_value, av2, analog_value}));
    EXPECT_EQ(av1().present_value(), PropertyValue(PropertyValue::Real{7.0F}));
    EXPECT_EQ(av1().object_name(), "N1");
    EXPECT_FALSE(database.check_name_available(av2, "N1"));

    // The third write fails: the first two stay and the failure names it.
    const Octets failing = encode({
        {analog_value, {{P::PRESENT_VALUE, {}, {0x44, 0x3F, 0x80, 0x00, 0x00}, {}}}},
        {av2, {{P::PRESENT_VALUE, {}, {0x44, 0x3F, 0x80, 0x00, 0x00}, {}}, {P::OBJECT_TYPE, {}, {0x91, 0x02}, {}},
               {P::PRESENT_VALUE, {}, real_7, {}}}},
    });
    outcome = handle_write_property_multiple_detailed(database, failing);
    const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    // The second object counts as written although its object type write failed, because its
    // present value had already been stored.
    EXPECT_EQ(failed->written, (std::vector<ObjectIdentifier>{analog_value, av2}));
    EXPECT_EQ(failed->error, protocol(ErrorClass::PROPERTY, ErrorCode::WRITE_ACCESS_DENIED));
    EXPECT_EQ(failed->reference, (BACnetObjectPropertyReference{av2, P::OBJECT_TYPE, std::nullopt}));
    // 0x3F800000 is 1.0, so the write made before the failure replaced the earlier 7.0 and was not
    // rolled back.
    EXPECT_EQ(av1().present_value(), PropertyValue(PropertyValue::Real{1.0F}));

    // Malformed: rejected before any write, a formal error after one.
    const Octets first_only = encode({{analog_value, {{P::PRESENT_VALUE, {}, real_7, {}}}}});
    Octets truncated_second = first_only;
    // The final 0x09 announces a one-octet property identifier that is not there. The first object
    // is still written, so the handler does not need the whole request to decode before it starts
    // writing.
    const Octets second_start = {0x0C, 0x00, 0x80, 0x00, 0x02, 0x1E, 0x09};  // AV 2, list opened, cut short
    truncated_second.insert(truncated_second.end(), second_start.begin(), second_start.end());
    outcome = handle_write_property_multiple_detailed(database, truncated_second);
    failed = std::get_if<WritePropertyMultipleFailed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->written, std::vector<ObjectIdentifier>{analog_value});
    EXPECT_EQ(failed->error, protocol(ErrorClass::SERVICES, ErrorCode::INVALID_TAG));

    // Dropping three octets removes both closing tags and the last octet of the Real, so the very
    // first write cannot be decoded and nothing is written.
    outcome = handle_write_property_multiple_detailed(database, Octets(first_only.begin(), first_only.end() - 3));
    EXPECT_TRUE(std::holds_alternative<WritePropertyMultipleRejected>(outcome));
    outcome = handle_write_property_multiple_detailed(database, Octets{0x0C, 0x00});
    EXPECT_TRUE(std::holds_alternative<WritePropertyMultipleRejected>(outcome));
}

TEST(DecodeWritePropertyValue, ShapesTheValueByProperty) {
    // One stage is 13 octets: Real 10.0, a bit string with one used bit, and Real 1.0.
    const Octets stage = {0x44, 0x41, 0x20, 0x00, 0x00, 0x82, 0x07, 0x80, 0x44, 0x3F, 0x80, 0x00, 0x00};
    Octets two_stages = stage;
    two_stages.insert(two_stages.end(), stage.begin(), stage.end());
    const PropertyValue stage_element = PropertyValue::ApplicationData{stage};

    // No octets at all mean an empty list for a list property, whereas the same input for a
    // present value is an encoding error.
    EXPECT_EQ(decode_write_property_value(P::FAULT_SIGNALS, {}, {}), PropertyValue(PropertyValue::List{}));
    // The octets come back unchanged as one block, without being split or interpreted.
    EXPECT_EQ(decode_write_property_value(P::RECIPIENT_LIST, {}, stage),
              PropertyValue(PropertyValue::ApplicationData{stage}));
    // Without an index the 26 octets are split into two elements of 13, each kept as raw
    // application data.
    EXPECT_EQ(decode_write_property_value(P::STAGES, {}, two_stages),
              PropertyValue(PropertyValue::List{{stage_element, stage_element}}));
    EXPECT_EQ(decode_write_property_value(P::STAGES, {}, {}), PropertyValue(PropertyValue::List{}));
    // With an index the value must be exactly one element. Two elements or none give an encoding
    // error, as does a stage that is one octet short.
    EXPECT_EQ(decode_write_property_value(P::STAGES, 2, stage), stage_element);
    const Error invalid = protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_ENCODING);
    EXPECT_EQ(decode_write_property_value(P::STAGES, 2, two_stages).error(), invalid);
    EXPECT_EQ(decode_write_property_value(P::STAGES, 2, {}).error(), invalid);
    EXPECT_EQ(decode_write_property_value(P::STAGES, {}, Octets(stage.begin(), stage.end() - 1)).error(), invalid);
    EXPECT_EQ(decode_write_property_value(P::PRESENT_VALUE, {}, Octets{0x44, 0x00, 0x00}).error(), invalid);
    // Index 0 is the element count, an ordinary application value.
    EXPECT_EQ(decode_write_property_value(P::STAGES, 0, Octets{0x21, 0x02}), PropertyValue(PropertyValue::Unsigned{2}));
    // Event parameters as an opaque context-255 block.
    EXPECT_EQ(decode_write_property_value(P::EVENT_PARAMETERS, {}, Octets{0xFE, 0xFF, 0x21, 0x05, 0xFF, 0xFF}),
              PropertyValue(PropertyValue::OctetString{{0x21, 0x05}}));
    // The closing tag takes two octets, 0xFF and the tag number 0xFF. With the second one missing
    // the block is never closed.
    EXPECT_EQ(decode_write_property_value(P::EVENT_PARAMETERS, {}, Octets{0xFE, 0xFF, 0x21, 0x05, 0xFF}).error(), invalid);
}

}  // namespace
}  // namespace bacnet::property_access_test
