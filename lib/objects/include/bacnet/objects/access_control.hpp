// The access control objects: Access Door, Access Point, Access Rights,
// Access User, Access Zone, Access Credential and Credential Data Input.
//
// They represent an access control installation to clients and decide
// nothing: every value holds its initial value (numbers and enumerations 0,
// lists and arrays empty, time stamps and date-times unspecified, the
// access event's credential none) until a client or the host writes one of
// the few writable properties. Each type is a property table;
// Status_Flags is computed from Reliability, the overridden flag (which
// nothing sets) and Out_Of_Service.
//
// Only the Access Door is commandable: its door command (0 lock, 1 unlock,
// 2 pulse-unlock, 3 extended-pulse-unlock) goes through sixteen priority
// slots, and a write priority of 0 or above 16 is clamped to 1 or 16 rather
// than refused.
#pragma once

#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace bacnet {

/// Door commands: any Enumerated is commanded as written.
struct DoorCommand {
    using Value = std::uint32_t;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return PropertyValue::Enumerated{value}; }
};

/// The Access Door's rollback token: its sixteen priority slots.
struct AccessDoorWriteRollback final : WritePropertyRollbackOf<AccessDoorWriteRollback> {
    CommandablePresentValue<DoorCommand>::Slots slots{};
};

/// What the seven types share: the initial values of their stored rows and
/// Status_Flags.
class AccessControlObject : public TableObject {
protected:
    AccessControlObject(ObjectIdentifier identifier, std::string name, PropertyTable table);

    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    bool overridden_ = false;  // nothing sets it
};

class AccessDoorObject final : public AccessControlObject, public CovReporter {
public:
    /// Fails only for an instance above 4194303.
    static Result<AccessDoorObject> create(std::uint32_t instance, std::string name);

    const CommandablePresentValue<DoorCommand>& commandable() const noexcept { return commandable_; }

    /// Present_Value commands the slot of `priority` (16 when absent, 0 taken
    /// as 1 and above 16 as 16); the rest through the table.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// Out_Of_Service, Present_Value, Relinquish_Default and Description.
    bool is_writable_property(PropertyIdentifier property) const override;

    /// A token for Present_Value only.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    /// Puts the slots back; Relinquish_Default is not part of the token.
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// Relinquish_Default: a door value, 0 to 3.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    AccessDoorObject(ObjectIdentifier identifier, std::string name);

    CommandablePresentValue<DoorCommand> commandable_{0};
};

/// One of the six plain access types: `Type` is its object type number and
/// picks its table; every write goes through the table.
template <std::uint32_t Type>
class AccessPropertyStore final : public AccessControlObject {
public:
    static constexpr ObjectType object_type{Type};

    /// Fails only for an instance above 4194303.
    static Result<AccessPropertyStore> create(std::uint32_t instance, std::string name);

private:
    AccessPropertyStore(ObjectIdentifier identifier, std::string name);
};

using AccessPointObject = AccessPropertyStore<ObjectType::ACCESS_POINT.value>;
using AccessRightsObject = AccessPropertyStore<ObjectType::ACCESS_RIGHTS.value>;
using AccessUserObject = AccessPropertyStore<ObjectType::ACCESS_USER.value>;
using AccessZoneObject = AccessPropertyStore<ObjectType::ACCESS_ZONE.value>;
using AccessCredentialObject = AccessPropertyStore<ObjectType::ACCESS_CREDENTIAL.value>;
using CredentialDataInputObject = AccessPropertyStore<ObjectType::CREDENTIAL_DATA_INPUT.value>;

extern template class AccessPropertyStore<ObjectType::ACCESS_POINT.value>;
extern template class AccessPropertyStore<ObjectType::ACCESS_RIGHTS.value>;
extern template class AccessPropertyStore<ObjectType::ACCESS_USER.value>;
extern template class AccessPropertyStore<ObjectType::ACCESS_ZONE.value>;
extern template class AccessPropertyStore<ObjectType::ACCESS_CREDENTIAL.value>;
extern template class AccessPropertyStore<ObjectType::CREDENTIAL_DATA_INPUT.value>;

}  // namespace bacnet
