/*
 * Models lifts, escalators and elevator groups as objects described by property tables. The
 * constructors store the defaults, with the shared base taking those common to the family, and the
 * create functions check their arguments before an object is built. The check_value overrides hold
 * written values to their ranges and rely on the value already having the row's kind. The
 * escalator's Fault_Signals takes a separate path through its own writer. Status_Flags and the
 * lift's Floor_Number are not stored but worked out at read time.
 */
#include "bacnet/objects/lift.hpp"

#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/common.hpp"
#include "bacnet/objects/reference.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace bacnet {

namespace {

using namespace table_notation;

// The installation a lift or an escalator belongs to: no Elevator Group
// object, group and installation 0.
constexpr PropertySpec elevator_group_row{P::ELEVATOR_GROUP, Kind::ObjectIdentifier};
constexpr PropertySpec group_id_row{P::GROUP_ID, Kind::Unsigned};
constexpr PropertySpec installation_id_row{P::INSTALLATION_ID, Kind::Unsigned};

// Each table in the order of Property_List.
constexpr PropertySpec lift_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::TRACKING_VALUE, Kind::Real, W, Shape::Scalar, O},
    {P::CAR_POSITION, Kind::Unsigned, W},
    {P::CAR_MOVING_DIRECTION, Kind::Enumerated, W},
    // BACnetDoorStatus, one per car door: the car reports none.
    {P::CAR_DOOR_STATUS, Kind::Enumerated, R, Shape::Array},
    // A percentage of the rated load.
    {P::CAR_LOAD, Kind::Real, W, Shape::Scalar, O},
    {P::CAR_LOAD_UNITS, Kind::Enumerated, R, Shape::Scalar, O},
    // BACnetLandingDoorStatus, one per car door: none.
    {P::LANDING_DOOR_STATUS, Kind::ApplicationData, R, Shape::Array, O},
    {P::FLOOR_TEXT, Kind::CharacterString, R, Shape::Array, O},
    {P::ENERGY_METER, Kind::Real, R, Shape::Scalar, O},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    elevator_group_row,
    group_id_row,
    installation_id_row,
    {P::PASSENGER_ALARM, Kind::Boolean},
    // BACnetLiftFault values: none reported.
    {P::FAULT_SIGNALS, Kind::Enumerated, R, Shape::List},
    // Answered with Tracking_Value, but not listed.
    {P::FLOOR_NUMBER, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed | unlisted},
    property_list_row,
};

constexpr PropertySpec escalator_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::ESCALATOR_MODE, Kind::Enumerated, W, Shape::Scalar, O},
    {P::FAULT_SIGNALS, Kind::Enumerated, W, Shape::List, O},
    {P::ENERGY_METER, Kind::Real, W, Shape::Scalar, O},
    // The unconfigured reference: no meter is named.
    constructed(P::ENERGY_METER_REF, productions::device_object_reference, R, Shape::Scalar, O),
    {P::POWER_MODE, Kind::Boolean, W, Shape::Scalar, O},
    {P::OPERATION_DIRECTION, Kind::Enumerated, W},
    {P::PASSENGER_ALARM, Kind::Boolean, W},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    elevator_group_row,
    group_id_row,
    installation_id_row,
    property_list_row,
};

// The standard's Elevator Group has no status, reliability or service flag.
constexpr PropertySpec elevator_group_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::GROUP_ID, Kind::Unsigned, W},
    {P::GROUP_MEMBERS, Kind::ObjectIdentifier, R, Shape::Array},
    {P::GROUP_MODE, Kind::Enumerated, W, Shape::Scalar, O},
    // The landing calls in force: none.
    constructed(P::LANDING_CALLS, productions::landing_call_status, R, Shape::List, O),
    // The last landing call written; stored, nothing acts on it.
    constructed(P::LANDING_CALL_CONTROL, productions::landing_call_status, W, Shape::Scalar, O),
    // The unconfigured identifier: no object stands for the machine room.
    {P::MACHINE_ROOM_ID, Kind::ObjectIdentifier},
    property_list_row,
};

// The highest Car_Moving_Direction (BACnetLiftCarDirection up-and-down),
// Car_Load (a percentage) and Unsigned8.
constexpr std::uint32_t max_car_moving_direction = 5;
constexpr float max_car_load = 100.0f;
// Car_Position and Group_ID are held as Unsigned values that can be larger, so check_value has to
// apply this limit: 255 passes, 256 is refused.
constexpr std::uint64_t max_unsigned8 = 255;
// BACnetEngineeringUnits percent.
constexpr std::uint32_t percent = 98;
// A landing call at no floor (0) with direction none (1).
constexpr std::uint8_t no_landing_call[] = {0x09, 0x00, 0x19, 0x01};
// The highest standard Escalator_Mode and Operation_Direction.
constexpr std::uint32_t max_standard_escalator_mode = 5;

Result<void> out_of_range() { return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE)); }

// Shared by escalator faults, modes and directions: 1024 and 65535 pass, 1023 and 65536 do not.
bool is_proprietary(std::uint32_t value) { return value >= 1024 && value <= 65535; }

bool is_escalator_fault(std::uint32_t value) {
    return value <= EscalatorFault::COMB_PLATE_FAULT.value || is_proprietary(value);
}

// Keeps the object type and puts unconfigured_instance in place of a real instance, so an
// identifier can be stored although it names no object.
ObjectIdentifier unconfigured(ObjectType type) { return {type, unconfigured_instance}; }

/// A BACnetDeviceObjectReference to `object` in this device, in its encoding.
V device_object_reference_value(ObjectIdentifier object) {
    ByteBuffer buffer;
    // The identifier is a valid one: the encoding cannot fail.
    (void)encode_device_object_reference(buffer, {std::nullopt, object});
    return V::ApplicationData{std::move(buffer).take()};
}

}  // namespace

// Runs for three tables with different rows. Description and Group_ID are in all three and are
// stored outright; the rest is stored after a look at the table.
LiftFamilyObject::LiftFamilyObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    store(P::DESCRIPTION, V::CharacterString{});
    // One lookup stands for two rows: a table with Out_Of_Service must also have Reliability. The
    // Elevator Group has neither and skips this block.
    if (find_spec(P::OUT_OF_SERVICE) != nullptr) {
        store(P::OUT_OF_SERVICE, V::Boolean{false});
        store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    }
    // Elevator_Group and Installation_ID are paired in the same way; lifts and escalators have
    // both.
    if (find_spec(P::ELEVATOR_GROUP) != nullptr) {
        store(P::ELEVATOR_GROUP, unconfigured(ObjectType::ELEVATOR_GROUP));
        store(P::INSTALLATION_ID, V::Unsigned{0});
    }
    store(P::GROUP_ID, V::Unsigned{0});
}

// Status_Flags is derived from overridden_ for the whole family. The lift answers Floor_Number
// before it calls this.
Result<PropertyValue> LiftFamilyObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

// Expects a floor count already limited by create, since memory is reserved and a text built for
// each floor. Tracking_Value and Car_Position both start at 1, so Floor_Number first reads 1.
LiftObject::LiftObject(ObjectIdentifier identifier, std::string name, std::uint64_t floors)
    : LiftFamilyObject(identifier, std::move(name), lift_properties) {
    store(P::TRACKING_VALUE, V::Real{1.0f});
    store(P::CAR_POSITION, V::Unsigned{1});
    store(P::CAR_MOVING_DIRECTION, V::Enumerated{1});
    store(P::CAR_DOOR_STATUS, V::List{});
    store(P::CAR_LOAD, V::Real{0.0f});
    store(P::CAR_LOAD_UNITS, V::Enumerated{percent});
    store(P::LANDING_DOOR_STATUS, V::List{});
    store(P::PASSENGER_ALARM, V::Boolean{false});
    store(P::FAULT_SIGNALS, V::List{});
    V::List floor_text;
    floor_text.items.reserve(floors);
    // Counts from 1 to match BACnet array indexes: 3 floors give Floor 1 to Floor 3, and 0 floors
    // leave the array empty.
    for (std::uint64_t floor = 1; floor <= floors; ++floor) {
        floor_text.items.emplace_back(V::CharacterString{fmt::format("Floor {}", floor)});
    }
    store(P::FLOOR_TEXT, std::move(floor_text));
    store(P::ENERGY_METER, V::Real{0.0f});
}

Result<LiftObject> LiftObject::create(std::uint32_t instance, std::string name, std::uint64_t floors) {
    auto identifier = ObjectIdentifier::create(ObjectType::LIFT, instance);
    if (!identifier) return fail(identifier.error());
    // Checked before construction, which would otherwise build as many texts as the caller asked
    // for. max_floors itself is accepted.
    if (floors > max_floors) {
        return fail(Error::out_of_range(fmt::format("a lift has at most {} floors, not {}", max_floors, floors)));
    }
    return LiftObject(*identifier, std::move(name), floors);
}

// Floor_Number follows Tracking_Value, not Car_Position: 3.7 reads as 3. The constructor stores a
// Tracking_Value, so the lookup finds one.
Result<PropertyValue> LiftObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::FLOOR_NUMBER) {
        // The floor the tracking value is on or above; 0 below the first.
        const double tracking = stored(P::TRACKING_VALUE)->as<V::Real>()->value;
        // Converting a double that does not fit in 64 bits is undefined, so large values are
        // capped first. 2^64 is exact as a double while the largest 64-bit integer is not, hence
        // this bound with >= below.
        constexpr double beyond = 18446744073709551616.0;  // 2^64
        // The negated >= also catches NaN. A value such as -1.5 gives 0 here and does not reach
        // the unsigned conversion.
        if (!(tracking >= 0.0)) return PropertyValue(V::Unsigned{0});
        if (tracking >= beyond) return PropertyValue(V::Unsigned{std::numeric_limits<std::uint64_t>::max()});
        return PropertyValue(V::Unsigned{static_cast<std::uint64_t>(tracking)});
    }
    return LiftFamilyObject::read_computed(spec, index);
}

// Adds the range rules that a row's kind cannot express. The pointer from as is not tested, so the
// kind must have been checked before.
Result<void> LiftObject::check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::TRACKING_VALUE.value:
            // Negative and very large finite values are allowed; reading Floor_Number clamps them.
            if (!std::isfinite(value.as<V::Real>()->value)) return out_of_range();
            return {};
        case P::CAR_POSITION.value:
            if (value.as<V::Unsigned>()->value > max_unsigned8) return out_of_range();
            return {};
        case P::CAR_LOAD.value: {
            const float load = value.as<V::Real>()->value;
            // The negated form refuses NaN as well, which would slip through a test for below 0 or
            // above 100. Both ends are valid loads.
            if (!(load >= 0.0f && load <= max_car_load)) return out_of_range();
            return {};
        }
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
    // The row holds a constructed value, so the unconfigured identifier is stored in its encoding
    // and not as a plain identifier.
    store(P::ENERGY_METER_REF, device_object_reference_value(unconfigured(ObjectType::ESCALATOR)));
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
    // The priority does not affect the stored list but must still be valid: none or 1 to 16 pass,
    // while 0 and 17 are refused before the value is looked at.
    if (priority && (*priority == 0 || *priority > 16)) return out_of_range();
    return write_fault_signals(std::move(value));
}

// Element by element, so that the first bad element decides the refusal.
Result<void> EscalatorObject::write_fault_signals(PropertyValue value) {
    // A lone Enumerated is treated as a list of one. The old list is replaced after the loop has
    // accepted the last element, so a refusal leaves it as it was; an empty list passes and clears
    // the faults.
    std::vector<PropertyValue> written;
    if (const auto* single = value.as<V::Enumerated>()) {
        written.emplace_back(*single);
    } else if (auto* list = std::get_if<V::List>(&value.storage())) {
        written = std::move(list->items);
    } else {
        return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    }
    std::set<std::uint32_t> seen;
    // The order shows in the error: 70000 followed by a Real gives VALUE_OUT_OF_RANGE, while the
    // Real first gives INVALID_DATA_TYPE.
    for (const auto& element : written) {
        const auto* fault = element.as<V::Enumerated>();
        if (fault == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        // The set remembers the faults already met: insert reports false in second for a repeated
        // one, which is refused like a value out of range.
        if (!is_escalator_fault(fault->value) || !seen.insert(fault->value).second) return out_of_range();
    }
    store(P::FAULT_SIGNALS, V::List{std::move(written)});
    return {};
}

// Repeats the W rows of escalator_properties by name; a new writable row must be added here too,
// or it is reported as not writable.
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
            // Mode and direction share one rule: 0 to 5 and 1024 to 65535 pass, so 6 and 1023 are
            // refused.
            if (mode > max_standard_escalator_mode && !is_proprietary(mode)) return out_of_range();
            return {};
        }
        default:
            return {};
    }
}

ElevatorGroupObject::ElevatorGroupObject(ObjectIdentifier identifier, std::string name)
    : LiftFamilyObject(identifier, std::move(name), elevator_group_properties) {
    store(P::GROUP_MEMBERS, V::List{});
    store(P::GROUP_MODE, V::Enumerated{0});
    store(P::LANDING_CALLS, V::List{});
    // Copies the encoded default into a value of its own, which a later write can replace.
    store(P::LANDING_CALL_CONTROL, V::ApplicationData{{std::begin(no_landing_call), std::end(no_landing_call)}});
    store(P::MACHINE_ROOM_ID, unconfigured(ObjectType::ELEVATOR_GROUP));
}

Result<void> ElevatorGroupObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                              const PropertyValue& value) const {
    (void)index;
    // A group's own Group_ID is writable and needs this range check; the rows of lifts and
    // escalators are not marked writable.
    if (spec.property == P::GROUP_ID && value.as<V::Unsigned>()->value > max_unsigned8) return out_of_range();
    return {};
}

// An instance that ObjectIdentifier refuses comes back as its error, and no object is built.
Result<ElevatorGroupObject> ElevatorGroupObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::ELEVATOR_GROUP, instance);
    if (!identifier) return fail(identifier.error());
    return ElevatorGroupObject(*identifier, std::move(name));
}

}  // namespace bacnet
