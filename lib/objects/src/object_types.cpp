/*
 * Holds a constant table of BACnet object types, giving for a type its display name, a function
 * that builds an object with default settings, and flags about creation and deletion. The builders
 * turn an instance number and a name into a heap-allocated object, or pass on the error of the
 * failed creation. Lookup is a binary search, so the rows must stay sorted by type number, which a
 * static_assert enforces at compile time. A row may have a null builder, so callers have to test
 * the pointer before calling it.
 */
#include "bacnet/objects/object_types.hpp"

#include "bacnet/objects/access_control.hpp"
#include "bacnet/objects/accumulator.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/audit_log.hpp"
#include "bacnet/objects/averaging.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/command.hpp"
#include "bacnet/objects/control.hpp"
#include "bacnet/objects/group.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/lift.hpp"
#include "bacnet/objects/lighting.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/schedule.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/objects/value_types.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace bacnet {
namespace {

// The defaults are template arguments, so instances with different creation arguments still share
// one signature and fit the same function pointer field. For AnalogInputObject with no_units the
// call becomes create(instance, name, 95); with an empty pack it is create(instance, name).
template <class Object, auto... Defaults>
Result<ObjectPtr> build(std::uint32_t instance, std::string name) {
    auto object = Object::create(instance, std::move(name), Defaults...);
    // A failed creation hands its own error on to the caller before make_unique runs.
    if (!object) return fail(std::move(object.error()));
    // The object is moved out of the result onto the heap, so Object must be move constructible.
    // The caller owns it through ObjectPtr.
    return std::make_unique<Object>(std::move(*object));
}

// A Schedule starts with a Null Schedule_Default.
Result<ObjectPtr> build_schedule(std::uint32_t instance, std::string name) {
    // The default here is a PropertyValue made at run time, whereas build takes its defaults as
    // template arguments.
    auto object = ScheduleObject::create(instance, std::move(name), PropertyValue{});
    if (!object) return fail(std::move(object.error()));
    return std::make_unique<ScheduleObject>(std::move(*object));
}

// What a peer gets when it creates an analog or multi-state object without
// saying more: Units NO_UNITS, two states.
constexpr std::uint32_t no_units = 95;
constexpr std::uint32_t two_states = 2;

using T = ObjectType;
using E = ObjectTypeEntry;
// The flag and the builder are independent of each other: Calendar and Loop have a builder but do
// not carry this flag.
constexpr auto creatable = E::peer_creatable;
// Carried by Device and Network Port, whose builder is null, so objects of these two types cannot
// be built through the table.
constexpr auto undeletable = E::undeletable;

// Network Security (38), Notification Forwarder (51) and Channel (53) are
// not implemented. Color (63) and Color Temperature (64) are named in
// Protocol_Object_Types_Supported although no class implements them yet.
constexpr ObjectTypeEntry entries[] = {
    {T::ANALOG_INPUT, "Analog Input", &build<AnalogInputObject, no_units>, creatable},
    {T::ANALOG_OUTPUT, "Analog Output", &build<AnalogOutputObject, no_units>, creatable},
    {T::ANALOG_VALUE, "Analog Value", &build<AnalogValueObject>},
    {T::BINARY_INPUT, "Binary Input", &build<BinaryInputObject>, creatable},
    {T::BINARY_OUTPUT, "Binary Output", &build<BinaryOutputObject>, creatable},
    {T::BINARY_VALUE, "Binary Value", &build<BinaryValueObject>, creatable},
    {T::CALENDAR, "Calendar", &build<CalendarObject>},
    {T::COMMAND, "Command", &build<CommandObject>},
    {T::DEVICE, "Device", nullptr, undeletable},
    {T::EVENT_ENROLLMENT, "Event Enrollment"},
    {T::FILE, "File"},
    {T::GROUP, "Group", &build<GroupObject>},
    {T::LOOP, "Loop", &build<LoopObject>},
    {T::MULTI_STATE_INPUT, "Multi-State Input", &build<MultiStateInputObject, two_states>, creatable},
    {T::MULTI_STATE_OUTPUT, "Multi-State Output", &build<MultiStateOutputObject, two_states>, creatable},
    {T::NOTIFICATION_CLASS, "Notification Class", &build<NotificationClassObject>},
    {T::PROGRAM, "Program", &build<ProgramObject>},
    {T::SCHEDULE, "Schedule", &build_schedule},
    {T::AVERAGING, "Averaging", &build<AveragingObject>},
    {T::MULTI_STATE_VALUE, "Multi-State Value", &build<MultiStateValueObject, two_states>, creatable},
    {T::TREND_LOG, "Trend Log", &build<TrendLogObject>},
    {T::LIFE_SAFETY_POINT, "Life Safety Point", &build<LifeSafetyPointObject>},
    {T::LIFE_SAFETY_ZONE, "Life Safety Zone", &build<LifeSafetyZoneObject>},
    {T::ACCUMULATOR, "Accumulator", &build<AccumulatorObject>},
    {T::PULSE_CONVERTER, "Pulse Converter", &build<PulseConverterObject>},
    {T::EVENT_LOG, "Event Log", &build<EventLogObject>},
    {T::GLOBAL_GROUP, "Global Group", &build<GlobalGroupObject>},
    {T::TREND_LOG_MULTIPLE, "Trend Log Multiple", &build<TrendLogMultipleObject>},
    {T::LOAD_CONTROL, "Load Control", &build<LoadControlObject>},
    {T::STRUCTURED_VIEW, "Structured View", &build<StructuredViewObject>},
    {T::ACCESS_DOOR, "Access Door", &build<AccessDoorObject>},
    {T::TIMER, "Timer", &build<TimerObject>},
    {T::ACCESS_CREDENTIAL, "Access Credential", &build<AccessCredentialObject>},
    {T::ACCESS_POINT, "Access Point", &build<AccessPointObject>},
    {T::ACCESS_RIGHTS, "Access Rights", &build<AccessRightsObject>},
    {T::ACCESS_USER, "Access User", &build<AccessUserObject>},
    {T::ACCESS_ZONE, "Access Zone", &build<AccessZoneObject>},
    {T::CREDENTIAL_DATA_INPUT, "Credential Data Input", &build<CredentialDataInputObject>},
    {T::BITSTRING_VALUE, "Bit String Value", &build<BitStringValueObject>},
    {T::CHARACTERSTRING_VALUE, "Character String Value", &build<CharacterStringValueObject>},
    {T::DATEPATTERN_VALUE, "Date Pattern Value", &build<DatePatternValueObject>},
    {T::DATE_VALUE, "Date Value", &build<DateValueObject>},
    {T::DATETIMEPATTERN_VALUE, "DateTime Pattern Value", &build<DateTimePatternValueObject>},
    {T::DATETIME_VALUE, "DateTime Value", &build<DateTimeValueObject>},
    {T::INTEGER_VALUE, "Integer Value", &build<IntegerValueObject>},
    {T::LARGE_ANALOG_VALUE, "Large Analog Value", &build<LargeAnalogValueObject>},
    {T::OCTETSTRING_VALUE, "Octet String Value", &build<OctetStringValueObject>},
    {T::POSITIVE_INTEGER_VALUE, "Positive Integer Value", &build<PositiveIntegerValueObject>},
    {T::TIMEPATTERN_VALUE, "Time Pattern Value", &build<TimePatternValueObject>},
    {T::TIME_VALUE, "Time Value", &build<TimeValueObject>},
    {T::ALERT_ENROLLMENT, "Alert Enrollment"},
    {T::LIGHTING_OUTPUT, "Lighting Output", &build<LightingOutputObject>},
    {T::BINARY_LIGHTING_OUTPUT, "Binary Lighting Output", &build<BinaryLightingOutputObject>},
    {T::NETWORK_PORT, "Network Port", nullptr, undeletable},
    {T::ELEVATOR_GROUP, "Elevator Group", &build<ElevatorGroupObject>},
    {T::ESCALATOR, "Escalator", &build<EscalatorObject>},
    {T::LIFT, "Lift"},
    {T::STAGING, "Staging"},
    {T::AUDIT_LOG, "Audit Log"},
    {T::AUDIT_REPORTER, "Audit Reporter", &build<AuditReporterObject>},
    {T::COLOR, "Color"},
    {T::COLOR_TEMPERATURE, "Color Temperature"},
};

// With greater_equal, adjacent_find looks for neighbours whose left type is not smaller than the
// right one, so reaching the end proves strictly ascending order. Types 4, 6, 5 would stop at the
// pair 6 and 5, and a repeated 4 at the pair 4 and 4. Without this order the binary search in
// find_object_type could miss existing rows.
static_assert(std::ranges::adjacent_find(entries, std::ranges::greater_equal{},
                                         [](const E& e) { return e.type.value; }) == std::end(entries),
              "the entries ascend by type, each type once");

}  // namespace

// The span views the static table, so it stays valid for the whole run. Rows come in ascending
// order of type number.
std::span<const ObjectTypeEntry> object_types() noexcept { return entries; }

// Returns a pointer into the static table, which the caller must not free, or null for a type
// without a row.
const ObjectTypeEntry* find_object_type(ObjectType type) noexcept {
    // lower_bound gives the first row whose type is not less than the one sought, which need not
    // be a match. Type 38 has no row, so the search stops at the next higher type; a type above
    // the last row gives the end. The check below turns both into null.
    const auto* found = std::ranges::lower_bound(entries, type.value, {}, [](const E& e) { return e.type.value; });
    return found != std::end(entries) && found->type == type ? found : nullptr;
}

}  // namespace bacnet
