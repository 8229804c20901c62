#include "bacnet/objects/lift.hpp"

#include "bacnet/objects/common.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace bacnet {

namespace {

using namespace table_notation;


// Each table in the order of Property_List.
constexpr PropertySpec lift_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::TRACKING_VALUE, Kind::Unsigned, W},
    {P::CAR_POSITION, Kind::Unsigned, W},
    {P::CAR_MOVING_DIRECTION, Kind::Enumerated, W},
    {P::CAR_DOOR_STATUS, Kind::Unsigned, R, Shape::List},
    {P::CAR_LOAD, Kind::Unsigned, W},
    {P::LANDING_DOOR_STATUS, Kind::Unsigned},
    {P::FLOOR_TEXT, Kind::CharacterString, R, Shape::List},
    {P::ENERGY_METER, Kind::Real},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    // Answered with Tracking_Value, but not listed.
    {P::FLOOR_NUMBER, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed | unlisted},
    property_list_row,
};

constexpr PropertySpec escalator_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::ESCALATOR_MODE, Kind::Enumerated, W},
    {P::FAULT_SIGNALS, Kind::Enumerated, W, Shape::List},
    {P::ENERGY_METER, Kind::Real, W},
    {P::ENERGY_METER_REF, Kind::OctetString},
    {P::POWER_MODE, Kind::Boolean, W},
    {P::OPERATION_DIRECTION, Kind::Enumerated, W},
    {P::PASSENGER_ALARM, Kind::Boolean, W},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

constexpr PropertySpec elevator_group_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::GROUP_ID, Kind::Unsigned, W},
    {P::GROUP_MEMBERS, Kind::ObjectIdentifier, R, Shape::List},
    {P::GROUP_MODE, Kind::Enumerated, W},
    {P::LANDING_CALLS, Kind::Unsigned},
    {P::LANDING_CALL_CONTROL, Kind::Enumerated, W},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    property_list_row,
};

// The highest Car_Moving_Direction (BACnetLiftCarDirection) and Car_Load (a
// percentage).
constexpr std::uint32_t max_car_moving_direction = 3;
constexpr std::uint64_t max_car_load = 100;
// The highest standard Escalator_Mode and Operation_Direction.
constexpr std::uint32_t max_standard_escalator_mode = 5;

Result<void> out_of_range() { return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE)); }

bool is_proprietary(std::uint32_t value) { return value >= 1024 && value <= 65535; }

bool is_escalator_fault(std::uint32_t value) {
    return value <= EscalatorFault::COMB_PLATE_FAULT.value || is_proprietary(value);
}

}  // namespace

LiftFamilyObject::LiftFamilyObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<PropertyValue> LiftFamilyObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

LiftObject::LiftObject(ObjectIdentifier identifier, std::string name, std::uint64_t floors)
    : LiftFamilyObject(identifier, std::move(name), lift_properties) {
    store(P::TRACKING_VALUE, V::Unsigned{1});
    store(P::CAR_POSITION, V::Unsigned{1});
    store(P::CAR_MOVING_DIRECTION, V::Enumerated{1});
    store(P::CAR_DOOR_STATUS, V::List{});
    store(P::CAR_LOAD, V::Unsigned{0});
    store(P::LANDING_DOOR_STATUS, V::Unsigned{floors});
    V::List floor_text;
    floor_text.items.reserve(floors);
    for (std::uint64_t floor = 1; floor <= floors; ++floor) {
        floor_text.items.emplace_back(V::CharacterString{fmt::format("Floor {}", floor)});
    }
    store(P::FLOOR_TEXT, std::move(floor_text));
    store(P::ENERGY_METER, V::Real{0.0f});
}

Result<LiftObject> LiftObject::create(std::uint32_t instance, std::string name, std::uint64_t floors) {
    auto identifier = ObjectIdentifier::create(ObjectType::LIFT, instance);
    if (!identifier) return fail(identifier.error());
    if (floors > max_floors) {
        return fail(Error::out_of_range(fmt::format("a lift has at most {} floors, not {}", max_floors, floors)));
    }
    return LiftObject(*identifier, std::move(name), floors);
}

Result<PropertyValue> LiftObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::FLOOR_NUMBER) return *stored(P::TRACKING_VALUE);
    return LiftFamilyObject::read_computed(spec, index);
}

Result<void> LiftObject::check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::CAR_LOAD.value:
            if (value.as<V::Unsigned>()->value > max_car_load) return out_of_range();
            return {};
        case P::CAR_MOVING_DIRECTION.value:
            if (value.as<V::Enumerated>()->value > max_car_moving_direction) return out_of_range();
            return {};
        default:
            return {};
    }
}

EscalatorObject::EscalatorObject(ObjectIdentifier identifier, std::string name)
    : LiftFamilyObject(identifier, std::move(name), escalator_properties) {
    store(P::ESCALATOR_MODE, V::Enumerated{0});
    store(P::FAULT_SIGNALS, V::List{});
    store(P::ENERGY_METER, V::Real{0.0f});
    store(P::ENERGY_METER_REF, V::OctetString{});
    store(P::POWER_MODE, V::Boolean{false});
    store(P::OPERATION_DIRECTION, V::Enumerated{0});
    store(P::PASSENGER_ALARM, V::Boolean{false});
}

Result<EscalatorObject> EscalatorObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::ESCALATOR, instance);
    if (!identifier) return fail(identifier.error());
    return EscalatorObject(*identifier, std::move(name));
}

Result<void> EscalatorObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                             Priority priority) {
    if (property != P::FAULT_SIGNALS) return TableObject::write_property(property, index, std::move(value), priority);
    if (priority && (*priority == 0 || *priority > 16)) return out_of_range();
    return write_fault_signals(std::move(value));
}

// Element by element, so that the first bad element decides the refusal.
Result<void> EscalatorObject::write_fault_signals(PropertyValue value) {
    std::vector<PropertyValue> written;
    if (const auto* single = value.as<V::Enumerated>()) {
        written.emplace_back(*single);
    } else if (auto* list = std::get_if<V::List>(&value.storage())) {
        written = std::move(list->items);
    } else {
        return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    }
    std::set<std::uint32_t> seen;
    for (const auto& element : written) {
        const auto* fault = element.as<V::Enumerated>();
        if (fault == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        if (!is_escalator_fault(fault->value) || !seen.insert(fault->value).second) return out_of_range();
    }
    store(P::FAULT_SIGNALS, V::List{std::move(written)});
    return {};
}

bool EscalatorObject::is_writable_property(PropertyIdentifier property) const {
    switch (property.value) {
        case P::ENERGY_METER.value:
        case P::ESCALATOR_MODE.value:
        case P::FAULT_SIGNALS.value:
        case P::OPERATION_DIRECTION.value:
        case P::PASSENGER_ALARM.value:
        case P::POWER_MODE.value:
        case P::OUT_OF_SERVICE.value:
        case P::DESCRIPTION.value:
            return true;
        default:
            return false;
    }
}

Result<void> EscalatorObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                          const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::ENERGY_METER.value:
            if (!std::isfinite(value.as<V::Real>()->value)) return out_of_range();
            return {};
        case P::ESCALATOR_MODE.value:
        case P::OPERATION_DIRECTION.value: {
            const std::uint32_t mode = value.as<V::Enumerated>()->value;
            if (mode > max_standard_escalator_mode && !is_proprietary(mode)) return out_of_range();
            return {};
        }
        default:
            return {};
    }
}

ElevatorGroupObject::ElevatorGroupObject(ObjectIdentifier identifier, std::string name)
    : LiftFamilyObject(identifier, std::move(name), elevator_group_properties) {
    store(P::GROUP_ID, V::Unsigned{0});
    store(P::GROUP_MEMBERS, V::List{});
    store(P::GROUP_MODE, V::Enumerated{0});
    store(P::LANDING_CALLS, V::Unsigned{0});
    store(P::LANDING_CALL_CONTROL, V::Enumerated{0});
}

Result<ElevatorGroupObject> ElevatorGroupObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::ELEVATOR_GROUP, instance);
    if (!identifier) return fail(identifier.error());
    return ElevatorGroupObject(*identifier, std::move(name));
}

}  // namespace bacnet
