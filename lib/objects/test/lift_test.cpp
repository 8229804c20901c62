/*
 * Pins the behaviour of the lift, escalator and elevator group objects as seen through the generic
 * property interface: fresh values, creation limits, property lists, accepted and refused writes,
 * and values derived from other properties. make builds an object behind a BACnetObject pointer,
 * so one table can mix the three types, and small helpers turn literals into PropertyValue. The
 * table loops build a new object for each row, so no row sees what an earlier one wrote. A refused
 * write is checked twice: for its error code, and with snapshot for leaving the object's readable
 * state as it was.
 */
#include "bacnet/objects/lift.hpp"

#include "bacnet/objects/application_input.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::lift_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;

// Selects what make builds. It is a table column, so one loop can run rows for different object
// classes.
enum class Type { Lift, Escalator, Group };

// Supplies the readable part of failure labels. The loops share one assertion for many rows, so
// without it a failure would not tell which object was under test.
const char* type_name(Type type) {
    switch (type) {
        case Type::Lift:
            return "Lift";
        case Type::Escalator:
            return "Escalator";
        case Type::Group:
            return "Elevator Group";
    }
    // Reached only for a value outside the three enumerators; it gives the function a result on
    // that path too.
    return "?";
}

// The instance numbers and names are fixed here and expected again in FreshReads, for example
// (LIFT, 1) and "Lift 1", so the two places change together. The floor count matters only to the
// Lift; the other two cases ignore it.
std::unique_ptr<BACnetObject> make(Type type, std::uint64_t floors = 3) {
    switch (type) {
        case Type::Lift: {
            auto lift = LiftObject::create(1, "Lift 1", floors);
            EXPECT_TRUE(lift);
            return std::make_unique<LiftObject>(std::move(*lift));
        }
        case Type::Escalator: {
            auto escalator = EscalatorObject::create(2, "Escalator 2");
            EXPECT_TRUE(escalator);
            return std::make_unique<EscalatorObject>(std::move(*escalator));
        }
        case Type::Group: {
            auto group = ElevatorGroupObject::create(3, "Group 3");
            EXPECT_TRUE(group);
            return std::make_unique<ElevatorGroupObject>(std::move(*group));
        }
    }
    // As in type_name, this covers a value that matches no case.
    return nullptr;
}

/// Every listed property and Floor_Number, as read now.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    // Keeps whole Results rather than bare values, so a property that answers with an error is
    // compared as well, and a change from error to value shows up.
    std::vector<Result<PropertyValue>> reads;
    for (const auto property : object.property_list()) reads.push_back(object.read_property(property, {}));
    // Floor_Number is readable on the Lift but missing from its property list, so the loop above
    // does not reach it. The other two types answer with an error here, which compares equal
    // before and after.
    reads.push_back(object.read_property(P::FLOOR_NUMBER, {}));
    return reads;
}

// Takes the items by value and moves them on, so a braced list of values can be passed directly.
V list(std::vector<V> items) { return V::List{std::move(items)}; }
V real(float value) { return V::Real{value}; }
V boolean(bool value) { return V::Boolean{value}; }
// Wraps bytes that are already tagged and encoded, for structured values with no PropertyValue
// alternative used here. A different encoding of the same content would compare unequal.
V octets(std::vector<std::uint8_t> data) { return V::ApplicationData{std::move(data)}; }
/// An unconfigured reference: instance 4194303 of `type`.
V unconfigured(ObjectType type) { return *ObjectIdentifier::create(type, 4194303); }

// Reads each property from an object that has had no writes, so these rows define the initial
// state that the other tests start from.
TEST(LiftFamily, FreshReads) {
    struct Case {
        Type type;
        PropertyIdentifier property;
        V value;
    };
    // Matches the default of three floors in make. The texts count from 1, not from 0.
    const auto floors = list({text("Floor 1"), text("Floor 2"), text("Floor 3")});
    // The Energy_Meter_Ref row can be worked out by hand: after the tag octet 0x1c come four
    // octets holding type 58 shifted left by 22 bits, with instance 4194303 in the low bits, which
    // gives 0x0EBFFFFF. The OBJECT_TYPE row for the Escalator has the same 58.
    const Case cases[] = {
        {Type::Lift, P::OBJECT_IDENTIFIER, *ObjectIdentifier::create(ObjectType::LIFT, 1)},
        {Type::Lift, P::OBJECT_NAME, text("Lift 1")},
        {Type::Lift, P::OBJECT_TYPE, enumerated(59)},
        {Type::Lift, P::DESCRIPTION, text("")},
        {Type::Lift, P::TRACKING_VALUE, real(1.0f)},
        {Type::Lift, P::FLOOR_NUMBER, unsigned_value(1)},
        {Type::Lift, P::CAR_POSITION, unsigned_value(1)},
        {Type::Lift, P::CAR_MOVING_DIRECTION, enumerated(1)},
        {Type::Lift, P::CAR_DOOR_STATUS, list({})},
        {Type::Lift, P::CAR_LOAD, real(0.0f)},
        {Type::Lift, P::CAR_LOAD_UNITS, enumerated(98)},
        {Type::Lift, P::LANDING_DOOR_STATUS, list({})},
        {Type::Lift, P::FLOOR_TEXT, floors},
        {Type::Lift, P::ENERGY_METER, real(0.0f)},
        {Type::Lift, P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {Type::Lift, P::OUT_OF_SERVICE, boolean(false)},
        {Type::Lift, P::RELIABILITY, enumerated(Reliability::NO_FAULT_DETECTED.value)},
        {Type::Lift, P::ELEVATOR_GROUP, unconfigured(ObjectType::ELEVATOR_GROUP)},
        {Type::Lift, P::GROUP_ID, unsigned_value(0)},
        {Type::Lift, P::INSTALLATION_ID, unsigned_value(0)},
        {Type::Lift, P::PASSENGER_ALARM, boolean(false)},
        {Type::Lift, P::FAULT_SIGNALS, list({})},
        {Type::Escalator, P::OBJECT_TYPE, enumerated(58)},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(0)},
        {Type::Escalator, P::FAULT_SIGNALS, list({})},
        {Type::Escalator, P::ENERGY_METER, real(0.0f)},
        // [1] (ESCALATOR, 4194303): no meter named.
        {Type::Escalator, P::ENERGY_METER_REF, octets({0x1c, 0x0e, 0xbf, 0xff, 0xff})},
        {Type::Escalator, P::POWER_MODE, boolean(false)},
        {Type::Escalator, P::OPERATION_DIRECTION, enumerated(0)},
        {Type::Escalator, P::PASSENGER_ALARM, boolean(false)},
        {Type::Escalator, P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {Type::Escalator, P::ELEVATOR_GROUP, unconfigured(ObjectType::ELEVATOR_GROUP)},
        {Type::Escalator, P::GROUP_ID, unsigned_value(0)},
        {Type::Escalator, P::INSTALLATION_ID, unsigned_value(0)},
        {Type::Group, P::OBJECT_TYPE, enumerated(57)},
        {Type::Group, P::GROUP_ID, unsigned_value(0)},
        {Type::Group, P::GROUP_MEMBERS, list({})},
        {Type::Group, P::GROUP_MODE, enumerated(0)},
        {Type::Group, P::LANDING_CALLS, list({})},
        // Floor 0, direction none.
        {Type::Group, P::LANDING_CALL_CONTROL, octets({0x09, 0x00, 0x19, 0x01})},
        {Type::Group, P::MACHINE_ROOM_ID, unconfigured(ObjectType::ELEVATOR_GROUP)},
    };
    for (const auto& c : cases) {
        const auto object = make(c.type);
        // Comparing against a Result rather than its content makes a read error an ordinary
        // mismatch, with no need to unwrap it first.
        EXPECT_EQ(object->read_property(c.property, {}), Result<PropertyValue>(c.value))
            << type_name(c.type) << " " << c.property.value;
    }

    // The arrays take an index; a property the type lacks is unknown.
    const auto lift = make(Type::Lift);
    // Array indexes start at 1, so index 2 is the second text.
    EXPECT_EQ(lift->read_property(P::FLOOR_TEXT, 2), Result<PropertyValue>(text("Floor 2")));
    // Index 0 gives the number of elements, here the three floors from make.
    EXPECT_EQ(lift->read_property(P::FLOOR_TEXT, 0), Result<PropertyValue>(unsigned_value(3)));
    // An empty array still answers index 0, with a count of 0 instead of an index error.
    EXPECT_EQ(lift->read_property(P::CAR_DOOR_STATUS, 0), Result<PropertyValue>(unsigned_value(0)));
    EXPECT_EQ(make(Type::Group)->read_property(P::GROUP_MEMBERS, 0), Result<PropertyValue>(unsigned_value(0)));
    // The Lift has no Present_Value. Reading it is an unknown property, while the Writes table
    // expects a write to it to be refused as access denied.
    EXPECT_TRUE(fails_with(lift->read_property(P::PRESENT_VALUE, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_TRUE(fails_with(make(Type::Escalator)->read_property(P::FLOOR_NUMBER, {}),
                           property(ErrorCode::UNKNOWN_PROPERTY)));
    // Car_Load belongs to the Lift alone, which shows that the three types do not share one common
    // table of properties.
    EXPECT_TRUE(fails_with(make(Type::Group)->read_property(P::CAR_LOAD, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
}

// Probes both ends of the floor count and of the instance number, with the last accepted and the
// first refused value next to each other.
TEST(LiftFamily, CreationLimits) {
    // Zero floors is a valid lift: Floor_Text then reads as an empty list and its size as 0, not
    // as an error.
    EXPECT_EQ(make(Type::Lift, 0)->read_property(P::FLOOR_TEXT, {}), Result<PropertyValue>(list({})));
    EXPECT_EQ(make(Type::Lift, 0)->read_property(P::FLOOR_TEXT, 0), Result<PropertyValue>(unsigned_value(0)));

    // The limit is inclusive. Checking the last text shows that the list really reaches max_floors
    // and that the numbering does not stop early.
    const auto most = LiftObject::create(1, "L", LiftObject::max_floors);
    ASSERT_TRUE(most);
    EXPECT_EQ(most->read_property(P::FLOOR_TEXT, {})->as<V::List>()->items.back(),
              text("Floor " + std::to_string(LiftObject::max_floors)));
    // One floor more fails the creation as a whole; the count is not cut down to the limit.
    const auto too_many = LiftObject::create(1, "L", LiftObject::max_floors + 1);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), ErrorKind::OutOfRange);
    // Instance numbers have 22 bits, so 4194303 is the largest and 4194304 the first that does not
    // fit. The largest one is accepted for a real object below, although unconfigured references
    // use the same number.
    EXPECT_FALSE(LiftObject::create(4194304, "L", 1));
    EXPECT_FALSE(EscalatorObject::create(4194304, "E"));
    EXPECT_FALSE(ElevatorGroupObject::create(4194304, "G"));
    EXPECT_TRUE(ElevatorGroupObject::create(4194303, "G"));
}

// Covers three related views of each type: property_list(), the Property_List property derived
// from it, and required_properties(). The vectors are compared in order, so moving an entry in an
// implementation fails the test just as dropping one does.
TEST(LiftFamily, PropertyLists) {
    // Floor_Number is left out although it can be read, which is why snapshot asks for it
    // separately.
    const std::vector<PropertyIdentifier> lift = {
        P::OBJECT_IDENTIFIER,   P::OBJECT_NAME,     P::DESCRIPTION,    P::OBJECT_TYPE,
        P::TRACKING_VALUE,      P::CAR_POSITION,    P::CAR_MOVING_DIRECTION, P::CAR_DOOR_STATUS,
        P::CAR_LOAD,            P::CAR_LOAD_UNITS,  P::LANDING_DOOR_STATUS, P::FLOOR_TEXT,
        P::ENERGY_METER,        P::STATUS_FLAGS,    P::OUT_OF_SERVICE, P::RELIABILITY,
        P::ELEVATOR_GROUP,      P::GROUP_ID,        P::INSTALLATION_ID, P::PASSENGER_ALARM,
        P::FAULT_SIGNALS};
    const std::vector<PropertyIdentifier> escalator = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,   P::DESCRIPTION,      P::OBJECT_TYPE,
        P::ESCALATOR_MODE,    P::FAULT_SIGNALS, P::ENERGY_METER,     P::ENERGY_METER_REF,
        P::POWER_MODE,        P::OPERATION_DIRECTION, P::PASSENGER_ALARM, P::STATUS_FLAGS,
        P::OUT_OF_SERVICE,    P::RELIABILITY,   P::ELEVATOR_GROUP,   P::GROUP_ID,
        P::INSTALLATION_ID};
    // The Elevator Group has no status, reliability or service flag.
    const std::vector<PropertyIdentifier> group = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,   P::DESCRIPTION, P::OBJECT_TYPE,
        P::GROUP_ID,          P::GROUP_MEMBERS, P::GROUP_MODE,  P::LANDING_CALLS,
        P::LANDING_CALL_CONTROL, P::MACHINE_ROOM_ID};
    // What the standard requires of each.
    const std::vector<PropertyIdentifier> lift_required = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::OBJECT_TYPE,     P::CAR_POSITION,    P::CAR_MOVING_DIRECTION,
        P::CAR_DOOR_STATUS,   P::STATUS_FLAGS,   P::OUT_OF_SERVICE,  P::ELEVATOR_GROUP,  P::GROUP_ID,
        P::INSTALLATION_ID,   P::PASSENGER_ALARM, P::FAULT_SIGNALS,  P::PROPERTY_LIST};
    // Fault_Signals is required of the Lift but not of the Escalator, which still lists it. Both
    // Energy_Meter properties are likewise listed without being required.
    const std::vector<PropertyIdentifier> escalator_required = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::OBJECT_TYPE,    P::OPERATION_DIRECTION, P::PASSENGER_ALARM,
        P::STATUS_FLAGS,      P::OUT_OF_SERVICE, P::ELEVATOR_GROUP, P::GROUP_ID,            P::INSTALLATION_ID,
        P::PROPERTY_LIST};
    // Property_List is in the three required sets but in none of the listed sets, so a required
    // set is not simply a subset of what property_list() returns.
    const std::vector<PropertyIdentifier> group_required = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::GROUP_ID, P::GROUP_MEMBERS, P::MACHINE_ROOM_ID,
        P::PROPERTY_LIST};
    // The rows point at the vectors above instead of copying them, so those vectors have to stay
    // in scope for the whole loop.
    const struct {
        Type type;
        const std::vector<PropertyIdentifier>* listed;
        const std::vector<PropertyIdentifier>* required;
    } cases[] = {{Type::Lift, &lift, &lift_required},
                 {Type::Escalator, &escalator, &escalator_required},
                 {Type::Group, &group, &group_required}};
    for (const auto& [type, expected, required] : cases) {
        const auto object = make(type);
        EXPECT_EQ(object->property_list(), *expected) << type_name(type);
        // Property_List leaves out the three identity properties.
        std::vector<V> items;
        // Filters the expected list in its own order, so the property must keep that order too.
        // The Lift goes from 21 entries to 18, the Escalator from 17 to 14 and the Group from 10
        // to 7.
        for (const auto listed : *expected) {
            if (listed != P::OBJECT_IDENTIFIER && listed != P::OBJECT_NAME && listed != P::OBJECT_TYPE) {
                items.push_back(enumerated(listed.value));
            }
        }
        EXPECT_EQ(object->read_property(P::PROPERTY_LIST, {}), Result<PropertyValue>(list(items))) << type_name(type);
        // The size read at index 0 must be the filtered count, for example 18 for the Lift and not
        // 21.
        EXPECT_EQ(object->read_property(P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(items.size())));
        EXPECT_EQ(object->required_properties(), *required) << type_name(type);
        // as returns null for an interface the object does not offer. None of the three reports
        // changes of value or takes application input.
        EXPECT_EQ(object->as<CovReporter>(), nullptr);
        EXPECT_EQ(object->as<ApplicationInput>(), nullptr);
    }
}

// Each row is a single write to a new object. An accepted value must read back, and a refused one
// must give the stated error and leave the snapshot unchanged.
TEST(LiftFamily, Writes) {
    struct Case {
        Type type;
        PropertyIdentifier property;
        V value;
        // Empty means that the write is accepted; otherwise this is the exact code expected.
        std::optional<ErrorCode> refusal;
        /// What the property reads after an accepted write, when not `value`.
        std::optional<V> reads = std::nullopt;
        // Set in two rows only, to 0 and to 17, just outside the range 1 to 16. The values in
        // those rows are valid by themselves, so the refusal comes from the priority.
        BACnetObject::Priority priority = std::nullopt;
    };
    // Denial does not depend on the value: writing Reliability 0, or an empty Fault_Signals list
    // to the Lift, is refused although it equals what is already stored.
    constexpr auto denied = ErrorCode::WRITE_ACCESS_DENIED;
    // Used for a value of another datatype even where the number would fit, such as Unsigned 50
    // for Car_Load. Numbers are not converted between types.
    constexpr auto wrong_kind = ErrorCode::INVALID_DATA_TYPE;
    // Used for the right datatype with an unacceptable value, which includes NaN for Real
    // properties, and also for a bad priority.
    constexpr auto range = ErrorCode::VALUE_OUT_OF_RANGE;
    constexpr auto inf = std::numeric_limits<float>::infinity();
    // Rows come in pairs around a limit: Car_Position takes 255 but not 256, and Escalator_Mode
    // takes 5, 1024 and 65535 but neither 6 nor 1023, so there is a gap between the standard and
    // the proprietary values. NaN occurs only in refused rows, since it would not compare equal
    // when read back. A bare Enumerated written to Fault_Signals is stored as a list of one, which
    // is the row that needs the separate expected reading.
    const Case cases[] = {
        // Common to the three.
        {Type::Lift, P::DESCRIPTION, text("car A"), {}},
        {Type::Group, P::DESCRIPTION, text(""), {}},
        {Type::Escalator, P::DESCRIPTION, unsigned_value(1), wrong_kind},
        {Type::Escalator, P::OUT_OF_SERVICE, boolean(true), {}},
        {Type::Lift, P::OUT_OF_SERVICE, enumerated(1), wrong_kind},
        {Type::Lift, P::OBJECT_NAME, text("other"), denied},
        {Type::Escalator, P::OBJECT_NAME, text("other"), denied},
        {Type::Lift, P::RELIABILITY, enumerated(0), denied},
        {Type::Lift, P::STATUS_FLAGS, V::BitString{4, {0x00}}, denied},
        {Type::Lift, P::PRESENT_VALUE, unsigned_value(1), denied},
        // Lift.
        {Type::Lift, P::TRACKING_VALUE, real(std::numeric_limits<float>::max()), {}},
        {Type::Lift, P::TRACKING_VALUE, real(-1.5f), {}},
        {Type::Lift, P::TRACKING_VALUE, real(std::nanf("")), range},
        {Type::Lift, P::TRACKING_VALUE, unsigned_value(2), wrong_kind},
        {Type::Lift, P::FLOOR_NUMBER, unsigned_value(2), denied},
        {Type::Lift, P::CAR_POSITION, unsigned_value(255), {}},
        {Type::Lift, P::CAR_POSITION, unsigned_value(256), range},
        {Type::Lift, P::CAR_LOAD, real(100.0f), {}},
        {Type::Lift, P::CAR_LOAD, real(100.5f), range},
        {Type::Lift, P::CAR_LOAD, real(-1.0f), range},
        {Type::Lift, P::CAR_LOAD, real(std::nanf("")), range},
        {Type::Lift, P::CAR_LOAD, unsigned_value(50), wrong_kind},
        {Type::Lift, P::CAR_LOAD, real(50.0f), range, {}, 0},
        {Type::Lift, P::CAR_LOAD_UNITS, enumerated(95), denied},
        {Type::Lift, P::CAR_MOVING_DIRECTION, enumerated(5), {}},
        {Type::Lift, P::CAR_MOVING_DIRECTION, enumerated(6), range},
        {Type::Lift, P::CAR_MOVING_DIRECTION, unsigned_value(2), wrong_kind},
        {Type::Lift, P::ENERGY_METER, real(1.0f), denied},
        {Type::Lift, P::FLOOR_TEXT, list({text("G"), text("1"), text("2")}), denied},
        {Type::Lift, P::CAR_DOOR_STATUS, list({}), denied},
        {Type::Lift, P::LANDING_DOOR_STATUS, list({}), denied},
        {Type::Lift, P::ELEVATOR_GROUP, *ObjectIdentifier::create(ObjectType::ELEVATOR_GROUP, 1), denied},
        {Type::Lift, P::PASSENGER_ALARM, boolean(true), denied},
        {Type::Lift, P::FAULT_SIGNALS, list({}), denied},
        // Escalator.
        {Type::Escalator, P::ENERGY_METER, real(12.5f), {}},
        {Type::Escalator, P::ENERGY_METER, real(std::nanf("")), range},
        {Type::Escalator, P::ENERGY_METER, real(-inf), range},
        {Type::Escalator, P::ENERGY_METER, V::Double{1.0}, wrong_kind},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(5), {}},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(1024), {}},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(65535), {}},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(6), range},
        {Type::Escalator, P::ESCALATOR_MODE, enumerated(1023), range},
        {Type::Escalator, P::OPERATION_DIRECTION, enumerated(65536), range},
        {Type::Escalator, P::OPERATION_DIRECTION, enumerated(2), {}},
        {Type::Escalator, P::POWER_MODE, boolean(true), {}},
        {Type::Escalator, P::PASSENGER_ALARM, boolean(true), {}},
        {Type::Escalator, P::PASSENGER_ALARM, unsigned_value(1), wrong_kind},
        {Type::Escalator, P::ENERGY_METER_REF, V::OctetString{{1}}, denied},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(1), enumerated(1024)}), {}},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(8), enumerated(0)}), {}},
        {Type::Escalator, P::FAULT_SIGNALS, enumerated(3), {}, list({enumerated(3)})},
        {Type::Escalator, P::FAULT_SIGNALS, list({}), {}},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(1), enumerated(1)}), range},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(9)}), range},
        {Type::Escalator, P::FAULT_SIGNALS, enumerated(65536), range},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(1), unsigned_value(2)}), wrong_kind},
        // The first failing element decides.
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(9), unsigned_value(2)}), range},
        {Type::Escalator, P::FAULT_SIGNALS, unsigned_value(3), wrong_kind},
        {Type::Escalator, P::FAULT_SIGNALS, list({enumerated(1)}), range, {}, 17},
        // Elevator Group.
        {Type::Group, P::GROUP_ID, unsigned_value(255), {}},
        {Type::Group, P::GROUP_ID, unsigned_value(256), range},
        {Type::Group, P::GROUP_ID, enumerated(77), wrong_kind},
        {Type::Group, P::GROUP_MODE, enumerated(0xFFFFFFFF), {}},
        // Floor 3 going up; floor 12 to destination 2, with its floor text.
        {Type::Group, P::LANDING_CALL_CONTROL, octets({0x09, 0x03, 0x19, 0x03}), {}},
        {Type::Group, P::LANDING_CALL_CONTROL, octets({0x09, 0x0c, 0x29, 0x02, 0x3b, 0x00, 'R', 'o'}), {}},
        // Neither a direction nor a destination; a floor past Unsigned8; a bare Enumerated.
        {Type::Group, P::LANDING_CALL_CONTROL, octets({0x09, 0x03}), wrong_kind},
        {Type::Group, P::LANDING_CALL_CONTROL, octets({0x0a, 0x01, 0x00, 0x19, 0x03}), wrong_kind},
        {Type::Group, P::LANDING_CALL_CONTROL, enumerated(4000), wrong_kind},
        {Type::Group, P::LANDING_CALLS, list({}), denied},
        {Type::Group, P::GROUP_MEMBERS, list({}), denied},
        {Type::Group, P::MACHINE_ROOM_ID, *ObjectIdentifier::create(ObjectType::STRUCTURED_VIEW, 1), denied},
    };
    for (const auto& c : cases) {
        auto object = make(c.type);
        // Has to be taken before the write, because it is the reference for the refused case
        // below.
        const auto before = snapshot(*object);
        const auto written = object->write_property(c.property, {}, c.value, c.priority);
        // Adds the property number and the written value, since several rows share the same type
        // and property.
        const auto label = std::string(type_name(c.type)) + " " + std::to_string(c.property.value) + " " +
                           to_debug(c.value);
        if (c.refusal) {
            EXPECT_TRUE(fails_with(written, property(*c.refusal))) << label;
            // Shows that a refusal has no partial effect on other properties either, not just on
            // the one addressed.
            EXPECT_EQ(snapshot(*object), before) << label;
        } else {
            EXPECT_TRUE(written) << label;
            // Falls back to the written value unless the row names another reading.
            EXPECT_EQ(object->read_property(c.property, {}), Result<PropertyValue>(c.reads.value_or(c.value)))
                << label;
        }
    }
}

// Follows writes whose effect appears in a different property, and one refused write that comes
// after an accepted one.
TEST(LiftFamily, WrittenStateShowsElsewhere) {
    auto lift = make(Type::Lift);
    // Floor_Number: the floor the tracking value is on or above, 0 below the first.
    ASSERT_TRUE(lift->write_property(P::TRACKING_VALUE, {}, real(7.0f), {}));
    // A whole tracking value counts as being on that floor: 7.0 gives 7.
    EXPECT_EQ(lift->read_property(P::FLOOR_NUMBER, {}), Result<PropertyValue>(unsigned_value(7)));
    ASSERT_TRUE(lift->write_property(P::TRACKING_VALUE, {}, real(7.5f), {}));
    // Between floors the lower one is reported, so 7.5 gives 7 and is not rounded up to 8.
    EXPECT_EQ(lift->read_property(P::FLOOR_NUMBER, {}), Result<PropertyValue>(unsigned_value(7)));
    ASSERT_TRUE(lift->write_property(P::TRACKING_VALUE, {}, real(-0.5f), {}));
    // Floor_Number is unsigned, so a negative position such as -0.5 is clamped to 0.
    EXPECT_EQ(lift->read_property(P::FLOOR_NUMBER, {}), Result<PropertyValue>(unsigned_value(0)));
    ASSERT_TRUE(lift->write_property(P::TRACKING_VALUE, {}, real(std::numeric_limits<float>::max()), {}));
    // The largest float, about 3.4e38, is far above the 64-bit limit of about 1.8e19. The result
    // has to saturate, because converting such a float directly to an integer is undefined in C++.
    EXPECT_EQ(lift->read_property(P::FLOOR_NUMBER, {}),
              Result<PropertyValue>(unsigned_value(std::numeric_limits<std::uint64_t>::max())));
    ASSERT_TRUE(lift->write_property(P::OUT_OF_SERVICE, {}, boolean(true), {}));
    // Status flags fill the octet from its highest bit, so the fourth flag, out of service, is
    // 0x10.
    EXPECT_EQ(lift->read_property(P::STATUS_FLAGS, {}), Result<PropertyValue>(V::BitString{4, {0x10}}));

    // A refused Fault_Signals write keeps the list stored before it.
    auto escalator = make(Type::Escalator);
    // Mixes a standard signal with a proprietary one, so the stored list is not the empty default
    // and a reset would be noticed.
    const auto stored = list({enumerated(2), enumerated(1030)});
    ASSERT_TRUE(escalator->write_property(P::FAULT_SIGNALS, {}, stored, {}));
    // The repeated 4 fails the whole list; the first 4 is not kept.
    EXPECT_TRUE(fails_with(escalator->write_property(P::FAULT_SIGNALS, {}, list({enumerated(4), enumerated(4)}), {}),
                           property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_EQ(escalator->read_property(P::FAULT_SIGNALS, {}), Result<PropertyValue>(stored));
}

// Checks the answer given by is_writable_property, which is separate from attempting a write.
TEST(LiftFamily, Writability) {
    const auto escalator = make(Type::Escalator);
    // These are the Escalator properties for which the Writes table has accepted rows.
    for (const auto property : {P::ENERGY_METER, P::ESCALATOR_MODE, P::FAULT_SIGNALS, P::OPERATION_DIRECTION,
                                P::PASSENGER_ALARM, P::POWER_MODE, P::OUT_OF_SERVICE, P::DESCRIPTION}) {
        EXPECT_TRUE(escalator->is_writable_property(property)) << property.value;
    }
    // Covers two kinds of refusal: properties the Escalator has but keeps fixed, and
    // Present_Value, which it does not have at all.
    for (const auto property : {P::OBJECT_NAME, P::ENERGY_METER_REF, P::RELIABILITY, P::PRESENT_VALUE}) {
        EXPECT_FALSE(escalator->is_writable_property(property)) << property.value;
    }
    // The Lift and the Elevator Group keep the default rule.
    EXPECT_TRUE(make(Type::Lift)->is_writable_property(P::OBJECT_NAME));
    // The default rule answers without regard to what write_property takes: Car_Load gives false
    // here, while the Writes table stores 100.0 in it.
    EXPECT_FALSE(make(Type::Lift)->is_writable_property(P::CAR_LOAD));
}

}  // namespace
}  // namespace bacnet::lift_test
