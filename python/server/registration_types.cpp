// The add methods of the object types whose parameters are instance, name
// and at most one more. Each is a method descriptor: the object type and,
// when it takes one, its further parameter and the maker that builds the
// object. The object types' registry gives each method its words and, to
// the methods of instance and name alone, the factory.
#include "binding/method.hpp"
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
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using bacnet::ObjectType;

/// The name of an add method, a template argument of its descriptor.
template <std::size_t N>
struct MethodName {
    // Public, and an array rather than a pointer, because a class type used as a template argument
    // must have public members and a string literal's address is not allowed there.
    char text[N];
    // N counts the closing null, so "add_file" gives N = 9 and the copy includes it. That makes
    // `text` a valid C string, and as part of a template argument it lasts as long as the program.
    constexpr MethodName(const char (&name)[N]) { std::ranges::copy(name, text); }
};

// ---- the arguments ----

/// What every add method takes.
struct NamedCall {
    // The base of the other call structs, which is what lets the two descriptors below serve them
    // all: a pointer to a member of the base also reaches that member in a derived struct.
    std::uint32_t instance = 0;
    std::string name;
};

constexpr auto instance_param = arg<&NamedCall::instance>("instance");
constexpr auto name_param = arg<&NamedCall::name>("name");

/// Instance, name and a number, `Default` when it is left out.
template <class T, T Default = 0>
struct NumberCall : NamedCall {
    // `Default` is part of the type, so two parameters with different defaults have different call
    // structs even when the number type is the same.
    T value = Default;
};
using U32 = NumberCall<std::uint32_t>;
struct FileTypeCall : NamedCall {
    // Kept when the caller gives no `file_type`, as the parameter is declared with `opt`.
    std::string file_type = "application/octet-stream";
};
struct InitialSourceCall : NamedCall {
    // Has no meaningful default, so its parameter is declared with `arg` and the caller must give
    // it.
    bacnet::ObjectIdentifier initial_source;
};

namespace parameter {

using Units = NumberCall<std::uint32_t, bacnet::default_engineering_units>;
// Shares its struct and default with `output_units`; the two differ in the keyword Python callers
// use.
constexpr auto units = opt<&Units::value>("units");
constexpr auto output_units = opt<&Units::value>("output_units");
// The 100 in the type is the buffer size a log gets when the caller names none.
constexpr auto buffer_size = opt<&NumberCall<std::uint32_t, 100>::value>("buffer_size");
// Left out, this and the next two optional numbers arrive as 0, the default of U32.
constexpr auto event_type = opt<&U32::value>("event_type");
constexpr auto network_type = opt<&U32::value>("network_type");
constexpr auto notification_class = opt<&U32::value>("notification_class");
// Required, so the 0 in U32 merely fills the field until the argument is bound and is not a state
// count that a caller gets by omission.
constexpr auto number_of_states = arg<&U32::value>("number_of_states");
// A 64-bit number, unlike its neighbours; the maker named in the `add_lift` row has to take the
// same type.
constexpr auto num_floors = arg<&NumberCall<std::uint64_t>::value>("num_floors");
constexpr auto file_type = opt<&FileTypeCall::file_type>("file_type");
constexpr auto initial_source = arg<&InitialSourceCall::initial_source>("initial_source");

}  // namespace parameter

// ---- the bodies ----

/// A method of instance and name: the type's registry factory builds the
/// object, again at each start.
template <ObjectType Type>
PyObject* add_named(PyObject* self, NamedCall& call) {
    // The registry entry is dereferenced without a test, so a `Type` used with this template must
    // be in the registry. The factory, the instance and the name are held by the closure itself,
    // and since the closure is not mutable, `name` is passed on unchanged and is still there for
    // the next build.
    ObjectMaker make = [make = bacnet::find_object_type(Type)->make, instance = call.instance,
                        name = std::move(call.name)] { return make(instance, name); };
    // Reading `call.instance` here is still valid: the capture above moved out the name alone.
    return register_object(self, Type, call.instance, std::move(make));
}

/// A method of instance, name and the field `Member` of `Call`.
template <ObjectType Type, class Call, auto Member, auto MakeObject>
PyObject* add_with(PyObject* self, Call& call) {
    // Copied first, for use both in the identifier and in the object, so the two cannot differ.
    const std::uint32_t instance = call.instance;
    // `Member` must name a field other than `name`, since both are moved from in this one call.
    // For the numbers the move is a plain copy; for `file_type` it saves copying the string.
    return register_object(self, Type, instance, MakeObject(instance, std::move(call.name), std::move(call.*Member)));
}

// ---- makers ----

template <class Object, class Value>
ObjectMaker make(std::uint32_t instance, std::string name, Value value) {
    // `maker` stores its arguments by value and passes them to `Object::create` as lvalues, so a
    // build does not use them up. `Value` is spelled out in the table because the address of this
    // function is a template argument there.
    return maker<Object>(instance, std::move(name), std::move(value));
}

// Needs a function of its own because `make` hands the value on in the type it came in, whereas
// this object is created from an EventType wrapped around the number.
ObjectMaker make_event_enrollment(std::uint32_t instance, std::string name, std::uint32_t event_type) {
    return maker<bacnet::EventEnrollmentObject>(instance, std::move(name), bacnet::EventType{event_type});
}

// ---- the descriptors ----

template <MethodName Name, ObjectType Type>
constexpr auto named_method = noted_method(Name.text, &add_named<Type>, "", instance_param, name_param);

// `P` is taken by reference, so it must name a constant with static storage, as those in
// `parameter` are. The descriptor then supplies the rest: `parameter::file_type` gives
// FileTypeCall as `Owner` and its `file_type` field as `member`, so a row need not repeat either.
template <MethodName Name, ObjectType Type, const auto& P, auto MakeObject>
constexpr auto with_method = [] {
    using Param = std::remove_cvref_t<decltype(P)>;
    using Call = typename Param::Owner;
    // The doc string is left empty, here as in `named_method`, because the descriptor is a
    // compile-time constant and the text comes from the registry at run time; the row functions
    // supply it.
    return noted_method(Name.text, &add_with<Type, Call, Param::member, MakeObject>, "", instance_param, name_param,
                        P);
}();

/// "Add an Analog Output object ...": the type's name, with its article,
/// from the registry, and the `aside` after it.
std::string add_doc(ObjectType type, std::string_view aside = "") {
    // Dereferenced without a test: a type that has a row in the table must also have a registry
    // entry.
    const std::string_view name = bacnet::find_object_type(type)->name;
    // Goes by the first letter, which must exist and be a capital. "Analog Output" starts with A,
    // which is found, and gets "an"; a name starting with B gives npos and gets "a".
    const bool vowel = std::string_view("AEIOU").find(name.front()) != std::string_view::npos;
    // No space is put between name and aside, so an aside brings its own, as " (PID)" does, and an
    // empty one leaves no gap.
    return fmt::format("Add {} {}{} object to the server (before starting).", vowel ? "an" : "a", name, aside);
}

template <MethodName Name, ObjectType Type>
PyMethodDef named_row() {
    // Joins the constant descriptor with the text made at run time, which is why the table cannot
    // itself be a constexpr array.
    return def<named_method<Name, Type>>(add_doc(Type));
}

template <MethodName Name, ObjectType Type, const auto& P, auto MakeObject>
PyMethodDef with_row(std::string_view aside = "") {
    // The value type of `MakeObject` should match the field of `P`. A narrower one would still
    // compile, by implicit conversion, and cut the number: 4294967296 floors passed through a
    // 32-bit maker would become 0.
    return def<with_method<Name, Type, P, MakeObject>>(add_doc(Type, aside));
}

// ---- the table ----

using T = ObjectType;

}  // namespace

ServerMethodTable server_registration_type_methods() {
    // Filled on the first call rather than at program start, so the registry lookups in the rows
    // do not depend on the order in which source files are initialised. To add a type, choose
    // `named_row` if instance and name are enough and `with_row` for one further parameter.
    static const std::vector<PyMethodDef> table{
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
                 &make<bacnet::MultiStateInputObject, std::uint32_t>>(),
        with_row<"add_multistate_output", T::MULTI_STATE_OUTPUT, parameter::number_of_states,
                 &make<bacnet::MultiStateOutputObject, std::uint32_t>>(),
        with_row<"add_notification_class", T::NOTIFICATION_CLASS, parameter::notification_class,
                 &make<bacnet::NotificationClassObject, std::uint32_t>>(),
        named_row<"add_program", T::PROGRAM>(),
        named_row<"add_schedule", T::SCHEDULE>(),
        named_row<"add_averaging", T::AVERAGING>(),
        with_row<"add_multistate_value", T::MULTI_STATE_VALUE, parameter::number_of_states,
                 &make<bacnet::MultiStateValueObject, std::uint32_t>>(),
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
    // The span refers to the static vector, so it stays valid after the return.
    return table;
}

}  // namespace varno::py
