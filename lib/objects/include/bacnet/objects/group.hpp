// The Group, Global Group and Structured View objects: descriptions of
// collections of other objects.
//
// All three are passive stores. They hold their member lists and, for the
// two groups, a Present_Value list as plain data and never read the member
// objects: Present_Value is not computed from the members, it stays the
// empty list it is at creation. Only Description and Out_Of_Service are
// written; the write priority is not used, and an array index is ignored on
// reads, so a Global Group's Present_Value is always answered whole.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace bacnet {

/// What the three types share: Status_Flags and the write rule.
class CollectionObject : public TableObject {
public:
    /// Description (a CharacterString) and Out_Of_Service (a Boolean);
    /// everything else, Object_Name and the member lists included, is
    /// (PROPERTY, WRITE_ACCESS_DENIED).
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) final;

protected:
    /// Stores Description, Out_Of_Service and Reliability.
    CollectionObject(ObjectIdentifier identifier, std::string name, PropertyTable table);

    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    bool overridden_ = false;  // nothing sets it
};

class GroupObject final : public CollectionObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<GroupObject> create(std::uint32_t instance, std::string name);

private:
    GroupObject(ObjectIdentifier identifier, std::string name);
};

class GlobalGroupObject final : public CollectionObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<GlobalGroupObject> create(std::uint32_t instance, std::string name);

    const std::vector<BACnetDeviceObjectPropertyReference>& group_members() const noexcept { return members_; }
    /// The host's setting of Group_Members; nothing over the network sets it.
    void set_group_members(std::vector<BACnetDeviceObjectPropertyReference> members) { members_ = std::move(members); }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    GlobalGroupObject(ObjectIdentifier identifier, std::string name);

    std::vector<BACnetDeviceObjectPropertyReference> members_;
};

class StructuredViewObject final : public CollectionObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<StructuredViewObject> create(std::uint32_t instance, std::string name);

private:
    StructuredViewObject(ObjectIdentifier identifier, std::string name);
};

}  // namespace bacnet
