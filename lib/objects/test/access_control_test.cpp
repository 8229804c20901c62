/*
 * Tests seven access control object types against a table of expectations. type_cases describes
 * each type as a TypeCase, and the AccessTypes fixture runs the same four tests on every entry:
 * fresh reads, accepted writes, refused writes and the instance limit. The AccessDoor fixture then
 * covers what the door adds, namely priority slots, clamping and rollback tokens. Many checks take
 * a snapshot with everything() and compare it after an operation, which catches side effects on
 * unrelated properties. Each test gets a fresh object from SetUp, so no state passes between
 * tests.
 */
#include "bacnet/objects/access_control.hpp"

#include "bacnet/objects/application_input.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::access_control_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using R = Result<PropertyValue>;
using test::enumerated;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

// Serves both as the reading of an empty priority slot and as the value written to relinquish one.
const PropertyValue null = V::Null{};
// What an empty array or list reads as when it is read without an index.
const PropertyValue empty_list = V::List{};
// [2] an unspecified Date and Time.
const PropertyValue unspecified_stamp =
    V::ApplicationData{{0x2E, 0xA4, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F}};
// The same ten octets as inside unspecified_stamp, without the enclosing 0x2E and 0x2F. The two
// forms are not interchangeable: Expiration_Time refuses the enclosed one.
const PropertyValue unspecified_date_time =
    V::ApplicationData{{0xA4, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4, 0xFF, 0xFF, 0xFF, 0xFF}};

// Creates a T and moves it to the heap as an ObjectPtr, which gives every type the same signature,
// so that it fits the make field of TypeCase. A creation error is passed on unchanged.
template <class T>
Result<ObjectPtr> make(std::uint32_t instance, std::string name) {
    auto object = T::create(instance, std::move(name));
    if (!object) return fail(object.error());
    return ObjectPtr(std::make_unique<T>(std::move(*object)));
}

// Without an index the whole property is read; index 0 of an array reads its size.
Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) {
    return object.read_property(id, index);
}

// Priority comes before index here, the reverse of write_property, so a test that writes one array
// element has to pass an explicit {} for the priority.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}, BACnetObject::ArrayIndex index = {}) {
    return object.write_property(id, index, std::move(value), priority);
}

/// Every listed property with what it reads, Property_List included.
std::vector<std::pair<PropertyIdentifier, Result<PropertyValue>>> everything(const BACnetObject& object) {
    std::vector<std::pair<PropertyIdentifier, Result<PropertyValue>>> reads;
    // The Result is kept whole, so a read that fails also takes part in a comparison of two
    // snapshots.
    for (auto id : object.property_list()) reads.emplace_back(id, read(object, id));
    // property_list() does not contain Property_List itself, so it is added by hand.
    reads.emplace_back(P::PROPERTY_LIST, read(object, P::PROPERTY_LIST));
    return reads;
}

// A write that has to fail, with the exact error code expected.
struct Refusal {
    PropertyIdentifier property;
    PropertyValue value;
    ErrorCode code;
};

// One access type: how to make it, its Property_List, the initial value of
// each type-specific property, which of them are arrays (all empty), the
// writes it accepts beyond Description and Out_Of_Service (each different
// from the initial value), those it refuses, and what the standard requires
// of it.
struct TypeCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made only of
    // letters, digits and underscores.
    const char* name;
    ObjectType type;
    std::function<Result<ObjectPtr>(std::uint32_t, std::string)> make;
    // Compared as a whole with property_list(), so the order counts.
    std::vector<PropertyIdentifier> property_list;
    // Every entry is also read with index 1, unless it is an array, to show that the index is
    // ignored.
    std::vector<std::pair<PropertyIdentifier, PropertyValue>> initial;
    // Each is read with index 0 and index 1, expecting a size of 0 and INVALID_ARRAY_INDEX.
    std::vector<PropertyIdentifier> arrays;
    // Written in this order to one object, each entry being read back before the next is written.
    std::vector<std::pair<PropertyIdentifier, PropertyValue>> accepted;
    // Appended to the refusals common to all types.
    std::vector<Refusal> refused;
    // Compared in order with required_properties(), Property_List included.
    std::vector<PropertyIdentifier> required;

    // Derived from the expected list, so a case needs no separate flag that could disagree with
    // it.
    bool has_out_of_service() const { return std::ranges::count(property_list, P::OUT_OF_SERVICE) != 0; }
};

// Rights, user and credential have no Out_Of_Service.
std::vector<PropertyIdentifier> with_common(std::vector<PropertyIdentifier> own,
                                            std::vector<PropertyIdentifier> after = {}, bool out_of_service = true) {
    // The type's own properties go between Object_Type and Status_Flags, and those in after follow
    // Reliability. For the access user this gives 4 + 2 + 1 + 1 + 1 = 9 entries, with no
    // Out_Of_Service.
    std::vector<PropertyIdentifier> list = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE};
    list.insert(list.end(), own.begin(), own.end());
    list.push_back(P::STATUS_FLAGS);
    if (out_of_service) list.push_back(P::OUT_OF_SERVICE);
    list.push_back(P::RELIABILITY);
    list.insert(list.end(), after.begin(), after.end());
    return list;
}

// The four every object has, around the type's own required properties.
std::vector<PropertyIdentifier> required(std::vector<PropertyIdentifier> own) {
    // Description is left out because it is optional, although every type lists it. Property_List
    // closes the list here, whereas with_common omits it.
    std::vector<PropertyIdentifier> list = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE};
    list.insert(list.end(), own.begin(), own.end());
    list.push_back(P::PROPERTY_LIST);
    return list;
}

// Builds the expectations for all types. In the encoded constants the year octet counts from 1900,
// so 0x7E, which is 126, means 2026. The object identifier 0x083FFFFF is type 32 shifted left by
// 22 bits plus instance 0x3FFFFF, the highest one.
std::vector<TypeCase> type_cases() {
    using E = ErrorCode;
    // Used only in writes that are refused. It is not empty, so if one were stored the property
    // would no longer match its earlier reading.
    const PropertyValue door_list = V::List{{ObjectIdentifier{ObjectType::ACCESS_DOOR, 1}}};
    // [1] (Access Credential, 4194303): no credential.
    const PropertyValue no_credential = V::ApplicationData{{0x1C, 0x08, 0x3F, 0xFF, 0xFF}};
    // 2026-01-15, a Thursday, 08:00:00.00.
    const PropertyValue some_date_time =
        V::ApplicationData{{0xA4, 0x7E, 0x01, 0x0F, 0x04, 0xB4, 0x08, 0x00, 0x00, 0x00}};
    // Lists that are not arrays, such as Credentials, Entry_Points and Reason_For_Disable, appear
    // in initial but not in arrays, because they ignore an index. Priority_Array is left out of
    // arrays for another reason: it has 16 elements, not none. Several cases also write a
    // Present_Value that the type does not have; the expected answer is WRITE_ACCESS_DENIED,
    // although reading an absent property gives UNKNOWN_PROPERTY.
    return {
        {"AccessDoor",
         ObjectType::ACCESS_DOOR,
         make<AccessDoorObject>,
         with_common({P::PRESENT_VALUE, P::DOOR_STATUS, P::LOCK_STATUS, P::SECURED_STATUS, P::DOOR_ALARM_STATE,
                      P::DOOR_MEMBERS},
                     {P::PRIORITY_ARRAY, P::RELINQUISH_DEFAULT, P::EVENT_STATE, P::CURRENT_COMMAND_PRIORITY,
                      P::DOOR_PULSE_TIME, P::DOOR_EXTENDED_PULSE_TIME, P::DOOR_OPEN_TOO_LONG_TIME}),
         {{P::PRESENT_VALUE, enumerated(0)},
          {P::DOOR_STATUS, enumerated(0)},
          {P::LOCK_STATUS, enumerated(0)},
          {P::SECURED_STATUS, enumerated(0)},
          {P::DOOR_ALARM_STATE, enumerated(0)},
          {P::DOOR_MEMBERS, empty_list},
          {P::EVENT_STATE, enumerated(0)},
          {P::RELINQUISH_DEFAULT, enumerated(0)},
          {P::PRIORITY_ARRAY, V::List{std::vector<PropertyValue>(16, null)}},
          {P::CURRENT_COMMAND_PRIORITY, null},
          {P::DOOR_PULSE_TIME, unsigned_value(0)},
          {P::DOOR_EXTENDED_PULSE_TIME, unsigned_value(0)},
          {P::DOOR_OPEN_TOO_LONG_TIME, unsigned_value(0)}},
         {P::DOOR_MEMBERS},
         {{P::PRESENT_VALUE, enumerated(2)}, {P::RELINQUISH_DEFAULT, enumerated(3)}},
         {{P::PRESENT_VALUE, unsigned_value(1), E::INVALID_DATA_TYPE},
          {P::RELINQUISH_DEFAULT, enumerated(4), E::VALUE_OUT_OF_RANGE},
          {P::RELINQUISH_DEFAULT, null, E::INVALID_DATA_TYPE},
          {P::PRIORITY_ARRAY, V::List{std::vector<PropertyValue>(16, null)}, E::WRITE_ACCESS_DENIED},
          {P::DOOR_STATUS, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::DOOR_MEMBERS, door_list, E::WRITE_ACCESS_DENIED},
          {P::EVENT_STATE, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::CURRENT_COMMAND_PRIORITY, unsigned_value(1), E::WRITE_ACCESS_DENIED},
          {P::DOOR_PULSE_TIME, unsigned_value(5), E::WRITE_ACCESS_DENIED}},
         required({P::PRESENT_VALUE, P::STATUS_FLAGS, P::OUT_OF_SERVICE, P::RELIABILITY, P::PRIORITY_ARRAY,
                   P::RELINQUISH_DEFAULT, P::EVENT_STATE, P::CURRENT_COMMAND_PRIORITY, P::DOOR_PULSE_TIME,
                   P::DOOR_EXTENDED_PULSE_TIME, P::DOOR_OPEN_TOO_LONG_TIME})},
        {"AccessPoint",
         ObjectType::ACCESS_POINT,
         make<AccessPointObject>,
         with_common({P::ACCESS_EVENT, P::ACCESS_EVENT_TAG, P::ACCESS_EVENT_TIME, P::ACCESS_DOORS, P::EVENT_STATE},
                     {P::AUTHENTICATION_STATUS, P::ACTIVE_AUTHENTICATION_POLICY, P::NUMBER_OF_AUTHENTICATION_POLICIES,
                      P::AUTHORIZATION_MODE, P::ACCESS_EVENT_CREDENTIAL, P::PRIORITY_FOR_WRITING}),
         {{P::ACCESS_EVENT, enumerated(0)},
          {P::ACCESS_EVENT_TAG, unsigned_value(0)},
          {P::ACCESS_EVENT_TIME, unspecified_stamp},
          {P::ACCESS_DOORS, empty_list},
          {P::EVENT_STATE, enumerated(0)},
          {P::AUTHENTICATION_STATUS, enumerated(0)},
          {P::ACTIVE_AUTHENTICATION_POLICY, unsigned_value(0)},
          {P::NUMBER_OF_AUTHENTICATION_POLICIES, unsigned_value(0)},
          {P::AUTHORIZATION_MODE, enumerated(0)},
          {P::ACCESS_EVENT_CREDENTIAL, no_credential},
          {P::PRIORITY_FOR_WRITING, unsigned_value(16)}},
         {P::ACCESS_DOORS},
         {},
         {{P::PRESENT_VALUE, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::ACCESS_EVENT, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::ACCESS_DOORS, door_list, E::WRITE_ACCESS_DENIED},
          {P::ACCESS_EVENT_TIME, unspecified_stamp, E::WRITE_ACCESS_DENIED},
          {P::AUTHORIZATION_MODE, enumerated(2), E::WRITE_ACCESS_DENIED},
          {P::PRIORITY_FOR_WRITING, unsigned_value(1), E::WRITE_ACCESS_DENIED}},
         required({P::ACCESS_EVENT, P::ACCESS_EVENT_TAG, P::ACCESS_EVENT_TIME, P::ACCESS_DOORS, P::EVENT_STATE,
                   P::STATUS_FLAGS, P::OUT_OF_SERVICE, P::RELIABILITY, P::AUTHENTICATION_STATUS,
                   P::ACTIVE_AUTHENTICATION_POLICY, P::NUMBER_OF_AUTHENTICATION_POLICIES, P::AUTHORIZATION_MODE,
                   P::ACCESS_EVENT_CREDENTIAL, P::PRIORITY_FOR_WRITING})},
        {"AccessRights",
         ObjectType::ACCESS_RIGHTS,
         make<AccessRightsObject>,
         with_common({P::GLOBAL_IDENTIFIER, P::POSITIVE_ACCESS_RULES, P::NEGATIVE_ACCESS_RULES}, {P::LOG_ENABLE}, false),
         {{P::GLOBAL_IDENTIFIER, unsigned_value(0)},
          {P::POSITIVE_ACCESS_RULES, empty_list},
          {P::NEGATIVE_ACCESS_RULES, empty_list},
          {P::LOG_ENABLE, V::Boolean{true}}},
         {P::POSITIVE_ACCESS_RULES, P::NEGATIVE_ACCESS_RULES},
         {{P::GLOBAL_IDENTIFIER, unsigned_value(0xFFFF'FFFF'FFFF'FFFFull)}, {P::LOG_ENABLE, V::Boolean{false}}},
         {{P::GLOBAL_IDENTIFIER, V::Signed{5}, E::INVALID_DATA_TYPE},
          {P::LOG_ENABLE, enumerated(0), E::INVALID_DATA_TYPE},
          {P::POSITIVE_ACCESS_RULES, empty_list, E::WRITE_ACCESS_DENIED},
          {P::PRESENT_VALUE, enumerated(1), E::WRITE_ACCESS_DENIED}},
         required({P::GLOBAL_IDENTIFIER, P::POSITIVE_ACCESS_RULES, P::NEGATIVE_ACCESS_RULES, P::STATUS_FLAGS,
                   P::RELIABILITY, P::LOG_ENABLE})},
        {"AccessUser",
         ObjectType::ACCESS_USER,
         make<AccessUserObject>,
         with_common({P::USER_TYPE, P::CREDENTIALS}, {P::GLOBAL_IDENTIFIER}, false),
         {{P::USER_TYPE, enumerated(0)}, {P::CREDENTIALS, empty_list}, {P::GLOBAL_IDENTIFIER, unsigned_value(0)}},
         {},
         {{P::USER_TYPE, enumerated(2)}, {P::GLOBAL_IDENTIFIER, unsigned_value(7)}},
         {{P::USER_TYPE, unsigned_value(2), E::INVALID_DATA_TYPE},
          {P::GLOBAL_IDENTIFIER, enumerated(7), E::INVALID_DATA_TYPE},
          {P::PRESENT_VALUE, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::ASSIGNED_ACCESS_RIGHTS, unsigned_value(1), E::WRITE_ACCESS_DENIED},
          {P::CREDENTIALS, empty_list, E::WRITE_ACCESS_DENIED}},
         required({P::USER_TYPE, P::CREDENTIALS, P::STATUS_FLAGS, P::RELIABILITY, P::GLOBAL_IDENTIFIER})},
        {"AccessZone",
         ObjectType::ACCESS_ZONE,
         make<AccessZoneObject>,
         with_common({P::GLOBAL_IDENTIFIER, P::OCCUPANCY_COUNT, P::ENTRY_POINTS, P::EXIT_POINTS},
                     {P::OCCUPANCY_STATE, P::EVENT_STATE}),
         {{P::GLOBAL_IDENTIFIER, unsigned_value(0)},
          {P::OCCUPANCY_COUNT, unsigned_value(0)},
          {P::ENTRY_POINTS, empty_list},
          {P::EXIT_POINTS, empty_list},
          {P::OCCUPANCY_STATE, enumerated(0)},
          {P::EVENT_STATE, enumerated(0)}},
         {},
         {{P::GLOBAL_IDENTIFIER, unsigned_value(5)}},
         {{P::GLOBAL_IDENTIFIER, V::Signed{5}, E::INVALID_DATA_TYPE},
          {P::PRESENT_VALUE, enumerated(3), E::WRITE_ACCESS_DENIED},
          {P::OCCUPANCY_COUNT, unsigned_value(1), E::WRITE_ACCESS_DENIED},
          {P::OCCUPANCY_STATE, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::ENTRY_POINTS, door_list, E::WRITE_ACCESS_DENIED}},
         required({P::GLOBAL_IDENTIFIER, P::ENTRY_POINTS, P::EXIT_POINTS, P::STATUS_FLAGS, P::OUT_OF_SERVICE,
                   P::RELIABILITY, P::OCCUPANCY_STATE, P::EVENT_STATE})},
        {"AccessCredential",
         ObjectType::ACCESS_CREDENTIAL,
         make<AccessCredentialObject>,
         with_common({P::CREDENTIAL_STATUS, P::ASSIGNED_ACCESS_RIGHTS, P::AUTHENTICATION_FACTORS},
                     {P::GLOBAL_IDENTIFIER, P::REASON_FOR_DISABLE, P::ACTIVATION_TIME, P::EXPIRATION_TIME,
                      P::CREDENTIAL_DISABLE},
                     false),
         {{P::CREDENTIAL_STATUS, enumerated(0)},
          {P::ASSIGNED_ACCESS_RIGHTS, empty_list},
          {P::AUTHENTICATION_FACTORS, empty_list},
          {P::GLOBAL_IDENTIFIER, unsigned_value(0)},
          {P::REASON_FOR_DISABLE, empty_list},
          {P::ACTIVATION_TIME, unspecified_date_time},
          {P::EXPIRATION_TIME, unspecified_date_time},
          {P::CREDENTIAL_DISABLE, enumerated(0)}},
         {P::ASSIGNED_ACCESS_RIGHTS, P::AUTHENTICATION_FACTORS},
         {{P::CREDENTIAL_STATUS, enumerated(1)},
          {P::GLOBAL_IDENTIFIER, unsigned_value(9)},
          {P::ACTIVATION_TIME, some_date_time},
          {P::EXPIRATION_TIME, some_date_time},
          {P::CREDENTIAL_DISABLE, enumerated(2)}},
         {{P::CREDENTIAL_STATUS, V::Boolean{true}, E::INVALID_DATA_TYPE},
          {P::ACTIVATION_TIME, Date{126, 1, 15, 4}, E::INVALID_DATA_TYPE},
          {P::EXPIRATION_TIME, unspecified_stamp, E::INVALID_DATA_TYPE},
          {P::CREDENTIAL_DISABLE, unsigned_value(1), E::INVALID_DATA_TYPE},
          {P::REASON_FOR_DISABLE, V::List{{enumerated(1)}}, E::WRITE_ACCESS_DENIED},
          {P::AUTHENTICATION_FACTORS, V::List{{V::OctetString{{0x01}}}}, E::WRITE_ACCESS_DENIED},
          {P::PRESENT_VALUE, enumerated(1), E::WRITE_ACCESS_DENIED}},
         required({P::CREDENTIAL_STATUS, P::ASSIGNED_ACCESS_RIGHTS, P::AUTHENTICATION_FACTORS, P::STATUS_FLAGS,
                   P::RELIABILITY, P::GLOBAL_IDENTIFIER, P::REASON_FOR_DISABLE, P::ACTIVATION_TIME,
                   P::EXPIRATION_TIME, P::CREDENTIAL_DISABLE})},
        {"CredentialDataInput",
         ObjectType::CREDENTIAL_DATA_INPUT,
         make<CredentialDataInputObject>,
         with_common({P::PRESENT_VALUE, P::UPDATE_TIME, P::SUPPORTED_FORMATS, P::SUPPORTED_FORMAT_CLASSES}),
         // [0] format type undefined, [1] format class 0, [2] no value.
         {{P::PRESENT_VALUE, V::ApplicationData{{0x09, 0x00, 0x19, 0x00, 0x28}}},
          {P::UPDATE_TIME, unspecified_stamp},
          {P::SUPPORTED_FORMATS, empty_list},
          {P::SUPPORTED_FORMAT_CLASSES, empty_list}},
         {P::SUPPORTED_FORMATS, P::SUPPORTED_FORMAT_CLASSES},
         {},
         {{P::PRESENT_VALUE, enumerated(1), E::WRITE_ACCESS_DENIED},
          {P::UPDATE_TIME, V::List{{Date{124, 1, 1, 1}, Time{0, 0, 0, 0}}}, E::WRITE_ACCESS_DENIED}},
         required({P::PRESENT_VALUE, P::UPDATE_TIME, P::SUPPORTED_FORMATS, P::SUPPORTED_FORMAT_CLASSES,
                   P::STATUS_FLAGS, P::OUT_OF_SERVICE, P::RELIABILITY})},
    };
}

// Gives each test its own object of the type under test, with instance 7 and the name access-7,
// both of which the test bodies rely on.
class AccessTypes : public ::testing::TestWithParam<TypeCase> {
protected:
    void SetUp() override {
        auto made = GetParam().make(7, "access-7");
        // A fatal failure in SetUp keeps gtest from running the test body, so the bodies can
        // dereference object without checking it.
        ASSERT_TRUE(made) << to_debug(made.error());
        object = std::move(*made);
    }
    ObjectPtr object;
};

// Reads every property of an untouched object, with and without an index, then checks the lists
// and interfaces it reports about itself.
TEST_P(AccessTypes, FreshObjectReads) {
    const TypeCase& c = GetParam();
    const BACnetObject& o = *object;
    // The identifier and name are available both through accessors and as properties, and the two
    // routes have to agree.
    EXPECT_EQ(o.object_identifier(), (ObjectIdentifier{c.type, 7}));
    EXPECT_EQ(o.object_name(), "access-7");
    EXPECT_EQ(read(o, P::OBJECT_IDENTIFIER), R(ObjectIdentifier{c.type, 7}));
    EXPECT_EQ(read(o, P::OBJECT_NAME), R(text("access-7")));
    EXPECT_EQ(read(o, P::OBJECT_TYPE), R(enumerated(c.type.value)));
    EXPECT_EQ(read(o, P::DESCRIPTION), R(text("")));
    EXPECT_EQ(read(o, P::STATUS_FLAGS), R(V::BitString{4, {0x00}}));
    if (c.has_out_of_service()) {
        EXPECT_EQ(read(o, P::OUT_OF_SERVICE), R(V::Boolean{false}));
    } else {
        // A type without Out_Of_Service has to report it as unknown, not as false.
        EXPECT_TRUE(fails_with(read(o, P::OUT_OF_SERVICE), property(ErrorCode::UNKNOWN_PROPERTY)));
    }
    EXPECT_EQ(read(o, P::RELIABILITY), R(enumerated(Reliability::NO_FAULT_DETECTED.value)));
    for (const auto& [id, value] : c.initial) EXPECT_EQ(read(o, id), R(value)) << to_debug(id);
    // An index with a property that is no array is ignored; an empty array
    // has a size and no element.
    EXPECT_EQ(read(o, P::RELIABILITY, 3), R(enumerated(Reliability::NO_FAULT_DETECTED.value)));
    for (const auto& [id, value] : c.initial) {
        // Real arrays are skipped, since index 1 selects an element there: slot 1 of
        // Priority_Array would read null, not the whole list.
        if (id == P::PRIORITY_ARRAY || std::ranges::count(c.arrays, id) != 0) continue;
        EXPECT_EQ(read(o, id, 1), R(value)) << to_debug(id);
    }
    for (auto id : c.arrays) {
        EXPECT_EQ(read(o, id, 0), R(unsigned_value(0))) << to_debug(id);
        EXPECT_TRUE(fails_with(read(o, id, 1), property(ErrorCode::INVALID_ARRAY_INDEX))) << to_debug(id);
    }
    // None of the types under test has these properties, so an absent property is checked on each
    // of them.
    for (auto absent : {P::UNITS, P::PRIORITY, P::VALUE_SOURCE}) {
        EXPECT_TRUE(fails_with(read(o, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << to_debug(absent);
    }

    EXPECT_EQ(o.property_list(), c.property_list);
    V::List listed;
    // Property_List as a property leaves out the identifier, name and type, which property_list()
    // does contain. That is why its first element is Description.
    for (auto id : c.property_list) {
        if (id != P::OBJECT_IDENTIFIER && id != P::OBJECT_NAME && id != P::OBJECT_TYPE) {
            listed.items.emplace_back(enumerated(id.value));
        }
    }
    EXPECT_EQ(read(o, P::PROPERTY_LIST), R(PropertyValue(listed)));
    EXPECT_EQ(read(o, P::PROPERTY_LIST, 0), R(unsigned_value(listed.items.size())));
    EXPECT_EQ(read(o, P::PROPERTY_LIST, 1), R(enumerated(P::DESCRIPTION.value)));
    // One past the end. For the access user, 9 entries less 3 make 6, so index 7 has to fail.
    EXPECT_TRUE(fails_with(read(o, P::PROPERTY_LIST, static_cast<std::uint32_t>(listed.items.size() + 1)),
                           property(ErrorCode::INVALID_ARRAY_INDEX)));

    // Only the door is expected to offer the CovReporter interface; for the other types the cast
    // has to give null.
    const bool door = c.type == ObjectType::ACCESS_DOOR;
    EXPECT_EQ(o.as<CovReporter>() != nullptr, door);
    // Compares the order as well as the contents.
    EXPECT_EQ(o.required_properties(), c.required);
    EXPECT_TRUE(o.property_metadata().empty());
    // The door names its writable properties; the others keep the default
    // rule, wider than what they accept.
    EXPECT_EQ(o.is_writable_property(P::OBJECT_NAME), !door);
    EXPECT_TRUE(o.is_writable_property(P::DESCRIPTION));
    // No access type takes input from the application through this interface.
    EXPECT_EQ(object->as<ApplicationInput>(), nullptr);
}

// Writes each accepted value and reads it back, then checks how far a change of Out_Of_Service
// reaches.
TEST_P(AccessTypes, AcceptedWritesReadBack) {
    const TypeCase& c = GetParam();
    BACnetObject& o = *object;
    ASSERT_TRUE(write(o, P::DESCRIPTION, text("north entrance")));
    EXPECT_EQ(read(o, P::DESCRIPTION), R(text("north entrance")));
    // Going back to an empty text after a non-empty one shows that clearing works; on a fresh
    // object the write would change nothing visible.
    ASSERT_TRUE(write(o, P::DESCRIPTION, text("")));
    EXPECT_EQ(read(o, P::DESCRIPTION), R(text("")));
    // The values differ from the initial ones, so a write that reported success without storing
    // anything would fail the read.
    for (const auto& [id, value] : c.accepted) {
        ASSERT_TRUE(write(o, id, value)) << to_debug(id);
        EXPECT_EQ(read(o, id), R(value)) << to_debug(id);
    }

    // Out_Of_Service changes Status_Flags and nothing else.
    if (!c.has_out_of_service()) return;
    // Taken after the accepted writes, so the comparison also shows that going out of service
    // keeps the written values.
    auto before = everything(o);
    ASSERT_TRUE(write(o, P::OUT_OF_SERVICE, V::Boolean{true}));
    // 0x10 is the fourth bit from the top, the out-of-service flag; the three flags above it stay
    // clear.
    EXPECT_EQ(read(o, P::STATUS_FLAGS), R(V::BitString{4, {0x10}}));
    auto after = everything(o);
    // The same index can be used in both snapshots because property_list() gives a fixed order.
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].first == P::OUT_OF_SERVICE || before[i].first == P::STATUS_FLAGS) continue;
        EXPECT_EQ(after[i], before[i]) << to_debug(before[i].first);
    }
    // Status_Flags has to follow in both directions, so the flag is also cleared again.
    ASSERT_TRUE(write(o, P::OUT_OF_SERVICE, V::Boolean{false}));
    EXPECT_EQ(read(o, P::STATUS_FLAGS), R(V::BitString{4, {0x00}}));
}

// Tries refusals common to all types and then the type's own, checking each error code and, at the
// end, that nothing was changed.
TEST_P(AccessTypes, RefusedWritesChangeNothing) {
    using E = ErrorCode;
    // Units belongs to none of these types, yet a write to it is denied, not unknown.
    // Out_Of_Service gets a wrong kind: a type that has it reports the kind, while a type without
    // it denies access.
    std::vector<Refusal> refusals = {
        {P::OBJECT_NAME, text("renamed"), E::WRITE_ACCESS_DENIED},
        {P::OBJECT_IDENTIFIER, ObjectIdentifier{ObjectType::ACCESS_DOOR, 8}, E::WRITE_ACCESS_DENIED},
        {P::OBJECT_TYPE, enumerated(0), E::WRITE_ACCESS_DENIED},
        {P::PROPERTY_LIST, V::List{}, E::WRITE_ACCESS_DENIED},
        {P::STATUS_FLAGS, V::BitString{4, {0x40}}, E::WRITE_ACCESS_DENIED},
        {P::RELIABILITY, enumerated(7), E::WRITE_ACCESS_DENIED},
        {P::UNITS, enumerated(95), E::WRITE_ACCESS_DENIED},
        {P::DESCRIPTION, unsigned_value(1), E::INVALID_DATA_TYPE},
        {P::OUT_OF_SERVICE, enumerated(1),
         GetParam().has_out_of_service() ? E::INVALID_DATA_TYPE : E::WRITE_ACCESS_DENIED},
    };
    const auto& own = GetParam().refused;
    refusals.insert(refusals.end(), own.begin(), own.end());

    BACnetObject& o = *object;
    // One snapshot covers the whole series, so a mismatch at the end shows that some refused write
    // had an effect, but not which one.
    const auto before = everything(o);
    for (const auto& refusal : refusals) {
        EXPECT_TRUE(fails_with(write(o, refusal.property, refusal.value), property(refusal.code)))
            << to_debug(refusal.property) << " " << to_debug(refusal.value);
    }
    EXPECT_EQ(everything(o), before);
    // The accessor is checked as well, since the snapshot covers only the property reads.
    EXPECT_EQ(o.object_name(), "access-7");
}

// An instance number has 22 bits, so 4194303, which is 2^22 - 1, is the last valid one and 4194304
// the first to be refused. Both sides of the limit are tried.
TEST_P(AccessTypes, InstanceAboveTheLimitIsRefused) {
    EXPECT_FALSE(GetParam().make(4194304, "too-far"));
    EXPECT_TRUE(GetParam().make(4194303, "last"));
}

// Names each instance after its case, giving for example
// AccessControl/AccessTypes.FreshObjectReads/AccessDoor.
INSTANTIATE_TEST_SUITE_P(AccessControl, AccessTypes, ::testing::ValuesIn(type_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the access point to stand for an object without rollback support: capture gives no token,
// and restore refuses one.
TEST(AccessControlRollback, PlainTypesKeepTheDefaultRefusal) {
    auto point = AccessPointObject::create(1, "point");
    ASSERT_TRUE(point);
    EXPECT_EQ(point->capture_write_property_rollback(P::PRESENT_VALUE, std::nullopt), nullptr);
    // The message differs from the one the door gives for a foreign token: here the object
    // supports no token of this kind, there it received an incompatible one.
    auto refused = point->restore_write_property_rollback(std::make_unique<AccessDoorWriteRollback>());
    EXPECT_TRUE(fails_with(refused, Error::encoding("object does not support this write rollback token")));
}

// Holds the door by its concrete type, with short readers for the present value and the priority
// slots.
class AccessDoor : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = AccessDoorObject::create(1, "door-1");
        ASSERT_TRUE(made) << to_debug(made.error());
        door = std::make_unique<AccessDoorObject>(std::move(*made));
    }
    R pv() const { return read(*door, P::PRESENT_VALUE); }
    // Slots count from 1 to 16; 0 reads the number of slots instead.
    R slot(std::uint32_t k) const { return read(*door, P::PRIORITY_ARRAY, k); }
    std::unique_ptr<AccessDoorObject> door;
};

// Follows the present value through commands, relinquishes and changes of the default. The lowest
// occupied slot number wins.
TEST_F(AccessDoor, CommandsFollowTheBestPriority) {
    // Slot 9 holds 1 and slot 3 holds 2, so 2 shows. Relinquishing slot 3 uncovers the 1 again.
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(1), 9));
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(2), 3));
    EXPECT_EQ(pv(), R(enumerated(2)));
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, null, 3));
    EXPECT_EQ(pv(), R(enumerated(1)));
    // Relinquish_Default shows only once every slot is empty.
    ASSERT_TRUE(write(*door, P::RELINQUISH_DEFAULT, enumerated(3)));
    EXPECT_EQ(pv(), R(enumerated(1)));
    // Slot 9 was the last one occupied, so the default of 3 written earlier now shows.
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, null, 9));
    EXPECT_EQ(pv(), R(enumerated(3)));
    // With all slots empty, a new default shows at once.
    ASSERT_TRUE(write(*door, P::RELINQUISH_DEFAULT, enumerated(0)));
    EXPECT_EQ(pv(), R(enumerated(0)));

    // A door value beyond 3 is commanded as written.
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(7), 5));
    // Relinquish_Default is stricter: the type table expects a 4 there to be out of range.
    EXPECT_EQ(pv(), R(enumerated(7)));
    EXPECT_EQ(slot(5), R(enumerated(7)));
    // The size is 16, slot 16 is the last and reads null when empty, and 17 is beyond the array.
    EXPECT_EQ(slot(0), R(unsigned_value(16)));
    EXPECT_EQ(slot(16), R(null));
    EXPECT_TRUE(fails_with(slot(17), property(ErrorCode::INVALID_ARRAY_INDEX)));

    // Priority_Array is never written, not even one slot.
    EXPECT_TRUE(fails_with(write(*door, P::PRIORITY_ARRAY, enumerated(1), {}, 5),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    // A wrong kind leaves the slots alone.
    EXPECT_TRUE(fails_with(write(*door, P::PRESENT_VALUE, V::Real{1.0F}, 5), property(ErrorCode::INVALID_DATA_TYPE)));
    // The refused Real was aimed at slot 5, so the earlier 7 has to be still there.
    EXPECT_EQ(slot(5), R(enumerated(7)));
}

// An out-of-range priority is not an error: it is moved to the nearest valid slot.
TEST_F(AccessDoor, PrioritiesOutsideTheRangeAreClamped) {
    // The priority as passed by the writer, and the slot in which the command has to appear.
    struct Case {
        BACnetObject::Priority priority;
        std::uint32_t slot;
    };
    // No priority means 16, 0 is raised to 1, and 17, 20 and 255 are lowered to 16. The limits 1
    // and 16 stay as they are.
    for (const Case c : {Case{std::nullopt, 16}, Case{0, 1}, Case{1, 1}, Case{16, 16}, Case{17, 16}, Case{20, 16},
                         Case{255, 16}}) {
        const auto label = c.priority ? std::to_string(*c.priority) : std::string("none");
        ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(2), c.priority)) << label;
        EXPECT_EQ(slot(c.slot), R(enumerated(2))) << label;
        // The relinquish has to be clamped to the same slot as the command. Reading the whole
        // array shows that no slot is left occupied, which also gives the next case an empty
        // start.
        ASSERT_TRUE(write(*door, P::PRESENT_VALUE, null, c.priority)) << label;
        EXPECT_EQ(read(*door, P::PRIORITY_ARRAY), R(V::List{std::vector<PropertyValue>(16, null)})) << label;
    }
}

// Captures the slots, changes them, and checks that restoring brings back both the cleared and the
// filled slot.
TEST_F(AccessDoor, RollbackRestoresTheSlots) {
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(1), 9));
    // These writes have no token, so capture gives null for them; a caller has to expect that.
    EXPECT_EQ(door->capture_write_property_rollback(P::DESCRIPTION, std::nullopt), nullptr);
    EXPECT_EQ(door->capture_write_property_rollback(P::RELINQUISH_DEFAULT, std::nullopt), nullptr);

    // The token holds slot 9 with 1 and the other slots empty.
    auto token = door->capture_write_property_rollback(P::PRESENT_VALUE, std::nullopt);
    ASSERT_NE(token, nullptr);
    // These two writes reverse the picture: slot 5 is filled with 2 and slot 9 emptied, so
    // restoring has to undo one change of each sort.
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(2), 5));
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, null, 9));
    // Relinquish_Default is not part of the token.
    ASSERT_TRUE(write(*door, P::RELINQUISH_DEFAULT, enumerated(3)));
    ASSERT_TRUE(door->restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(slot(5), R(null));
    EXPECT_EQ(slot(9), R(enumerated(1)));
    // The present value follows the restored slots: 1 from slot 9 wins over the new default of 3.
    EXPECT_EQ(pv(), R(enumerated(1)));
    EXPECT_EQ(read(*door, P::RELINQUISH_DEFAULT), R(enumerated(3)));

    // Restoring an all-empty token falls back to the relinquish default.
    ASSERT_TRUE(door->restore_write_property_rollback(std::make_unique<AccessDoorWriteRollback>()));
    EXPECT_EQ(pv(), R(enumerated(3)));
}

TEST_F(AccessDoor, ForeignRollbackTokenIsRefused) {
    // Deriving from the base with its own type gives this token an identity other than that of the
    // door's token.
    struct ForeignToken final : WritePropertyRollbackOf<ForeignToken> {};
    // An occupied slot makes the final comparison meaningful: a restore that cleared the slots
    // before refusing would show.
    ASSERT_TRUE(write(*door, P::PRESENT_VALUE, enumerated(2), 4));
    const auto before = everything(*door);
    EXPECT_TRUE(fails_with(door->restore_write_property_rollback(std::make_unique<ForeignToken>()),
                           Error::encoding("object received an incompatible write rollback token")));
    // A null token gets the same error as a foreign one.
    EXPECT_TRUE(fails_with(door->restore_write_property_rollback(nullptr),
                           Error::encoding("object received an incompatible write rollback token")));
    EXPECT_EQ(everything(*door), before);
}

// Walks all listed properties, so those that are not writable, such as Object_Name, Priority_Array
// and the pulse times, are checked as well.
TEST_F(AccessDoor, WritabilityNamesTheFourWritableProperties) {
    for (auto id : door->property_list()) {
        const bool writable = id == P::OUT_OF_SERVICE || id == P::PRESENT_VALUE || id == P::RELINQUISH_DEFAULT ||
                              id == P::DESCRIPTION;
        EXPECT_EQ(door->is_writable_property(id), writable) << to_debug(id);
    }
}

}  // namespace
}  // namespace bacnet::access_control_test
