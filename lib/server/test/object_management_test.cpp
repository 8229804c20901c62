// CreateObject and DeleteObject served over the loopback datalink, and the
// Device object's Object_List following them.
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/multistate.hpp"
#include "handlers/object_management.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/read_property.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bacnet::server_test::object_management_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using C = ConfirmedServiceChoice;

// Must match the Device object that device_database() supplies: hosted_database() looks it up by
// this identifier and uses the result without a null check.
const ObjectIdentifier device_id{T::DEVICE, 77};
const ObjectIdentifier output_id{T::BINARY_OUTPUT, 7};

constexpr auto create_choice = static_cast<std::uint8_t>(C::CREATE_OBJECT.value);
constexpr auto delete_choice = static_cast<std::uint8_t>(C::DELETE_OBJECT.value);

// Device 77 listing itself and BO 7, with MSV 1 and MSV 3 unlisted.
ObjectDatabase hosted_database() {
    // The EXPECT macros here record a failure and carry on, as they must in a function that
    // returns a value: an ASSERT needs a void return.
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(7, "BO 7"))));
    EXPECT_TRUE(database.add(std::make_unique<MultiStateValueObject>(*MultiStateValueObject::create(1, "MSV 1", 3))));
    EXPECT_TRUE(database.add(std::make_unique<MultiStateValueObject>(*MultiStateValueObject::create(3, "MSV 3", 3))));
    // Sets the list outright, so it holds exactly these two entries whatever was added above. MSV
    // 1 and MSV 3 occupy instance numbers without appearing in Object_List, and the list tests
    // rely on this starting point.
    dynamic_cast<DeviceObject*>(database.get_mut(device_id))->set_object_list({device_id, output_id});
    return database;
}

// Application-tagged octets of one value. A failed encoding is reported and yields empty octets,
// so the caller's comparison still runs instead of dereferencing an empty result.
Octets encoded(const PropertyValue& value) {
    auto octets = encoded_property_value(value);
    EXPECT_TRUE(octets);
    return octets ? *octets : Octets{};
}

Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const ByteBuffer& data) {
    // Header of an unsegmented Confirmed-Request: 0x00 is the PDU type with no segmentation flags,
    // 0x05 says the client takes APDUs of up to 1476 octets. The service data follows the choice
    // directly.
    Octets apdu = {0x00, 0x05, invoke_id, choice};
    apdu.insert(apdu.end(), data.span().begin(), data.span().end());
    return apdu;
}

// One entry of a CreateObject initial value list. Priority defaults to absent, so most entries
// give just a property and a value; a number matters only for a commandable property.
struct Initial {
    PropertyIdentifier property;
    PropertyValue value;
    std::optional<std::uint8_t> priority = std::nullopt;
};

// Encodes the service data alone, without the APDU header, so it serves both confirmed() and a
// direct call to the handler. The order of the initial values is kept, which the element number in
// a refusal depends on.
ByteBuffer create_data(ObjectSpecifier specifier, const std::vector<Initial>& initials = {}) {
    CreateObjectRequest request{std::move(specifier), {}};
    for (const auto& initial : initials) {
        // The std::nullopt is the array index: each initial value addresses a whole property.
        request.initial_values.push_back({initial.property, std::nullopt, encoded(initial.value), initial.priority});
    }
    ByteBuffer data;
    EXPECT_TRUE(CreateObjectRequest::encode(request, data));
    return data;
}

// By type, the server picks the instance number; by identifier, the request fixes it.
ObjectSpecifier by_type(ObjectType type) { return {ObjectSpecifier::ByType{type}}; }
ObjectSpecifier by_id(ObjectIdentifier id) { return {ObjectSpecifier::ByIdentifier{id}}; }

Octets create_ack(std::uint8_t invoke_id, ObjectIdentifier id) {
    // A Complex-ACK carrying the identifier of the new object. For BV 1 and invoke id 2 it is 30
    // 02 0A C4 01 40 00 01: type 5 in the top ten bits, instance 1 in the lower 22.
    return concat({{0x30, invoke_id, create_choice}, encoded(PropertyValue(id))});
}
Octets error_pdu(std::uint8_t invoke_id, std::uint8_t choice, ErrorClass error_class, ErrorCode error_code) {
    // An Error PDU with class and code as application-tagged enumerations. 0x91 announces a single
    // content octet, so this holds only for classes and codes up to 255.
    return {0x50,
            invoke_id,
            choice,
            0x91,
            static_cast<std::uint8_t>(error_class.value),
            0x91,
            static_cast<std::uint8_t>(error_code.value)};
}

// A refused CreateObject: the formal body, [0] class and code, [1] the
// 1-based initial value refused (0 for none).
Octets create_error(std::uint8_t invoke_id, ErrorClass error_class, ErrorCode error_code, std::uint8_t element) {
    // Unlike error_pdu(), class and code sit between the opening and closing tags 0x0E and 0x0F,
    // and 0x19 introduces a one-octet element number, so elements above 255 cannot be expressed.
    return {0x50,
            invoke_id,
            create_choice,
            0x0E,
            0x91,
            static_cast<std::uint8_t>(error_class.value),
            0x91,
            static_cast<std::uint8_t>(error_code.value),
            0x0F,
            0x19,
            element};
}

class ObjectManagement : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every TEST_F starts from its own
    // hosted_database() and may create and delete freely.
    ObjectManagement() : fixture(ServerConfig{}, std::nullopt, hosted_database(), {}) {}

    // Sends the request and returns the raw reply. When no reply comes the optional is empty,
    // which compares unequal to any expected octets and so fails the test.
    std::optional<Octets> create(std::uint8_t invoke_id, ObjectSpecifier specifier,
                                 const std::vector<Initial>& initials = {}) {
        return fixture.exchange(confirmed(invoke_id, create_choice, create_data(std::move(specifier), initials)));
    }
    std::optional<Octets> remove(std::uint8_t invoke_id, ObjectIdentifier id) {
        ByteBuffer data;
        EXPECT_TRUE(DeleteObjectRequest::encode({id}, data));
        return fixture.exchange(confirmed(invoke_id, delete_choice, data));
    }
    // The value octets read, or the whole reply when it is no Complex-ACK.
    Octets read(std::uint8_t invoke_id, ObjectIdentifier id, PropertyIdentifier property) {
        ByteBuffer data;
        EXPECT_TRUE(ReadPropertyRequest::encode({id, property, std::nullopt}, data));
        const auto reply = fixture.exchange(confirmed(invoke_id, static_cast<std::uint8_t>(C::READ_PROPERTY.value), data));
        // No reply gives empty octets, which differ from each value and error the tests expect.
        if (!reply) return {};
        // The size test comes first, so that indexing and the subspan(3) below stay in bounds.
        // Returning other replies whole lets a test compare an Error PDU with
        // unknown_object_reply().
        if (reply->size() < 3 || (*reply)[0] != 0x30) return *reply;
        // Skips the PDU type, invoke id and service choice; what remains is the ReadProperty-ACK
        // service data.
        auto ack = ReadPropertyACK::decode(std::span<const std::uint8_t>(*reply).subspan(3));
        EXPECT_TRUE(ack);
        return ack ? ack->value : Octets{};
    }
    Octets object_list(std::uint8_t invoke_id) { return read(invoke_id, device_id, P::OBJECT_LIST); }

    ServerFixture fixture;
};

// A whole array is read as its elements back to back, with no count in front. Each identifier
// takes five octets, so a list of two is ten octets long, and the order of the ids matters.
Octets listed(std::initializer_list<ObjectIdentifier> ids) {
    Octets out;
    for (const auto id : ids) {
        const auto octets = encoded(PropertyValue(id));
        out.insert(out.end(), octets.begin(), octets.end());
    }
    return out;
}
Octets text(std::string value) { return encoded(PropertyValue::CharacterString{std::move(value)}); }
Octets unknown_object_reply(std::uint8_t invoke_id) {
    return error_pdu(invoke_id, static_cast<std::uint8_t>(C::READ_PROPERTY.value), ErrorClass::OBJECT,
                     ErrorCode::UNKNOWN_OBJECT);
}

// The cases share one database, so earlier creations affect later ones. With MSV 1 and MSV 3
// present, creation by type takes the lowest free instance: first 2, then 4. BO 7 does not raise
// the first BO above 1. 4194303 is the largest number that fits in 22 bits.
TEST_F(ObjectManagement, CreatesEachCreatableTypeWithDefaultName) {
    struct Case {
        ObjectSpecifier specifier;
        ObjectIdentifier expected;
        std::string name;
    };
    const Case cases[] = {
        {by_type(T::MULTI_STATE_VALUE), {T::MULTI_STATE_VALUE, 2}, "ObjectType::MULTI_STATE_VALUE-2"},
        {by_type(T::MULTI_STATE_VALUE), {T::MULTI_STATE_VALUE, 4}, "ObjectType::MULTI_STATE_VALUE-4"},
        {by_type(T::BINARY_OUTPUT), {T::BINARY_OUTPUT, 1}, "ObjectType::BINARY_OUTPUT-1"},
        {by_type(T::BINARY_VALUE), {T::BINARY_VALUE, 1}, "ObjectType::BINARY_VALUE-1"},
        {by_type(T::BINARY_INPUT), {T::BINARY_INPUT, 1}, "ObjectType::BINARY_INPUT-1"},
        {by_type(T::ANALOG_INPUT), {T::ANALOG_INPUT, 1}, "ObjectType::ANALOG_INPUT-1"},
        {by_type(T::ANALOG_OUTPUT), {T::ANALOG_OUTPUT, 1}, "ObjectType::ANALOG_OUTPUT-1"},
        {by_type(T::MULTI_STATE_INPUT), {T::MULTI_STATE_INPUT, 1}, "ObjectType::MULTI_STATE_INPUT-1"},
        {by_id({T::MULTI_STATE_OUTPUT, 4194303}), {T::MULTI_STATE_OUTPUT, 4194303},
         "ObjectType::MULTI_STATE_OUTPUT-4194303"},
        {by_id({T::ANALOG_INPUT, 9}), {T::ANALOG_INPUT, 9}, "ObjectType::ANALOG_INPUT-9"},
    };
    // Each case uses two invoke ids, one to create and one to read back, so the ten cases take 1
    // to 20 and stay clear of 100 and 101 below.
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create(invoke_id, c.specifier), create_ack(invoke_id, c.expected));
        EXPECT_EQ(read(invoke_id + 1, c.expected, P::OBJECT_NAME), text(c.name));
        invoke_id += 2;
    }
    // Created with no units, and multi-state objects with two states.
    EXPECT_EQ(read(100, {T::ANALOG_INPUT, 9}, P::UNITS), encoded(PropertyValue::Enumerated{95}));
    EXPECT_EQ(read(101, {T::MULTI_STATE_OUTPUT, 4194303}, P::NUMBER_OF_STATES), encoded(PropertyValue::Unsigned{2}));
}

TEST_F(ObjectManagement, AppliesInitialValuesInOrder) {
    const ObjectIdentifier pump{T::BINARY_VALUE, 1};
    EXPECT_EQ(create(1, by_type(T::BINARY_VALUE),
                     {{P::OBJECT_NAME, PropertyValue::CharacterString{"Pump"}},
                      {P::OUT_OF_SERVICE, PropertyValue::Boolean{true}},
                      {P::PRESENT_VALUE, PropertyValue::Enumerated{1}, 8}}),
              create_ack(1, pump));
    EXPECT_EQ(read(2, pump, P::OBJECT_NAME), text("Pump"));
    EXPECT_EQ(read(3, pump, P::PRESENT_VALUE), encoded(PropertyValue::Enumerated{1}));
    // Priority_Array as sixteen slots: seven NULLs, then the enumerated value 1 in slot 8, then
    // eight NULLs. This shows that the priority of the initial value was honoured, not just the
    // value.
    Octets slots(7, 0x00);
    slots.insert(slots.end(), {0x91, 0x01});
    slots.insert(slots.end(), 8, 0x00);
    EXPECT_EQ(read(4, pump, P::PRIORITY_ARRAY), slots);
    // The new name is indexed: the default name is free again, "Pump" is not.
    EXPECT_EQ(create(5, by_id({T::ANALOG_INPUT, 1}), {{P::OBJECT_NAME, PropertyValue::CharacterString{"Pump"}}}),
              create_error(5, ErrorClass::OBJECT, ErrorCode::DUPLICATE_NAME, 1));
    // Instance 1 is the pump, so the next creation by type gets 2.
    EXPECT_EQ(create(6, by_type(T::BINARY_VALUE)), create_ack(6, {T::BINARY_VALUE, 2}));
}

TEST_F(ObjectManagement, RefusedCreationsLeaveNothingBehind) {
    struct Case {
        const char* what;
        ObjectSpecifier specifier;
        std::vector<Initial> initials;
        ErrorClass error_class;
        ErrorCode error_code;
        std::uint8_t element;
        // The identifier that must stay unknown after the refusal. Left empty where there is
        // nothing to look for: no instance is known for the Device, and the object with the
        // existing identifier is meant to remain.
        std::optional<ObjectIdentifier> absent;
    };
    // Element 0 means the object itself was refused; otherwise it points at the initial value at
    // fault. With "Fan", the name is accepted and the second value fails, so element is 2 and BV 1
    // must be gone again. In the last case two values pass, then present value 3 exceeds the two
    // default states, giving element 3.
    const Case cases[] = {
        // Types the device hosts but does not create, and types it does not
        // support at all.
        {"analog value", by_type(T::ANALOG_VALUE), {}, ErrorClass::OBJECT, ErrorCode::DYNAMIC_CREATION_NOT_SUPPORTED,
         0, ObjectIdentifier{T::ANALOG_VALUE, 1}},
        {"loop by identifier", by_id({T::LOOP, 7}), {}, ErrorClass::OBJECT, ErrorCode::DYNAMIC_CREATION_NOT_SUPPORTED,
         0, ObjectIdentifier{T::LOOP, 7}},
        {"device by type", by_type(T::DEVICE), {}, ErrorClass::OBJECT, ErrorCode::DYNAMIC_CREATION_NOT_SUPPORTED, 0,
         std::nullopt},
        {"channel", by_type(T::CHANNEL), {}, ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE, 0,
         ObjectIdentifier{T::CHANNEL, 1}},
        {"proprietary type", by_id({ObjectType{700}, 1}), {}, ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE, 0,
         ObjectIdentifier{ObjectType{700}, 1}},
        {"existing identifier", by_id(output_id), {}, ErrorClass::OBJECT,
         ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS, 0, std::nullopt},
        {"initial name taken", by_type(T::BINARY_INPUT),
         {{P::OBJECT_NAME, PropertyValue::CharacterString{"Test Device"}}}, ErrorClass::OBJECT,
         ErrorCode::DUPLICATE_NAME, 1, ObjectIdentifier{T::BINARY_INPUT, 1}},
        {"present value of the wrong kind", by_type(T::BINARY_VALUE),
         {{P::OBJECT_NAME, PropertyValue::CharacterString{"Fan"}}, {P::PRESENT_VALUE, PropertyValue::Real{1.0f}}},
         ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_TYPE, 2, ObjectIdentifier{T::BINARY_VALUE, 1}},
        {"property it lacks", by_id({T::ANALOG_OUTPUT, 3}), {{P::NUMBER_OF_STATES, PropertyValue::Unsigned{4}}},
         ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY, 1, ObjectIdentifier{T::ANALOG_OUTPUT, 3}},
        {"property it refuses", by_id({T::ANALOG_OUTPUT, 3}), {{P::UNITS, PropertyValue::Enumerated{62}}},
         ErrorClass::PROPERTY, ErrorCode::WRITE_ACCESS_DENIED, 1, ObjectIdentifier{T::ANALOG_OUTPUT, 3}},
        {"third of three refused", by_type(T::MULTI_STATE_VALUE),
         {{P::OUT_OF_SERVICE, PropertyValue::Boolean{true}},
          {P::DESCRIPTION, PropertyValue::CharacterString{"Stages"}},
          {P::PRESENT_VALUE, PropertyValue::Unsigned{3}}},
         ErrorClass::PROPERTY, ErrorCode::VALUE_OUT_OF_RANGE, 3, ObjectIdentifier{T::MULTI_STATE_VALUE, 2}},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(create(invoke_id, c.specifier, c.initials),
                  create_error(invoke_id, c.error_class, c.error_code, c.element));
        if (c.absent) {
            EXPECT_EQ(read(invoke_id + 1, *c.absent, P::OBJECT_NAME), unknown_object_reply(invoke_id + 1));
        }
        invoke_id += 2;
    }
    // The name "Fan" was released with its object, and Object_List is as set.
    EXPECT_EQ(create(50, by_id({T::BINARY_INPUT, 5}), {{P::OBJECT_NAME, PropertyValue::CharacterString{"Fan"}}}),
              create_ack(50, {T::BINARY_INPUT, 5}));
    // Deleted before the list is read, because a created object is added to Object_List and would
    // hide whether the refused ones left an entry.
    EXPECT_EQ(remove(51, {T::BINARY_INPUT, 5}), (Octets{0x20, 51, delete_choice}));
    EXPECT_EQ(object_list(52), listed({device_id, output_id}));
}

// The server neither moves on to instance 2 nor invents another name when the default name is
// taken. Element is 0 because no initial value caused the refusal.
TEST_F(ObjectManagement, DefaultNameHeldByAnotherObjectIsRefused) {
    EXPECT_EQ(create(1, by_id({T::ANALOG_INPUT, 2}),
                     {{P::OBJECT_NAME, PropertyValue::CharacterString{"ObjectType::BINARY_VALUE-1"}}}),
              create_ack(1, {T::ANALOG_INPUT, 2}));
    EXPECT_EQ(create(2, by_type(T::BINARY_VALUE)), create_error(2, ErrorClass::OBJECT, ErrorCode::DUPLICATE_NAME, 0));
    EXPECT_EQ(read(3, {T::BINARY_VALUE, 1}, P::OBJECT_NAME), unknown_object_reply(3));
}

TEST_F(ObjectManagement, DeleteObjectRefusals) {
    struct Case {
        ObjectIdentifier id;
        ErrorCode error_code;
    };
    // Device 5 gets the same answer as Device 77 rather than UNKNOWN_OBJECT, so the type decides
    // before the instance does. BO 8 is unknown although BO 7 exists: type and instance must both
    // match.
    const Case cases[] = {
        {device_id, ErrorCode::OBJECT_DELETION_NOT_PERMITTED},
        {{T::DEVICE, 5}, ErrorCode::OBJECT_DELETION_NOT_PERMITTED},
        {{T::NETWORK_PORT, 1}, ErrorCode::OBJECT_DELETION_NOT_PERMITTED},
        {{T::ANALOG_INPUT, 99}, ErrorCode::UNKNOWN_OBJECT},
        {{T::BINARY_OUTPUT, 8}, ErrorCode::UNKNOWN_OBJECT},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.id));
        EXPECT_EQ(remove(invoke_id, c.id), error_pdu(invoke_id, delete_choice, ErrorClass::OBJECT, c.error_code));
        ++invoke_id;
    }
    // The Device still answers under its own name after the attempts to delete it.
    EXPECT_EQ(read(invoke_id, device_id, P::OBJECT_NAME), text("Test Device"));
}

// New objects go to the end of the list, and a deletion closes the gap without reordering the
// rest.
TEST_F(ObjectManagement, ObjectListFollowsCreateAndDelete) {
    EXPECT_EQ(object_list(1), listed({device_id, output_id}));
    const ObjectIdentifier created{T::BINARY_VALUE, 1};
    EXPECT_EQ(create(2, by_type(T::BINARY_VALUE)), create_ack(2, created));
    EXPECT_EQ(object_list(3), listed({device_id, output_id, created}));

    EXPECT_EQ(remove(4, output_id), (Octets{0x20, 4, delete_choice}));
    EXPECT_EQ(read(5, output_id, P::OBJECT_NAME), unknown_object_reply(5));
    EXPECT_EQ(object_list(6), listed({device_id, created}));
    // A second delete finds nothing, and the list stays as it is.
    EXPECT_EQ(remove(7, output_id), error_pdu(7, delete_choice, ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT));
    EXPECT_EQ(remove(8, created), (Octets{0x20, 8, delete_choice}));
    EXPECT_EQ(object_list(9), listed({device_id}));
    // The freed instance and name are taken again.
    EXPECT_EQ(create(10, by_type(T::BINARY_VALUE)), create_ack(10, created));
    EXPECT_EQ(object_list(11), listed({device_id, created}));
}

TEST_F(ObjectManagement, UndecodableRequestsAnswerServicesOther) {
    // An opening tag [0] followed by a context tag that announces one content octet, which is
    // missing.
    const Octets garbage = {0x0E, 0x09};
    EXPECT_EQ(fixture.exchange(concat({{0x00, 0x05, 1, create_choice}, garbage})),
              create_error(1, ErrorClass::SERVICES, ErrorCode::OTHER, 0));
    // 0xC4 announces an object identifier of four octets, but only two follow. DeleteObject
    // answers with the plain error form, CreateObject above with its own form and element 0.
    EXPECT_EQ(fixture.exchange(Octets{0x00, 0x05, 2, delete_choice, 0xC4, 0x00, 0x00}),
              error_pdu(2, delete_choice, ErrorClass::SERVICES, ErrorCode::OTHER));
    // Nothing at all lacks the object: Reject MISSING_REQUIRED_PARAMETER.
    EXPECT_EQ(fixture.exchange(Octets{0x00, 0x05, 3, delete_choice}), (Octets{0x60, 3, 0x05}));
}

// The size limit, on the handler alone.
TEST(ObjectCreation, RefusedOnceTheDatabaseHoldsTenThousandObjects) {
    ObjectDatabase database = device_database();
    // Adds instances 1 to 9998. With the one object from device_database() that makes 9999, so the
    // first creation below reaches 10000 and the second is refused.
    for (std::uint32_t instance = 1; instance < 9999; ++instance) {
        ASSERT_TRUE(database.add(std::make_unique<BinaryValueObject>(
            *BinaryValueObject::create(instance, fmt::format("BV {}", instance)))));
    }
    ByteBuffer first;
    // The handler takes service data without an APDU header. The temporary buffer lives until the
    // end of the full expression, so the span stays valid during the call.
    ASSERT_TRUE(handle_create_object(database, create_data(by_type(T::BINARY_INPUT)).span(), first));
    EXPECT_EQ(database.size(), 10000u);
    // A separate buffer, so that the size check below shows that a refusal writes no reply octets.
    ByteBuffer second;
    auto refused = handle_create_object(database, create_data(by_type(T::BINARY_INPUT)).span(), second);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().error.is_protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_FOR_OBJECT));
    EXPECT_EQ(refused.error().element, 0u);
    EXPECT_EQ(second.span().size(), 0u);
    EXPECT_EQ(database.size(), 10000u);
}

}  // namespace
}  // namespace bacnet::server_test::object_management_test
