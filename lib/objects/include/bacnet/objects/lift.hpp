// The lift family: Lift, Escalator and Elevator Group objects.
//
// They are property stores through which a host or a client publishes the
// state of a lift installation; nothing in them moves a car or evaluates
// faults, and none is commandable. References to other objects (the
// Elevator Group of a lift or escalator, the machine room, the energy meter)
// hold the unconfigured instance 4194303: the objects are created apart.
#pragma once

#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <string>

namespace bacnet {

/// Description, Out_Of_Service, Reliability and Status_Flags, which the three
/// types hold alike.
class LiftFamilyObject : public TableObject {
protected:
    LiftFamilyObject(ObjectIdentifier identifier, std::string name, PropertyTable table);

    /// Status_Flags: in-alarm clear, fault, overridden, out-of-service.
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    bool overridden_ = false;  // nothing sets it
};

class LiftObject final : public LiftFamilyObject {
public:
    /// The most floors a Lift is created with: one Floor_Text per floor is
    /// made at creation, and no peer reads a longer list.
    static constexpr std::uint64_t max_floors = 10000;

    /// Floor_Text holds "Floor 1" up to "Floor {floors}". Fails for an
    /// instance above 4194303 and for more than `max_floors` floors.
    static Result<LiftObject> create(std::uint32_t instance, std::string name, std::uint64_t floors);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    /// Tracking_Value finite, Car_Position an Unsigned8, Car_Load 0..100,
    /// Car_Moving_Direction 0..5.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    LiftObject(ObjectIdentifier identifier, std::string name, std::uint64_t floors);
};

class EscalatorObject final : public LiftFamilyObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<EscalatorObject> create(std::uint32_t instance, std::string name);

    /// Fault_Signals takes a single Enumerated or a List of them, each a
    /// standard or proprietary fault and none twice; the rest through the
    /// table.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;

protected:
    /// Energy_Meter finite; Escalator_Mode and Operation_Direction 0..5 or
    /// 1024..65535.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    EscalatorObject(ObjectIdentifier identifier, std::string name);

    Result<void> write_fault_signals(PropertyValue value);
};

class ElevatorGroupObject final : public LiftFamilyObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<ElevatorGroupObject> create(std::uint32_t instance, std::string name);

protected:
    /// Group_ID an Unsigned8.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    ElevatorGroupObject(ObjectIdentifier identifier, std::string name);
};

}  // namespace bacnet
