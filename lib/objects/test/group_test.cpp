/*
 * Checks the group, global group and structured view objects against a table that gives each
 * type's own reads, property order and required properties. A parameterised fixture makes a new
 * object from a table row for each test, so the same two test bodies cover all three types, and
 * has_status picks the expectations where the global group differs. The remaining tests cover how
 * global group members are encoded and which instance numbers are accepted.
 */
#include "bacnet/objects/group.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::group_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

const PropertyValue null = V::Null{};
// Serves both as the expected value of empty collections and as the value written to properties
// that must refuse it.
const PropertyValue empty_list = V::List{};

Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) {
    return object.read_property(id, index);
}

// Takes the priority before the index, the reverse of write_property, because more calls here pass
// a priority. The trailing arguments 17, 1 therefore mean priority 17 and index 1.
Result<void> write(BACnetObject& object, PropertyIdentifier id, PropertyValue value,
                   BACnetObject::Priority priority = {}, BACnetObject::ArrayIndex index = {}) {
    return object.write_property(id, index, std::move(value), priority);
}

// Hides the concrete type behind the base class, so that one fixture can hold any of the three.
// The created object is moved to the heap.
template <class T>
std::unique_ptr<BACnetObject> make(std::uint32_t instance, std::string name) {
    auto object = T::create(instance, std::move(name));
    EXPECT_TRUE(object);
    return std::make_unique<T>(std::move(*object));
}

struct Read {
    PropertyIdentifier property;
    PropertyValue value;
};

// One type: how to make it, its number, the reads of its own properties on
// a fresh object, its Property_List and what the standard requires of it.
// Only the Global Group has Status_Flags, Out_Of_Service and Reliability.
struct TypeCase {
    // Becomes the suffix of the test names, so it has to be unique and made of letters and digits
    // only.
    const char* name;
    ObjectType type;
    std::function<std::unique_ptr<BACnetObject>(std::uint32_t, std::string)> make;
    // The write test also takes these properties as ones that must refuse writing, so a writable
    // property does not belong here.
    std::vector<Read> own_reads;
    // Compared in order, and includes the three identifying properties that a read of
    // Property_List leaves out.
    std::vector<PropertyIdentifier> property_list;
    std::vector<PropertyIdentifier> required;

    bool has_status() const { return type == ObjectType::GLOBAL_GROUP; }
};

// The required lists drop the optional properties, such as Description, Reliability and
// Node_Subtype, and add Property_List, which the object's own list does not contain.
std::vector<TypeCase> type_cases() {
    return {
        {"Group",
         ObjectType::GROUP,
         make<GroupObject>,
         {{P::LIST_OF_GROUP_MEMBERS, empty_list}, {P::PRESENT_VALUE, empty_list}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::LIST_OF_GROUP_MEMBERS,
          P::PRESENT_VALUE},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::LIST_OF_GROUP_MEMBERS, P::PRESENT_VALUE,
          P::PROPERTY_LIST}},
        {"GlobalGroup",
         ObjectType::GLOBAL_GROUP,
         make<GlobalGroupObject>,
         {{P::GROUP_MEMBERS, empty_list},
          {P::GROUP_MEMBER_NAMES, empty_list},
          {P::PRESENT_VALUE, empty_list},
          {P::EVENT_STATE, V::Enumerated{0}},
          {P::MEMBER_STATUS_FLAGS, V::BitString{4, {0x00}}}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::GROUP_MEMBERS, P::PRESENT_VALUE,
          P::GROUP_MEMBER_NAMES, P::STATUS_FLAGS, P::EVENT_STATE, P::MEMBER_STATUS_FLAGS, P::OUT_OF_SERVICE,
          P::RELIABILITY},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::GROUP_MEMBERS, P::PRESENT_VALUE, P::STATUS_FLAGS,
          P::EVENT_STATE, P::MEMBER_STATUS_FLAGS, P::OUT_OF_SERVICE, P::PROPERTY_LIST}},
        {"StructuredView",
         ObjectType::STRUCTURED_VIEW,
         make<StructuredViewObject>,
         {{P::NODE_TYPE, V::Enumerated{0}},
          {P::NODE_SUBTYPE, text("")},
          {P::SUBORDINATE_LIST, empty_list},
          {P::SUBORDINATE_ANNOTATIONS, empty_list}},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::NODE_TYPE, P::NODE_SUBTYPE,
          P::SUBORDINATE_LIST, P::SUBORDINATE_ANNOTATIONS},
         {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::NODE_TYPE, P::SUBORDINATE_LIST,
          P::PROPERTY_LIST}},
    };
}

class CollectionTypes : public ::testing::TestWithParam<TypeCase> {
protected:
    void SetUp() override { object = GetParam().make(12, "collection-12"); }

    // Keeps whole results instead of bare values, so a read that starts or stops failing also
    // makes two snapshots differ.
    std::vector<Result<PropertyValue>> snapshot() const {
        std::vector<Result<PropertyValue>> values;
        for (auto id : object->property_list()) values.push_back(read(*object, id));
        return values;
    }

    std::unique_ptr<BACnetObject> object;
};

TEST_P(CollectionTypes, FreshObjectReads) {
    const TypeCase& c = GetParam();
    const BACnetObject& o = *object;
    EXPECT_EQ(o.object_identifier(), (ObjectIdentifier{c.type, 12}));
    EXPECT_EQ(o.object_name(), "collection-12");
    std::vector<Read> reads = {
        {P::OBJECT_IDENTIFIER, ObjectIdentifier{c.type, 12}},
        {P::OBJECT_NAME, text("collection-12")},
        {P::DESCRIPTION, text("")},
        {P::OBJECT_TYPE, V::Enumerated{c.type.value}},
    };
    if (c.has_status()) {
        reads.push_back({P::STATUS_FLAGS, V::BitString{4, {0x00}}});
        reads.push_back({P::OUT_OF_SERVICE, V::Boolean{false}});
        reads.push_back({P::RELIABILITY, V::Enumerated{0}});
    }
    // The type's own reads join the common ones, so both groups go through the same checks with
    // and without an index.
    reads.insert(reads.end(), c.own_reads.begin(), c.own_reads.end());
    for (const auto& r : reads) {
        EXPECT_EQ(read(o, r.property), Result<PropertyValue>(r.value)) << to_debug(r.property);
        // An index is ignored, also on the properties that are arrays elsewhere.
        EXPECT_EQ(read(o, r.property, 3), Result<PropertyValue>(r.value)) << to_debug(r.property);
    }
    for (auto absent : {P::EVENT_STATE, P::UNITS, P::PRIORITY_ARRAY, P::STATUS_FLAGS, P::OUT_OF_SERVICE}) {
        // The Global Group alone has an Event_State and a status.
        if (absent != P::UNITS && absent != P::PRIORITY_ARRAY && c.has_status()) continue;
        EXPECT_TRUE(fails_with(read(o, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << to_debug(absent);
    }

    EXPECT_EQ(o.property_list(), c.property_list);
    // Builds the expected Property_List from the full list, without the object's identifier, name
    // and type.
    V::List listed;
    for (auto id : c.property_list) {
        if (id != P::OBJECT_IDENTIFIER && id != P::OBJECT_NAME && id != P::OBJECT_TYPE) {
            listed.items.emplace_back(V::Enumerated{id.value});
        }
    }
    EXPECT_EQ(read(o, P::PROPERTY_LIST), Result<PropertyValue>(PropertyValue(listed)));
    // Index 0 gives the number of entries. For the Group that is 6 properties less 3, so 3.
    EXPECT_EQ(read(o, P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(listed.items.size())));
    EXPECT_EQ(o.required_properties(), c.required);

    // Interface defaults.
    EXPECT_EQ(o.as<CovReporter>(), nullptr);
    EXPECT_TRUE(o.property_metadata().empty());
    // Present_Value counts as an array for the Global Group only. Even there, the read with index
    // 3 above returns the whole value.
    EXPECT_EQ(o.is_array_property(P::PRESENT_VALUE), c.type == ObjectType::GLOBAL_GROUP);
}

TEST_P(CollectionTypes, OnlyDescriptionAndOutOfServiceAreWritten) {
    std::vector<P> denied = {P::OBJECT_NAME, P::OBJECT_TYPE, P::STATUS_FLAGS, P::RELIABILITY, P::PROPERTY_LIST,
                             P::EVENT_STATE};
    for (const auto& r : GetParam().own_reads) denied.push_back(r.property);

    // Taken before the refused writes, to show afterwards that none of them changed a readable
    // property.
    const auto before = snapshot();
    // An empty list is the wrong type for some of these, such as Object_Name, yet the answer is a
    // denied write, so access is decided before the type is looked at.
    for (auto id : denied) {
        EXPECT_TRUE(fails_with(write(*object, id, empty_list), property(ErrorCode::WRITE_ACCESS_DENIED)))
            << to_debug(id);
    }
    // A value of the right type is refused as well, so the denial does not depend on what is
    // written.
    EXPECT_TRUE(fails_with(write(*object, P::OBJECT_NAME, text("other")), property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_TRUE(fails_with(write(*object, P::PRESENT_VALUE, V::List{{V::Real{1.0F}}}),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_TRUE(fails_with(write(*object, P::DESCRIPTION, unsigned_value(1)), property(ErrorCode::INVALID_DATA_TYPE)));
    const bool status = GetParam().has_status();
    // Without a status the property cannot even be read, but a write to it is answered as denied,
    // not as unknown.
    EXPECT_TRUE(fails_with(write(*object, P::OUT_OF_SERVICE, V::Enumerated{1}),
                           property(status ? ErrorCode::INVALID_DATA_TYPE : ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_EQ(snapshot(), before);

    // The priority is not used, and an index with these scalars is ignored.
    ASSERT_TRUE(write(*object, P::DESCRIPTION, text("floor 2"), 0));
    EXPECT_EQ(read(*object, P::DESCRIPTION), Result<PropertyValue>(text("floor 2")));
    if (status) {
        // Priorities run from 1 to 16, so 17 would be refused if it were looked at. Out_Of_Service
        // is the fourth status flag, and counted from the highest bit that is 0x10.
        ASSERT_TRUE(write(*object, P::OUT_OF_SERVICE, V::Boolean{true}, 17, 1));
        EXPECT_EQ(read(*object, P::STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x10}}));
    }
    // An empty description is an ordinary value, so the text can be cleared again.
    ASSERT_TRUE(write(*object, P::DESCRIPTION, text("")));
    EXPECT_EQ(read(*object, P::DESCRIPTION), Result<PropertyValue>(text("")));
}

// The generator turns each row's name into readable test names such as
// Types/CollectionTypes.FreshObjectReads/Group.
INSTANTIATE_TEST_SUITE_P(Types, CollectionTypes, ::testing::ValuesIn(type_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalGroupObject, MembersReadAsDeviceObjectPropertyReferences) {
    auto object = GlobalGroupObject::create(1, "GG1");
    ASSERT_TRUE(object);
    const ObjectIdentifier analog_input_4{ObjectType::ANALOG_INPUT, 4};
    // An identifier packs the object type above a 22-bit instance. Binary Value is type 5, so 5 *
    // 4194304 + 9 gives the octets 01 40 00 09 expected below.
    const ObjectIdentifier binary_value_9{ObjectType::BINARY_VALUE, 9};
    const ObjectIdentifier device_77{ObjectType::DEVICE, 77};
    // The first member has no index and no device, so its encoding must end after the property.
    // The second has both and shows all four fields.
    object->set_group_members({
        {analog_input_4, P::PRESENT_VALUE, std::nullopt, std::nullopt},
        {binary_value_9, P::PRIORITY_ARRAY, 8, device_77},
    });
    // [0] object, [1] property, [2] index, [3] device.
    const PropertyValue members =
        V::List{{V::ApplicationData{{0x0C, 0x00, 0x00, 0x00, 0x04, 0x19, 0x55}},
                 V::ApplicationData{{0x0C, 0x01, 0x40, 0x00, 0x09, 0x19, 0x57, 0x29, 0x08, 0x3C, 0x02, 0x00, 0x00,
                                     0x4D}}}};
    // Each field starts with an octet holding its context tag and length: 0x0C is tag 0 with four
    // octets, 0x19 is tag 1 with one. The 0x55 after it is 85, Present_Value, and 0x57 is 87,
    // Priority_Array.
    EXPECT_EQ(read(*object, P::GROUP_MEMBERS), Result<PropertyValue>(members));
    EXPECT_EQ(read(*object, P::GROUP_MEMBERS, 1), Result<PropertyValue>(members));
    // The members are not read: Present_Value stays empty.
    EXPECT_EQ(read(*object, P::PRESENT_VALUE, 1), Result<PropertyValue>(empty_list));
    // The flags stay clear for the same reason: no member's status is gathered.
    EXPECT_EQ(read(*object, P::MEMBER_STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x00}}));
    EXPECT_TRUE(fails_with(write(*object, P::GROUP_MEMBERS, V::List{}), property(ErrorCode::WRITE_ACCESS_DENIED)));
    // The refused write of an empty list must not have cleared the two members.
    EXPECT_EQ(object->group_members().size(), 2u);
}

TEST(GroupObject, InstanceAboveTheLimitIsRefused) {
    // Instances have 22 bits, so 4194304, which is 2 to the power of 22, is the first number that
    // does not fit, and 4194303 is the last accepted.
    EXPECT_FALSE(GroupObject::create(4194304, "x"));
    EXPECT_FALSE(GlobalGroupObject::create(4194304, "x"));
    EXPECT_FALSE(StructuredViewObject::create(4194304, "x"));
    EXPECT_TRUE(StructuredViewObject::create(4194303, "x"));
}

}  // namespace
}  // namespace bacnet::group_test
