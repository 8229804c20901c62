/*
 * Builds the access control objects as tables of property rows over one shared store. The base
 * constructor walks the table it is given and stores a starting value for each row that is neither
 * computed nor already stored, so a new plain row needs no constructor code. Six object types are
 * instances of one template that picks its table by object type number. The door has its own class
 * because its Present_Value lives in a priority array: reads ask that array first and then the
 * base, writes to Present_Value bypass the table, and Relinquish_Default passes through the check
 * and write hooks. A rollback token lets a door write be undone by commanding the saved slots
 * again.
 */
#include "bacnet/objects/access_control.hpp"

#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/common.hpp"
#include "bacnet/objects/reference.hpp"

namespace bacnet {

namespace {

using namespace table_notation;

// Each table is in the order of Property_List; Property_List itself is
// readable but not listed. Rows a client cannot write keep their initial
// value: lists and arrays empty, time stamps and date-times unspecified,
// references to no object (instance 4194303), numbers and enumerations 0.

// Priority_Array, Relinquish_Default and Event_State are readable, so they
// are listed too, after the door's own properties. The conformance of each
// row is the standard's, as for every table here.
constexpr PropertySpec door_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    commandable_rows::present_value(Kind::Enumerated),
    {P::DOOR_STATUS, Kind::Enumerated, R, Shape::Scalar, O},
    {P::LOCK_STATUS, Kind::Enumerated, R, Shape::Scalar, O},
    {P::SECURED_STATUS, Kind::Enumerated, R, Shape::Scalar, O},
    {P::DOOR_ALARM_STATE, Kind::Enumerated, R, Shape::Scalar, O},
    constructed(P::DOOR_MEMBERS, productions::device_object_reference, R, Shape::Array, O),
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    // Read-only: the slots are commanded through Present_Value alone.
    {P::PRIORITY_ARRAY, Kind::Enumerated, R, Shape::Array, Q, PropertyMetadata::commandable, computed},
    as_required(commandable_rows::relinquish_default(Kind::Enumerated)),
    {P::EVENT_STATE, Kind::Enumerated},
    as_required(commandable_rows::current_command_priority),
    {P::DOOR_PULSE_TIME, Kind::Unsigned},
    {P::DOOR_EXTENDED_PULSE_TIME, Kind::Unsigned},
    {P::DOOR_OPEN_TOO_LONG_TIME, Kind::Unsigned},
    property_list_row,
};

// Point, rights, user, zone and credential have no Present_Value.
constexpr PropertySpec point_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::ACCESS_EVENT, Kind::Enumerated},
    {P::ACCESS_EVENT_TAG, Kind::Unsigned},
    constructed(P::ACCESS_EVENT_TIME, productions::timestamp),
    constructed(P::ACCESS_DOORS, productions::device_object_reference, R, Shape::Array),
    {P::EVENT_STATE, Kind::Enumerated},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    {P::AUTHENTICATION_STATUS, Kind::Enumerated},
    {P::ACTIVE_AUTHENTICATION_POLICY, Kind::Unsigned},
    {P::NUMBER_OF_AUTHENTICATION_POLICIES, Kind::Unsigned},
    {P::AUTHORIZATION_MODE, Kind::Enumerated},
    constructed(P::ACCESS_EVENT_CREDENTIAL, productions::device_object_reference),
    {P::PRIORITY_FOR_WRITING, Kind::Unsigned},
    property_list_row,
};

// Rights, user and credential have no Out_Of_Service.
constexpr PropertySpec rights_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    constructed(P::POSITIVE_ACCESS_RULES, productions::access_rule, R, Shape::Array),
    constructed(P::NEGATIVE_ACCESS_RULES, productions::access_rule, R, Shape::Array),
    status_flags_row,
    {P::RELIABILITY, Kind::Enumerated},
    // Property 133, the rights object's Enable.
    {P::LOG_ENABLE, Kind::Boolean, W},
    property_list_row,
};

// A user's rights are its credentials': it has no Assigned_Access_Rights.
constexpr PropertySpec user_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::USER_TYPE, Kind::Enumerated, W},
    constructed(P::CREDENTIALS, productions::device_object_reference, R, Shape::List),
    status_flags_row,
    {P::RELIABILITY, Kind::Enumerated},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    property_list_row,
};

// A zone is entered and left through its points; it names no doors.
constexpr PropertySpec zone_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    {P::OCCUPANCY_COUNT, Kind::Unsigned, R, Shape::Scalar, O},
    constructed(P::ENTRY_POINTS, productions::device_object_reference, R, Shape::List),
    constructed(P::EXIT_POINTS, productions::device_object_reference, R, Shape::List),
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    {P::OCCUPANCY_STATE, Kind::Enumerated},
    {P::EVENT_STATE, Kind::Enumerated},
    property_list_row,
};

// The two times are constructed rows that a client can write, and they start as an unspecified
// date and time. Reason_For_Disable is a read-only list that starts empty, and writing
// Credential_Disable does not fill it here.
constexpr PropertySpec credential_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::CREDENTIAL_STATUS, Kind::Enumerated, W},
    constructed(P::ASSIGNED_ACCESS_RIGHTS, productions::assigned_access_rights, R, Shape::Array),
    constructed(P::AUTHENTICATION_FACTORS, productions::credential_authentication_factor, R, Shape::Array),
    status_flags_row,
    {P::RELIABILITY, Kind::Enumerated},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    {P::REASON_FOR_DISABLE, Kind::Enumerated, R, Shape::List},
    constructed(P::ACTIVATION_TIME, productions::date_time, W),
    constructed(P::EXPIRATION_TIME, productions::date_time, W),
    {P::CREDENTIAL_DISABLE, Kind::Enumerated, W},
    property_list_row,
};

// Present_Value here is a constructed authentication factor without the write flag, not a
// commandable value as on the door. It is the one scalar row that reaches the last branch of
// initial_encoding.
constexpr PropertySpec credential_data_input_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    constructed(P::PRESENT_VALUE, productions::authentication_factor),
    constructed(P::UPDATE_TIME, productions::timestamp),
    constructed(P::SUPPORTED_FORMATS, productions::authentication_factor_format, R, Shape::Array),
    {P::SUPPORTED_FORMAT_CLASSES, Kind::Unsigned, R, Shape::Array},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

// Maps an object type number to its rows for AccessPropertyStore. The door is left out because its
// constructor passes door_properties directly.
constexpr PropertyTable table_of(std::uint32_t type) {
    switch (type) {
        case ObjectType::ACCESS_POINT.value:
            return point_properties;
        case ObjectType::ACCESS_RIGHTS.value:
            return rights_properties;
        case ObjectType::ACCESS_USER.value:
            return user_properties;
        case ObjectType::ACCESS_ZONE.value:
            return zone_properties;
        case ObjectType::ACCESS_CREDENTIAL.value:
            return credential_properties;
        // Serves CREDENTIAL_DATA_INPUT, but would also take any type not named above without
        // complaint. A further instance of AccessPropertyStore therefore needs its own case here
        // first.
        default:
            return credential_data_input_properties;
    }
}

// BACnet priorities run from 1, the highest, to 16. This constant only seeds Priority_For_Writing;
// the door takes its limit from CommandablePresentValue.
constexpr std::uint64_t lowest_priority = 16;

/// The encoding of a constructed row's initial value.
PropertyValue initial_encoding(const PropertySpec& spec) {
    // The branches compare the address of the row's production, not its contents, so a row must
    // point at the shared productions object to be recognised. A scalar row with a production not
    // named here falls into the last branch and starts as an authentication factor, so a new
    // production needs its own branch.
    ByteBuffer buffer;
    if (spec.production == &productions::timestamp) {
        encode_timestamp_choice(buffer, DateTime{});  // [2] an unspecified date and time
    } else if (spec.production == &productions::device_object_reference) {
        // No credential: the instance that names no object.
        const BACnetDeviceObjectReference none{std::nullopt, {ObjectType::ACCESS_CREDENTIAL, unconfigured_instance}};
        (void)encode_device_object_reference(buffer, none);
    } else if (spec.production == &productions::date_time) {
        // An unspecified Date and Time.
        return V::ApplicationData{{0xA4, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4, 0xFF, 0xFF, 0xFF, 0xFF}};
    } else {
        // [0] format type undefined, [1] format class 0, [2] no value.
        return V::ApplicationData{{0x09, 0x00, 0x19, 0x00, 0x28}};
    }
    return V::ApplicationData{std::move(buffer).take()};
}

/// A stored row's value at creation (Reliability NO_FAULT_DETECTED is set
/// apart): texts empty, flags false but the rights' Enable, Priority_For_Writing
/// the lowest priority.
PropertyValue initial_value(const PropertySpec& spec) {
    // This test must come first, because constructed arrays and lists carry a production too.
    // Access_Doors, for example, is an array of device object references: it has to start as an
    // empty list, not as one encoded reference to no object.
    if (spec.shape != Shape::Scalar) return V::List{};
    // Constructed rows are known by their production, so they leave before the switch, which only
    // chooses among primitive kinds.
    if (spec.production != nullptr) return initial_encoding(spec);
    // This row and the next are picked by property ahead of the switch, which would otherwise give
    // them the 0 and false of their kinds.
    if (spec.property == P::PRIORITY_FOR_WRITING) return V::Unsigned{lowest_priority};
    if (spec.property == P::LOG_ENABLE) return V::Boolean{true};
    switch (spec.kind) {
        case Kind::CharacterString:
            return V::CharacterString{};
        case Kind::Boolean:
            return V::Boolean{false};
        case Kind::Unsigned:
            return V::Unsigned{0};
        // Meant for Enumerated rows, yet it catches every other kind as well. A stored scalar row
        // of kind Real, for instance, would start as an Enumerated 0 unless it gets a case of its
        // own.
        default:
            return V::Enumerated{0};
    }
}

// Bounds Relinquish_Default in AccessDoorObject::check_value: 3 is taken and 4 is
// VALUE_OUT_OF_RANGE. DoorCommand::accept does not consult it.
constexpr std::uint32_t highest_door_value = 3;  // extended-pulse-unlock

}  // namespace

// Checks the kind alone and passes the number on as it is. An Unsigned 1 is refused with
// INVALID_DATA_TYPE, while an Enumerated is accepted whatever its number.
Result<std::uint32_t> DoorCommand::accept(const PropertyValue& value) const {
    const auto* door = value.as<V::Enumerated>();
    if (door == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    return door->value;
}

AccessControlObject::AccessControlObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    // Computed rows are skipped because read_computed answers for them and a stored copy could go
    // stale. The test for a stored value keeps whatever the TableObject constructor has already
    // put in place from being overwritten with a blank.
    for (const auto& spec : table) {
        if (!spec.is_computed() && stored(spec.property) == nullptr) store(spec.property, initial_value(spec));
    }
    // All seven tables in use have a Reliability row, so this holds for each object built here,
    // and the starting state is named rather than left to the generic 0.
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

// Status_Flags is derived from overridden_ on each read, so there is no stored copy to keep in
// step. Other computed rows go on to TableObject.
Result<PropertyValue> AccessControlObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

AccessDoorObject::AccessDoorObject(ObjectIdentifier identifier, std::string name)
    : AccessControlObject(identifier, std::move(name), door_properties) {}

// The identifier is checked before anything is built, so a refused instance number returns its
// error and no half-made door exists.
Result<AccessDoorObject> AccessDoorObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::ACCESS_DOOR, instance);
    if (!identifier) return fail(identifier.error());
    return AccessDoorObject(*identifier, std::move(name));
}

Result<void> AccessDoorObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    // Present_Value goes straight to the priority array, since the table's store has no notion of
    // a priority. Every other property takes the table path.
    if (property != P::PRESENT_VALUE) return TableObject::write_property(property, index, std::move(value), priority);
    // Brings the priority into the range of the array before it selects a slot. A write without a
    // priority goes to 16, a 0 becomes 1, a 20 becomes 16, and an 8 stays 8.
    std::uint8_t level = priority.value_or(CommandablePresentValue<DoorCommand>::lowest_priority);
    if (level == 0) level = 1;
    if (level > CommandablePresentValue<DoorCommand>::lowest_priority) {
        level = CommandablePresentValue<DoorCommand>::lowest_priority;
    }
    return commandable_.write_present_value(value, level);
}

// Repeats by hand which rows of door_properties a client can write, so a change to a row's write
// flag has to be made here too. Priority_Array is absent because its slots change only through
// Present_Value.
bool AccessDoorObject::is_writable_property(PropertyIdentifier property) const {
    return property == P::OUT_OF_SERVICE || property == P::PRESENT_VALUE || property == P::RELINQUISH_DEFAULT ||
           property == P::DESCRIPTION;
}

Result<PropertyValue> AccessDoorObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Present_Value, Priority_Array and Relinquish_Default; the command
    // source properties have no rows and read as unknown.
    if (auto answered = commandable_.read_property(spec.property, index)) return std::move(*answered);
    // Reached when the priority array has no answer for the property. The base then builds
    // Status_Flags or passes the row on to TableObject.
    return AccessControlObject::read_computed(spec, index);
}

Result<void> AccessDoorObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                           const PropertyValue& value) const {
    (void)index;
    if (spec.property != P::RELINQUISH_DEFAULT) return {};
    // The result of as() is used without a null test, so the value must already be known to be an
    // Enumerated when this hook runs.
    if (value.as<V::Enumerated>()->value > highest_door_value) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return {};
}

Result<void> AccessDoorObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    // Relinquish_Default is kept inside commandable_, not in the table's store, so the array sees
    // the new default when no slot is commanded. The priority plays no part in it.
    if (spec.property == P::RELINQUISH_DEFAULT) return commandable_.write_relinquish_default(value);
    return AccessControlObject::write_computed(spec, index, std::move(value), priority);
}

std::unique_ptr<WritePropertyRollback> AccessDoorObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                        ArrayIndex index) const {
    (void)index;
    // Only a Present_Value write changes the priority slots, so other properties yield no token.
    if (property != P::PRESENT_VALUE) return nullptr;
    auto token = std::make_unique<AccessDoorWriteRollback>();
    // Saves the whole array rather than one slot, because this method is not told the priority at
    // which the coming write will act.
    token->slots = commandable_.priority_array();
    return token;
}

Result<void> AccessDoorObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    // Takes over the token and checks its type before any slot is touched, so a token of another
    // kind returns an error and leaves the door as it was.
    auto rollback = WritePropertyRollback::downcast<AccessDoorWriteRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    const auto& slots = (*rollback)->slots;
    // Commanding every slot again, or relinquishing it, cannot fail.
    for (std::uint8_t level = 1; level <= slots.size(); ++level) {
        // Priorities count from 1 and the array from 0: priority 8 is slots[7].
        const auto& slot = slots[level - 1u];
        // An empty slot is restored by writing Null, which relinquishes that priority. Skipping it
        // instead would leave the command being undone in force wherever the slot had been empty
        // before.
        const PropertyValue command = slot ? PropertyValue(V::Enumerated{*slot}) : PropertyValue(V::Null{});
        if (auto restored = commandable_.write_present_value(command, level); !restored) return restored;
    }
    return {};
}

// The table follows from the template argument, so object type and rows cannot disagree within one
// instance.
template <std::uint32_t Type>
AccessPropertyStore<Type>::AccessPropertyStore(ObjectIdentifier identifier, std::string name)
    : AccessControlObject(identifier, std::move(name), table_of(Type)) {}

template <std::uint32_t Type>
Result<AccessPropertyStore<Type>> AccessPropertyStore<Type>::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(object_type, instance);
    if (!identifier) return fail(identifier.error());
    return AccessPropertyStore(*identifier, std::move(name));
}

// The template's members are defined in this source file, so other sources can link only against
// the instances named here. A new type needs a line in this list as well as a case in table_of.
template class AccessPropertyStore<ObjectType::ACCESS_POINT.value>;
template class AccessPropertyStore<ObjectType::ACCESS_RIGHTS.value>;
template class AccessPropertyStore<ObjectType::ACCESS_USER.value>;
template class AccessPropertyStore<ObjectType::ACCESS_ZONE.value>;
template class AccessPropertyStore<ObjectType::ACCESS_CREDENTIAL.value>;
template class AccessPropertyStore<ObjectType::CREDENTIAL_DATA_INPUT.value>;

}  // namespace bacnet
