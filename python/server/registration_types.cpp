// The add methods of the object types whose parameters are instance, name
// and at most one more. One generic method per parameter shape does the
// work; the table at the end names, for each method, its object type, its
// further parameter and the maker that builds the object.
#include "binding/args.hpp"
#include "server/registration_support.hpp"
#include "server/server_state.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/objects/access_control.hpp"
#include "bacnet/objects/accumulator.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/audit_log.hpp"
#include "bacnet/objects/averaging.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/command.hpp"
#include "bacnet/objects/control.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/objects/group.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/lift.hpp"
#include "bacnet/objects/lighting.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/network_port.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/schedule.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/objects/value_types.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using bacnet::ObjectType;

/// The name, object type and docstring words of one add method.
struct Method {
    const char* name;
    ObjectType type;
    const char* words;
};

/// The parameter after instance and name: its name, its form in the text
/// signature, its conversion and its default (unused when it is required).
template <class T>
struct Parameter {
    using value_type = T;
    const char* name;
    const char* signature;
    std::optional<T> (*convert)(PyObject* object, const char* name);
    bool required;
    T (*fallback)();
};

template <class T>
using Make = ObjectMaker (*)(Named object, T value);

template <const Method& M, ObjectMaker (*MakeObject)(Named)>
PyObject* add_named(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"instance", "name"};
        const auto a = bind_args(M.name, names, args, kwargs);
        if (!a) return nullptr;
        auto object = named((*a)[0], (*a)[1]);
        if (!object) return nullptr;
        const std::uint32_t instance = object->instance;
        return register_object(self, M.type, instance, MakeObject(std::move(*object)));
    });
}

template <const Method& M, class T, const Parameter<T>& P, Make<T> MakeObject>
PyObject* add_with(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"instance", "name", P.name};
        const auto a = bind_args(M.name, names, args, kwargs, P.required ? 3 : 2);
        if (!a) return nullptr;
        auto object = named((*a)[0], (*a)[1]);
        if (!object) return nullptr;
        std::optional<T> value;
        if ((*a)[2]) {
            value = P.convert((*a)[2], P.name);
            if (!value) return nullptr;
        } else {
            value = P.fallback();
        }
        const std::uint32_t instance = object->instance;
        return register_object(self, M.type, instance, MakeObject(std::move(*object), std::move(*value)));
    });
}

// ---- makers ----

template <class Object, class... Extra>
ObjectMaker make(Named object, Extra... extra) {
    return maker<Object>(object.instance, std::move(object.name), std::move(extra)...);
}

// A Schedule starts with a Null Schedule_Default.
ObjectMaker make_schedule(Named object) {
    return maker<bacnet::ScheduleObject>(object.instance, std::move(object.name), bacnet::PropertyValue{});
}

ObjectMaker make_event_enrollment(Named object, std::uint32_t event_type) {
    return maker<bacnet::EventEnrollmentObject>(object.instance, std::move(object.name),
                                                bacnet::EventType{event_type});
}

// The object model makes one state text per state at once; far more states
// than any device shows would only exhaust memory.
constexpr std::uint32_t max_number_of_states = 65535;

template <class Object>
ObjectMaker make_multistate(Named object, std::uint32_t number_of_states) {
    if (number_of_states > max_number_of_states) {
        return [number_of_states]() -> bacnet::Result<bacnet::ObjectPtr> {
            return std::unexpected(bacnet::Error::out_of_range(
                fmt::format("number_of_states must be at most {}, not {}", max_number_of_states, number_of_states)));
        };
    }
    return maker<Object>(object.instance, std::move(object.name), number_of_states);
}

// ---- parameters ----

namespace parameter {

std::optional<std::uint32_t> to_u32(PyObject* object, const char* name) {
    return to_unsigned<std::uint32_t>(object, name);
}
std::optional<std::uint64_t> to_u64(PyObject* object, const char* name) {
    return to_unsigned<std::uint64_t>(object, name);
}

constexpr Parameter<std::uint32_t> units{"units", "units=62", &to_u32, false,
                                         [] { return bacnet::default_engineering_units; }};
constexpr Parameter<std::uint32_t> output_units{"output_units", "output_units=62", &to_u32, false,
                                                [] { return bacnet::default_engineering_units; }};
constexpr Parameter<std::uint32_t> buffer_size{"buffer_size", "buffer_size=100", &to_u32, false,
                                               [] { return std::uint32_t{100}; }};
constexpr Parameter<std::uint32_t> event_type{"event_type", "event_type=0", &to_u32, false,
                                              [] { return std::uint32_t{0}; }};
constexpr Parameter<std::uint32_t> network_type{"network_type", "network_type=0", &to_u32, false,
                                                [] { return std::uint32_t{0}; }};
constexpr Parameter<std::uint32_t> notification_class{"notification_class", "notification_class=0", &to_u32, false,
                                                      [] { return std::uint32_t{0}; }};
constexpr Parameter<std::uint32_t> number_of_states{"number_of_states", "number_of_states", &to_u32, true, nullptr};
constexpr Parameter<std::uint64_t> num_floors{"num_floors", "num_floors", &to_u64, true, nullptr};
constexpr Parameter<std::string> file_type{"file_type", "file_type=\"application/octet-stream\"", &to_utf8, false,
                                           [] { return std::string("application/octet-stream"); }};
constexpr Parameter<bacnet::ObjectIdentifier> initial_source{"initial_source", "initial_source",
                                                             &object_identifier_from_py, true, nullptr};

}  // namespace parameter

// ---- the methods ----

/// One row of the method table: what the PyMethodDef is made from. The
/// further parameter is null for the methods that take instance and name
/// only.
struct Row {
    const Method& method;
    const char* parameter;
    PyCFunction function;
};

template <auto F>
PyCFunction function() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

template <const Method& M, class Object>
Row named_row() {
    return {M, nullptr, function<&add_named<M, &make<Object>>>()};
}

template <const Method& M, ObjectMaker (*MakeObject)(Named)>
Row named_row() {
    return {M, nullptr, function<&add_named<M, MakeObject>>()};
}

template <const Method& M, const auto& P, auto MakeObject>
Row with_row() {
    using T = typename std::remove_cvref_t<decltype(P)>::value_type;
    return {M, P.signature, function<&add_with<M, T, P, MakeObject>>()};
}

// ---- the table ----

namespace method {

constexpr Method analog_output{"add_analog_output", ObjectType::ANALOG_OUTPUT, "an Analog Output"};
constexpr Method analog_value{"add_analog_value", ObjectType::ANALOG_VALUE, "an Analog Value"};
constexpr Method binary_input{"add_binary_input", ObjectType::BINARY_INPUT, "a Binary Input"};
constexpr Method binary_output{"add_binary_output", ObjectType::BINARY_OUTPUT, "a Binary Output"};
constexpr Method binary_value{"add_binary_value", ObjectType::BINARY_VALUE, "a Binary Value"};
constexpr Method calendar{"add_calendar", ObjectType::CALENDAR, "a Calendar"};
constexpr Method command{"add_command", ObjectType::COMMAND, "a Command"};
constexpr Method event_enrollment{"add_event_enrollment", ObjectType::EVENT_ENROLLMENT, "an Event Enrollment"};
constexpr Method file{"add_file", ObjectType::FILE, "a File"};
constexpr Method group{"add_group", ObjectType::GROUP, "a Group"};
constexpr Method loop{"add_loop", ObjectType::LOOP, "a Loop (PID)"};
constexpr Method multistate_input{"add_multistate_input", ObjectType::MULTI_STATE_INPUT, "a Multi-State Input"};
constexpr Method multistate_output{"add_multistate_output", ObjectType::MULTI_STATE_OUTPUT, "a Multi-State Output"};
constexpr Method notification_class{"add_notification_class", ObjectType::NOTIFICATION_CLASS, "a Notification Class"};
constexpr Method program{"add_program", ObjectType::PROGRAM, "a Program"};
constexpr Method schedule{"add_schedule", ObjectType::SCHEDULE, "a Schedule"};
constexpr Method averaging{"add_averaging", ObjectType::AVERAGING, "an Averaging"};
constexpr Method multistate_value{"add_multistate_value", ObjectType::MULTI_STATE_VALUE, "a Multi-State Value"};
constexpr Method trend_log{"add_trend_log", ObjectType::TREND_LOG, "a Trend Log"};
constexpr Method life_safety_point{"add_life_safety_point", ObjectType::LIFE_SAFETY_POINT, "a Life Safety Point"};
constexpr Method life_safety_zone{"add_life_safety_zone", ObjectType::LIFE_SAFETY_ZONE, "a Life Safety Zone"};
constexpr Method accumulator{"add_accumulator", ObjectType::ACCUMULATOR, "an Accumulator"};
constexpr Method pulse_converter{"add_pulse_converter", ObjectType::PULSE_CONVERTER, "a Pulse Converter"};
constexpr Method event_log{"add_event_log", ObjectType::EVENT_LOG, "an Event Log"};
constexpr Method global_group{"add_global_group", ObjectType::GLOBAL_GROUP, "a Global Group"};
constexpr Method trend_log_multiple{"add_trend_log_multiple", ObjectType::TREND_LOG_MULTIPLE, "a Trend Log Multiple"};
constexpr Method load_control{"add_load_control", ObjectType::LOAD_CONTROL, "a Load Control"};
constexpr Method structured_view{"add_structured_view", ObjectType::STRUCTURED_VIEW, "a Structured View"};
constexpr Method access_door{"add_access_door", ObjectType::ACCESS_DOOR, "an Access Door"};
constexpr Method timer{"add_timer", ObjectType::TIMER, "a Timer"};
constexpr Method access_credential{"add_access_credential", ObjectType::ACCESS_CREDENTIAL, "an Access Credential"};
constexpr Method access_point{"add_access_point", ObjectType::ACCESS_POINT, "an Access Point"};
constexpr Method access_rights{"add_access_rights", ObjectType::ACCESS_RIGHTS, "an Access Rights"};
constexpr Method access_user{"add_access_user", ObjectType::ACCESS_USER, "an Access User"};
constexpr Method access_zone{"add_access_zone", ObjectType::ACCESS_ZONE, "an Access Zone"};
constexpr Method credential_data_input{"add_credential_data_input", ObjectType::CREDENTIAL_DATA_INPUT,
                                       "a Credential Data Input"};
constexpr Method bit_string_value{"add_bit_string_value", ObjectType::BITSTRING_VALUE, "a Bit String Value"};
constexpr Method character_string_value{"add_character_string_value", ObjectType::CHARACTERSTRING_VALUE,
                                        "a Character String Value"};
constexpr Method date_pattern_value{"add_date_pattern_value", ObjectType::DATEPATTERN_VALUE, "a Date Pattern Value"};
constexpr Method date_value{"add_date_value", ObjectType::DATE_VALUE, "a Date Value"};
constexpr Method date_time_pattern_value{"add_date_time_pattern_value", ObjectType::DATETIMEPATTERN_VALUE,
                                         "a DateTime Pattern Value"};
constexpr Method date_time_value{"add_date_time_value", ObjectType::DATETIME_VALUE, "a DateTime Value"};
constexpr Method integer_value{"add_integer_value", ObjectType::INTEGER_VALUE, "an Integer Value"};
constexpr Method large_analog_value{"add_large_analog_value", ObjectType::LARGE_ANALOG_VALUE, "a Large Analog Value"};
constexpr Method octet_string_value{"add_octet_string_value", ObjectType::OCTETSTRING_VALUE, "an Octet String Value"};
constexpr Method positive_integer_value{"add_positive_integer_value", ObjectType::POSITIVE_INTEGER_VALUE,
                                        "a Positive Integer Value"};
constexpr Method time_pattern_value{"add_time_pattern_value", ObjectType::TIMEPATTERN_VALUE, "a Time Pattern Value"};
constexpr Method time_value{"add_time_value", ObjectType::TIME_VALUE, "a Time Value"};
constexpr Method alert_enrollment{"add_alert_enrollment", ObjectType::ALERT_ENROLLMENT, "an Alert Enrollment"};
constexpr Method lighting_output{"add_lighting_output", ObjectType::LIGHTING_OUTPUT, "a Lighting Output"};
constexpr Method binary_lighting_output{"add_binary_lighting_output", ObjectType::BINARY_LIGHTING_OUTPUT,
                                        "a Binary Lighting Output"};
constexpr Method network_port{"add_network_port", ObjectType::NETWORK_PORT, "a Network Port"};
constexpr Method elevator_group{"add_elevator_group", ObjectType::ELEVATOR_GROUP, "an Elevator Group"};
constexpr Method escalator{"add_escalator", ObjectType::ESCALATOR, "an Escalator"};
constexpr Method lift{"add_lift", ObjectType::LIFT, "a Lift"};
constexpr Method audit_reporter{"add_audit_reporter", ObjectType::AUDIT_REPORTER, "an Audit Reporter"};

}  // namespace method

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        with_row<method::analog_output, parameter::units, &make<bacnet::AnalogOutputObject, std::uint32_t>>(),
        with_row<method::analog_value, parameter::units, &make<bacnet::AnalogValueObject, std::uint32_t>>(),
        named_row<method::binary_input, bacnet::BinaryInputObject>(),
        named_row<method::binary_output, bacnet::BinaryOutputObject>(),
        named_row<method::binary_value, bacnet::BinaryValueObject>(),
        named_row<method::calendar, bacnet::CalendarObject>(),
        named_row<method::command, bacnet::CommandObject>(),
        with_row<method::event_enrollment, parameter::event_type, &make_event_enrollment>(),
        with_row<method::file, parameter::file_type, &make<bacnet::FileObject, std::string>>(),
        named_row<method::group, bacnet::GroupObject>(),
        with_row<method::loop, parameter::output_units, &make<bacnet::LoopObject, std::uint32_t>>(),
        with_row<method::multistate_input, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateInputObject>>(),
        with_row<method::multistate_output, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateOutputObject>>(),
        with_row<method::notification_class, parameter::notification_class,
                 &make<bacnet::NotificationClassObject, std::uint32_t>>(),
        named_row<method::program, bacnet::ProgramObject>(),
        named_row<method::schedule, &make_schedule>(),
        named_row<method::averaging, bacnet::AveragingObject>(),
        with_row<method::multistate_value, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateValueObject>>(),
        with_row<method::trend_log, parameter::buffer_size, &make<bacnet::TrendLogObject, std::uint32_t>>(),
        named_row<method::life_safety_point, bacnet::LifeSafetyPointObject>(),
        named_row<method::life_safety_zone, bacnet::LifeSafetyZoneObject>(),
        with_row<method::accumulator, parameter::units, &make<bacnet::AccumulatorObject, std::uint32_t>>(),
        with_row<method::pulse_converter, parameter::units, &make<bacnet::PulseConverterObject, std::uint32_t>>(),
        with_row<method::event_log, parameter::buffer_size, &make<bacnet::EventLogObject, std::uint32_t>>(),
        named_row<method::global_group, bacnet::GlobalGroupObject>(),
        with_row<method::trend_log_multiple, parameter::buffer_size,
                 &make<bacnet::TrendLogMultipleObject, std::uint32_t>>(),
        named_row<method::load_control, bacnet::LoadControlObject>(),
        named_row<method::structured_view, bacnet::StructuredViewObject>(),
        named_row<method::access_door, bacnet::AccessDoorObject>(),
        named_row<method::timer, bacnet::TimerObject>(),
        named_row<method::access_credential, bacnet::AccessCredentialObject>(),
        named_row<method::access_point, bacnet::AccessPointObject>(),
        named_row<method::access_rights, bacnet::AccessRightsObject>(),
        named_row<method::access_user, bacnet::AccessUserObject>(),
        named_row<method::access_zone, bacnet::AccessZoneObject>(),
        named_row<method::credential_data_input, bacnet::CredentialDataInputObject>(),
        named_row<method::bit_string_value, bacnet::BitStringValueObject>(),
        named_row<method::character_string_value, bacnet::CharacterStringValueObject>(),
        named_row<method::date_pattern_value, bacnet::DatePatternValueObject>(),
        named_row<method::date_value, bacnet::DateValueObject>(),
        named_row<method::date_time_pattern_value, bacnet::DateTimePatternValueObject>(),
        named_row<method::date_time_value, bacnet::DateTimeValueObject>(),
        named_row<method::integer_value, bacnet::IntegerValueObject>(),
        named_row<method::large_analog_value, bacnet::LargeAnalogValueObject>(),
        named_row<method::octet_string_value, bacnet::OctetStringValueObject>(),
        named_row<method::positive_integer_value, bacnet::PositiveIntegerValueObject>(),
        named_row<method::time_pattern_value, bacnet::TimePatternValueObject>(),
        named_row<method::time_value, bacnet::TimeValueObject>(),
        with_row<method::alert_enrollment, parameter::initial_source,
                 &make<bacnet::AlertEnrollmentObject, bacnet::ObjectIdentifier>>(),
        named_row<method::lighting_output, bacnet::LightingOutputObject>(),
        named_row<method::binary_lighting_output, bacnet::BinaryLightingOutputObject>(),
        with_row<method::network_port, parameter::network_type, &make<bacnet::NetworkPortObject, std::uint32_t>>(),
        named_row<method::elevator_group, bacnet::ElevatorGroupObject>(),
        named_row<method::escalator, bacnet::EscalatorObject>(),
        with_row<method::lift, parameter::num_floors, &make<bacnet::LiftObject, std::uint64_t>>(),
        named_row<method::audit_reporter, bacnet::AuditReporterObject>(),
    };
    return all;
}

}  // namespace

ServerMethodTable server_registration_type_methods() {
    // The docstrings live as long as the table: the text signature, then
    // the method's one line.
    static std::deque<std::string> docs;
    static const std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> defs;
        for (const Row& row : rows()) {
            const std::string parameters =
                row.parameter ? fmt::format("instance, name, {}", row.parameter) : std::string("instance, name");
            const std::string& doc =
                docs.emplace_back(fmt::format("{}($self, {})\n--\n\nAdd {} object to the server (before starting).",
                                              row.method.name, parameters, row.method.words));
            defs.push_back({row.method.name, row.function, METH_VARARGS | METH_KEYWORDS, doc.c_str()});
        }
        return defs;
    }();
    return table;
}

}  // namespace varno::py
