/*
 * Provides three collection objects, Group, Global Group and Structured View, each described by
 * its own property table. CollectionObject holds what they share: it passes the table to
 * TableObject, stores defaults for the optional service rows and answers Status_Flags. The
 * constructors of the derived classes then store the starting values of their own rows. Reads of
 * computed rows go from the most derived class down to TableObject, each level answering what it
 * knows.
 */
#include "bacnet/objects/group.hpp"

namespace bacnet {

namespace {

using namespace table_notation;


// Each in the order of Property_List; Property_List itself is not listed.
// The member lists are lists, not arrays: an index is ignored on reads. Of
// the three only the Global Group has status, reliability and service
// flags: the standard's Group and Structured View have none.
constexpr PropertySpec group_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::LIST_OF_GROUP_MEMBERS, Kind::ObjectIdentifier, R, Shape::List},
    // Values of any kind.
    {P::PRESENT_VALUE, Kind::List},
    property_list_row,
};

// Rows marked computed have no stored value: GlobalGroupObject::read_computed must answer each of
// them or pass it on.
constexpr PropertySpec global_group_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    constructed(P::GROUP_MEMBERS, productions::device_object_property_reference, R, Shape::List, Q, computed),
    {P::PRESENT_VALUE, Kind::List},
    {P::GROUP_MEMBER_NAMES, Kind::CharacterString, R, Shape::List, O},
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated},
    // The members are not read: every flag stays clear.
    {P::MEMBER_STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    property_list_row,
};

constexpr PropertySpec structured_view_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::NODE_TYPE, Kind::Enumerated},
    {P::NODE_SUBTYPE, Kind::CharacterString, R, Shape::Scalar, O},
    {P::SUBORDINATE_LIST, Kind::ObjectIdentifier, R, Shape::List},
    {P::SUBORDINATE_ANNOTATIONS, Kind::CharacterString, R, Shape::List, O},
    property_list_row,
};

/// A member in its encoding, a BACnetDeviceObjectPropertyReference.
PropertyValue member_value(const BACnetDeviceObjectPropertyReference& member) {
    // Encodes only the body of the reference and hands it over as raw application data, so the
    // list carries each member already encoded.
    ByteBuffer buffer;
    // A member's identifiers are checked where the member is set.
    (void)encode_dopr_body(buffer, member);
    // Moves the octets out of the buffer, which is not used again.
    return V::ApplicationData{std::move(buffer).take()};
}

}  // namespace

// Runs before the derived constructor body, so those bodies can rely on the table being in place
// and may store further rows.
CollectionObject::CollectionObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    store(P::DESCRIPTION, V::CharacterString{});
    // Only the Global Group's table has these two rows. Looking them up keeps one constructor
    // usable for all three tables, without storing a value for a property the object lacks.
    if (find_spec(P::OUT_OF_SERVICE) != nullptr) store(P::OUT_OF_SERVICE, V::Boolean{false});
    if (find_spec(P::RELIABILITY) != nullptr) {
        store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    }
}

// These objects have no commandable property, so the priority is dropped and the table sees a
// plain write whatever priority the caller gave.
Result<void> CollectionObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    (void)priority;
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

Result<PropertyValue> CollectionObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Anything but Status_Flags goes to the table's own handling.
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

GroupObject::GroupObject(ObjectIdentifier identifier, std::string name)
    : CollectionObject(identifier, std::move(name), group_properties) {
    // Both lists start out empty, so a read returns an empty list instead of finding no value.
    store(P::LIST_OF_GROUP_MEMBERS, V::List{});
    store(P::PRESENT_VALUE, V::List{});
}

// The identifier is checked first, and an instance number it refuses is returned as an error, so
// no object exists with an invalid identifier. The other create functions work the same way.
Result<GroupObject> GroupObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::GROUP, instance);
    if (!identifier) return fail(identifier.error());
    return GroupObject(*identifier, std::move(name));
}

GlobalGroupObject::GlobalGroupObject(ObjectIdentifier identifier, std::string name)
    : CollectionObject(identifier, std::move(name), global_group_properties) {
    // Group_Members gets no starting value, because it is built from members_ on each read.
    store(P::PRESENT_VALUE, V::List{});
    store(P::GROUP_MEMBER_NAMES, V::List{});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
}

Result<GlobalGroupObject> GlobalGroupObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::GLOBAL_GROUP, instance);
    if (!identifier) return fail(identifier.error());
    return GlobalGroupObject(*identifier, std::move(name));
}

Result<PropertyValue> GlobalGroupObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Answered here and not by the base, whose Status_Flags describe the object itself and can
    // show it as overridden.
    if (spec.property == P::MEMBER_STATUS_FLAGS) return status_flags_value(false, false, false, false);
    if (spec.property != P::GROUP_MEMBERS) return CollectionObject::read_computed(spec, index);
    // Rebuilt on every read in the order of members_, so there is no second copy to keep in step.
    // No members give an empty list.
    V::List members;
    members.items.reserve(members_.size());
    for (const auto& member : members_) members.items.push_back(member_value(member));
    return PropertyValue(std::move(members));
}

// Subordinates and their annotations are separate lists, and both start empty.
StructuredViewObject::StructuredViewObject(ObjectIdentifier identifier, std::string name)
    : CollectionObject(identifier, std::move(name), structured_view_properties) {
    store(P::NODE_TYPE, V::Enumerated{0});
    store(P::NODE_SUBTYPE, V::CharacterString{});
    store(P::SUBORDINATE_LIST, V::List{});
    store(P::SUBORDINATE_ANNOTATIONS, V::List{});
}

Result<StructuredViewObject> StructuredViewObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::STRUCTURED_VIEW, instance);
    if (!identifier) return fail(identifier.error());
    return StructuredViewObject(*identifier, std::move(name));
}

}  // namespace bacnet
