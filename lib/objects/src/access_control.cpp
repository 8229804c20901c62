#include "bacnet/objects/access_control.hpp"

#include "bacnet/objects/common.hpp"

namespace bacnet {

namespace {

using namespace table_notation;

constexpr auto time_stamp = Kind::List;  // a List [Date, Time]

// Each table is in the order of Property_List; Property_List itself is
// readable but not listed.

// Priority_Array, Relinquish_Default and Event_State are readable, so they
// are listed too, after the door's own properties.
constexpr PropertySpec door_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    commandable_rows::present_value(Kind::Enumerated),
    {P::DOOR_STATUS, Kind::Enumerated},
    {P::LOCK_STATUS, Kind::Enumerated},
    {P::SECURED_STATUS, Kind::Enumerated},
    {P::DOOR_ALARM_STATE, Kind::Enumerated},
    {P::DOOR_MEMBERS, Kind::ObjectIdentifier, R, Shape::List},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    // Read-only: the slots are commanded through Present_Value alone.
    {P::PRIORITY_ARRAY, Kind::Enumerated, R, Shape::Array, O, PropertyMetadata::commandable, computed},
    commandable_rows::relinquish_default(Kind::Enumerated),
    {P::EVENT_STATE, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec point_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated, W},
    {P::ACCESS_EVENT, Kind::Enumerated},
    {P::ACCESS_EVENT_TAG, Kind::Unsigned},
    {P::ACCESS_EVENT_TIME, time_stamp},
    {P::ACCESS_DOORS, Kind::ObjectIdentifier, R, Shape::List},
    {P::EVENT_STATE, Kind::Enumerated},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec rights_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    {P::POSITIVE_ACCESS_RULES, Kind::Unsigned},
    {P::NEGATIVE_ACCESS_RULES, Kind::Unsigned},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec user_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated, W},
    {P::USER_TYPE, Kind::Enumerated, W},
    {P::CREDENTIALS, Kind::ObjectIdentifier, R, Shape::List},
    {P::ASSIGNED_ACCESS_RIGHTS, Kind::Unsigned},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec zone_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated, W},
    {P::GLOBAL_IDENTIFIER, Kind::Unsigned, W},
    {P::OCCUPANCY_COUNT, Kind::Unsigned},
    {P::ACCESS_DOORS, Kind::ObjectIdentifier, R, Shape::List},
    {P::ENTRY_POINTS, Kind::ObjectIdentifier, R, Shape::List},
    {P::EXIT_POINTS, Kind::ObjectIdentifier, R, Shape::List},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec credential_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated, W},
    {P::CREDENTIAL_STATUS, Kind::Enumerated, W},
    {P::ASSIGNED_ACCESS_RIGHTS, Kind::Unsigned},
    {P::AUTHENTICATION_FACTORS, Kind::OctetString, R, Shape::List},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec credential_data_input_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated},
    {P::UPDATE_TIME, time_stamp},
    {P::SUPPORTED_FORMATS, Kind::Unsigned, R, Shape::List},
    {P::SUPPORTED_FORMAT_CLASSES, Kind::Unsigned, R, Shape::List},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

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
        default:
            return credential_data_input_properties;
    }
}

/// A stored row's value at creation: lists empty, time stamps unspecified,
/// numbers and enumerations 0 (Reliability NO_FAULT_DETECTED), texts empty,
/// flags false.
PropertyValue initial_value(const PropertySpec& spec) {
    if (spec.shape != Shape::Scalar) return V::List{};
    switch (spec.kind) {
        case time_stamp:
            return V::List{{Date{}, Time{}}};
        case Kind::CharacterString:
            return V::CharacterString{};
        case Kind::Boolean:
            return V::Boolean{false};
        case Kind::Unsigned:
            return V::Unsigned{0};
        default:
            return V::Enumerated{0};
    }
}

constexpr std::uint32_t highest_door_value = 3;  // extended-pulse-unlock

}  // namespace

Result<std::uint32_t> DoorCommand::accept(const PropertyValue& value) const {
    const auto* door = value.as<V::Enumerated>();
    if (door == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    return door->value;
}

AccessControlObject::AccessControlObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    for (const auto& spec : table) {
        if (!spec.is_computed() && stored(spec.property) == nullptr) store(spec.property, initial_value(spec));
    }
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<PropertyValue> AccessControlObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

AccessDoorObject::AccessDoorObject(ObjectIdentifier identifier, std::string name)
    : AccessControlObject(identifier, std::move(name), door_properties) {}

Result<AccessDoorObject> AccessDoorObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::ACCESS_DOOR, instance);
    if (!identifier) return fail(identifier.error());
    return AccessDoorObject(*identifier, std::move(name));
}

Result<void> AccessDoorObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    if (property != P::PRESENT_VALUE) return TableObject::write_property(property, index, std::move(value), priority);
    std::uint8_t level = priority.value_or(CommandablePresentValue<DoorCommand>::lowest_priority);
    if (level == 0) level = 1;
    if (level > CommandablePresentValue<DoorCommand>::lowest_priority) {
        level = CommandablePresentValue<DoorCommand>::lowest_priority;
    }
    return commandable_.write_present_value(value, level);
}

bool AccessDoorObject::is_writable_property(PropertyIdentifier property) const {
    return property == P::OUT_OF_SERVICE || property == P::PRESENT_VALUE || property == P::RELINQUISH_DEFAULT ||
           property == P::DESCRIPTION;
}

Result<PropertyValue> AccessDoorObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Present_Value, Priority_Array and Relinquish_Default; the command
    // source properties have no rows and read as unknown.
    if (auto answered = commandable_.read_property(spec.property, index)) return std::move(*answered);
    return AccessControlObject::read_computed(spec, index);
}

Result<void> AccessDoorObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                           const PropertyValue& value) const {
    (void)index;
    if (spec.property != P::RELINQUISH_DEFAULT) return {};
    if (value.as<V::Enumerated>()->value > highest_door_value) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return {};
}

Result<void> AccessDoorObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    if (spec.property == P::RELINQUISH_DEFAULT) return commandable_.write_relinquish_default(value);
    return AccessControlObject::write_computed(spec, index, std::move(value), priority);
}

std::unique_ptr<WritePropertyRollback> AccessDoorObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                        ArrayIndex index) const {
    (void)index;
    if (property != P::PRESENT_VALUE) return nullptr;
    auto token = std::make_unique<AccessDoorWriteRollback>();
    token->slots = commandable_.priority_array();
    return token;
}

Result<void> AccessDoorObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    auto rollback = WritePropertyRollback::downcast<AccessDoorWriteRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    const auto& slots = (*rollback)->slots;
    // Commanding every slot again, or relinquishing it, cannot fail.
    for (std::uint8_t level = 1; level <= slots.size(); ++level) {
        const auto& slot = slots[level - 1u];
        const PropertyValue command = slot ? PropertyValue(V::Enumerated{*slot}) : PropertyValue(V::Null{});
        if (auto restored = commandable_.write_present_value(command, level); !restored) return restored;
    }
    return {};
}

template <std::uint32_t Type>
AccessPropertyStore<Type>::AccessPropertyStore(ObjectIdentifier identifier, std::string name)
    : AccessControlObject(identifier, std::move(name), table_of(Type)) {}

template <std::uint32_t Type>
Result<AccessPropertyStore<Type>> AccessPropertyStore<Type>::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(object_type, instance);
    if (!identifier) return fail(identifier.error());
    return AccessPropertyStore(*identifier, std::move(name));
}

template class AccessPropertyStore<ObjectType::ACCESS_POINT.value>;
template class AccessPropertyStore<ObjectType::ACCESS_RIGHTS.value>;
template class AccessPropertyStore<ObjectType::ACCESS_USER.value>;
template class AccessPropertyStore<ObjectType::ACCESS_ZONE.value>;
template class AccessPropertyStore<ObjectType::ACCESS_CREDENTIAL.value>;
template class AccessPropertyStore<ObjectType::CREDENTIAL_DATA_INPUT.value>;

}  // namespace bacnet
