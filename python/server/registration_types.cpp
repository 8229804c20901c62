// The add methods of the object types whose parameters are instance, name
// and at most one more. One generic method per parameter shape does the
// work; the table at the end names, for each method, its object type and,
// when it takes one, its further parameter and the maker that builds the
// object. The object types' registry gives each method its words and, to
// the methods of instance and name alone, the factory.
#include "binding/args.hpp"
#include "server/registration_support.hpp"
#include "server/server_state.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/objects/accumulator.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/control.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/objects/lift.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/network_port.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/object_types.hpp"
#include "bacnet/objects/trend_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using bacnet::ObjectType;

/// The name of an add method, a template argument of the method's function
/// (which names itself in its errors).
template <std::size_t N>
struct MethodName {
    char text[N];
    constexpr MethodName(const char (&name)[N]) { std::ranges::copy(name, text); }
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

// The object the type's registry factory builds, built again at each start.
ObjectMaker registered(const bacnet::ObjectTypeEntry& entry, Named object) {
    return [make = entry.make, instance = object.instance, name = std::move(object.name)] {
        return make(instance, name);
    };
}

template <MethodName Name, ObjectType Type>
PyObject* add_named(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"instance", "name"};
        const auto a = bind_args(Name.text, names, args, kwargs);
        if (!a) return nullptr;
        auto object = named((*a)[0], (*a)[1]);
        if (!object) return nullptr;
        const std::uint32_t instance = object->instance;
        return register_object(self, Type, instance, registered(*bacnet::find_object_type(Type), std::move(*object)));
    });
}

template <MethodName Name, ObjectType Type, class T, const Parameter<T>& P, Make<T> MakeObject>
PyObject* add_with(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"instance", "name", P.name};
        const auto a = bind_args(Name.text, names, args, kwargs, P.required ? 3 : 2);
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
        return register_object(self, Type, instance, MakeObject(std::move(*object), std::move(*value)));
    });
}

// ---- makers ----

template <class Object, class... Extra>
ObjectMaker make(Named object, Extra... extra) {
    return maker<Object>(object.instance, std::move(object.name), std::move(extra)...);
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
/// only; the aside follows the type's name in the docstring.
struct Row {
    const char* method;
    ObjectType type;
    const char* parameter;
    PyCFunction function;
    const char* aside = "";
};

template <auto F>
PyCFunction function() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

/// A method of instance and name: the registry's factory builds the object.
template <MethodName Name, ObjectType Type>
Row named_row() {
    return {Name.text, Type, nullptr, function<&add_named<Name, Type>>()};
}

template <MethodName Name, ObjectType Type, const auto& P, auto MakeObject>
Row with_row(const char* aside = "") {
    using T = typename std::remove_cvref_t<decltype(P)>::value_type;
    return {Name.text, Type, P.signature, function<&add_with<Name, Type, T, P, MakeObject>>(), aside};
}

// ---- the table ----

using T = ObjectType;

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        with_row<"add_analog_output", T::ANALOG_OUTPUT, parameter::units,
                 &make<bacnet::AnalogOutputObject, std::uint32_t>>(),
        with_row<"add_analog_value", T::ANALOG_VALUE, parameter::units,
                 &make<bacnet::AnalogValueObject, std::uint32_t>>(),
        named_row<"add_binary_input", T::BINARY_INPUT>(),
        named_row<"add_binary_output", T::BINARY_OUTPUT>(),
        named_row<"add_binary_value", T::BINARY_VALUE>(),
        named_row<"add_calendar", T::CALENDAR>(),
        named_row<"add_command", T::COMMAND>(),
        with_row<"add_event_enrollment", T::EVENT_ENROLLMENT, parameter::event_type, &make_event_enrollment>(),
        with_row<"add_file", T::FILE, parameter::file_type, &make<bacnet::FileObject, std::string>>(),
        named_row<"add_group", T::GROUP>(),
        with_row<"add_loop", T::LOOP, parameter::output_units, &make<bacnet::LoopObject, std::uint32_t>>(" (PID)"),
        with_row<"add_multistate_input", T::MULTI_STATE_INPUT, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateInputObject>>(),
        with_row<"add_multistate_output", T::MULTI_STATE_OUTPUT, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateOutputObject>>(),
        with_row<"add_notification_class", T::NOTIFICATION_CLASS, parameter::notification_class,
                 &make<bacnet::NotificationClassObject, std::uint32_t>>(),
        named_row<"add_program", T::PROGRAM>(),
        named_row<"add_schedule", T::SCHEDULE>(),
        named_row<"add_averaging", T::AVERAGING>(),
        with_row<"add_multistate_value", T::MULTI_STATE_VALUE, parameter::number_of_states,
                 &make_multistate<bacnet::MultiStateValueObject>>(),
        with_row<"add_trend_log", T::TREND_LOG, parameter::buffer_size,
                 &make<bacnet::TrendLogObject, std::uint32_t>>(),
        named_row<"add_life_safety_point", T::LIFE_SAFETY_POINT>(),
        named_row<"add_life_safety_zone", T::LIFE_SAFETY_ZONE>(),
        with_row<"add_accumulator", T::ACCUMULATOR, parameter::units,
                 &make<bacnet::AccumulatorObject, std::uint32_t>>(),
        with_row<"add_pulse_converter", T::PULSE_CONVERTER, parameter::units,
                 &make<bacnet::PulseConverterObject, std::uint32_t>>(),
        with_row<"add_event_log", T::EVENT_LOG, parameter::buffer_size,
                 &make<bacnet::EventLogObject, std::uint32_t>>(),
        named_row<"add_global_group", T::GLOBAL_GROUP>(),
        with_row<"add_trend_log_multiple", T::TREND_LOG_MULTIPLE, parameter::buffer_size,
                 &make<bacnet::TrendLogMultipleObject, std::uint32_t>>(),
        named_row<"add_load_control", T::LOAD_CONTROL>(),
        named_row<"add_structured_view", T::STRUCTURED_VIEW>(),
        named_row<"add_access_door", T::ACCESS_DOOR>(),
        named_row<"add_timer", T::TIMER>(),
        named_row<"add_access_credential", T::ACCESS_CREDENTIAL>(),
        named_row<"add_access_point", T::ACCESS_POINT>(),
        named_row<"add_access_rights", T::ACCESS_RIGHTS>(),
        named_row<"add_access_user", T::ACCESS_USER>(),
        named_row<"add_access_zone", T::ACCESS_ZONE>(),
        named_row<"add_credential_data_input", T::CREDENTIAL_DATA_INPUT>(),
        named_row<"add_bit_string_value", T::BITSTRING_VALUE>(),
        named_row<"add_character_string_value", T::CHARACTERSTRING_VALUE>(),
        named_row<"add_date_pattern_value", T::DATEPATTERN_VALUE>(),
        named_row<"add_date_value", T::DATE_VALUE>(),
        named_row<"add_date_time_pattern_value", T::DATETIMEPATTERN_VALUE>(),
        named_row<"add_date_time_value", T::DATETIME_VALUE>(),
        named_row<"add_integer_value", T::INTEGER_VALUE>(),
        named_row<"add_large_analog_value", T::LARGE_ANALOG_VALUE>(),
        named_row<"add_octet_string_value", T::OCTETSTRING_VALUE>(),
        named_row<"add_positive_integer_value", T::POSITIVE_INTEGER_VALUE>(),
        named_row<"add_time_pattern_value", T::TIMEPATTERN_VALUE>(),
        named_row<"add_time_value", T::TIME_VALUE>(),
        with_row<"add_alert_enrollment", T::ALERT_ENROLLMENT, parameter::initial_source,
                 &make<bacnet::AlertEnrollmentObject, bacnet::ObjectIdentifier>>(),
        named_row<"add_lighting_output", T::LIGHTING_OUTPUT>(),
        named_row<"add_binary_lighting_output", T::BINARY_LIGHTING_OUTPUT>(),
        with_row<"add_network_port", T::NETWORK_PORT, parameter::network_type,
                 &make<bacnet::NetworkPortObject, std::uint32_t>>(),
        named_row<"add_elevator_group", T::ELEVATOR_GROUP>(),
        named_row<"add_escalator", T::ESCALATOR>(),
        with_row<"add_lift", T::LIFT, parameter::num_floors, &make<bacnet::LiftObject, std::uint64_t>>(),
        named_row<"add_audit_reporter", T::AUDIT_REPORTER>(),
    };
    return all;
}

/// "an Analog Output": the type's name with its article.
std::string words(const bacnet::ObjectTypeEntry& entry) {
    const bool vowel = std::string_view("AEIOU").find(entry.name.front()) != std::string_view::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", entry.name);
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
            const std::string& doc = docs.emplace_back(
                fmt::format("{}($self, {})\n--\n\nAdd {}{} object to the server (before starting).", row.method,
                            parameters, words(*bacnet::find_object_type(row.type)), row.aside));
            defs.push_back({row.method, row.function, METH_VARARGS | METH_KEYWORDS, doc.c_str()});
        }
        return defs;
    }();
    return table;
}

}  // namespace varno::py
