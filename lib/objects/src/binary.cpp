/*
 * Implements the binary input, value and output objects over one shared base, each with its own
 * property table. A read or write of a computed row passes along a chain of handlers: the object's
 * own state, the command logic or alarm value where it has one, then the base's service_ and
 * reporting_ parts, and last TableObject. A handler returns nullopt for a property it does not
 * own, and the first answer, success or error, ends the chain. The Value and the Output also catch
 * commanded writes before the table sees them. The detector type given to the base decides how
 * alarms are judged.
 */
#include "bacnet/objects/binary.hpp"

#include "bacnet/objects/common.hpp"

#include <algorithm>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;
// Both state text rows name this same group, in the slot where other rows pass no_group.
constexpr auto texts = PropertyMetadata::state_texts;

// These rows are shared between the tables below, so a change to one changes each object type that
// lists it.
constexpr PropertySpec object_identifier_row{P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier};
constexpr PropertySpec object_name_row{P::OBJECT_NAME, Kind::CharacterString, W};
constexpr PropertySpec description_row{P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O};
constexpr PropertySpec object_type_row{P::OBJECT_TYPE, Kind::Enumerated};
constexpr PropertySpec polarity_row{P::POLARITY, Kind::Enumerated};
constexpr PropertySpec active_text_row{P::ACTIVE_TEXT, Kind::CharacterString, W, Shape::Scalar, O, texts};
constexpr PropertySpec inactive_text_row{P::INACTIVE_TEXT, Kind::CharacterString, W, Shape::Scalar, O, texts};
constexpr PropertySpec alarm_value_row =
    intrinsic_rows::row(P::ALARM_VALUE, Kind::Enumerated, PropertyMetadata::writable);
// Marked computed, so its value is not in the table's store: BinaryOutputObject answers reads and
// writes from feedback_value_.
constexpr PropertySpec feedback_value_row{P::FEEDBACK_VALUE, Kind::Enumerated, W, Shape::Scalar, O, no_group,
                                          computed};
// The Input lists Property_List among its rows; the Value and the Output
// publish a fixed list without it.
constexpr PropertySpec listed_property_list_row{P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group,
                                                computed};

// The Input publishes these rows as its metadata.
constexpr PropertySpec binary_input_properties[] = {
    object_identifier_row,
    object_name_row,
    description_row,
    object_type_row,
    io_rows::input_present_value(Kind::Enumerated),
    io_rows::status_flags,
    intrinsic_rows::event_state,
    intrinsic_rows::event_detection_enable,
    intrinsic_rows::event_enable,
    intrinsic_rows::time_delay,
    intrinsic_rows::time_delay_normal,
    intrinsic_rows::notify_type,
    intrinsic_rows::notification_class,
    intrinsic_rows::acked_transitions,
    intrinsic_rows::event_time_stamps,
    intrinsic_rows::event_message_texts,
    io_rows::out_of_service,
    polarity_row,
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    active_text_row,
    inactive_text_row,
    alarm_value_row,
    listed_property_list_row,
};

// Has no Polarity row, which is why the shared constructor looks for the row before it stores a
// default.
constexpr PropertySpec binary_value_properties[] = {
    object_identifier_row,
    object_name_row,
    description_row,
    object_type_row,
    commandable_rows::present_value(Kind::Enumerated),
    io_rows::status_flags,
    intrinsic_rows::event_state,
    intrinsic_rows::event_detection_enable,
    intrinsic_rows::event_enable,
    intrinsic_rows::time_delay,
    intrinsic_rows::time_delay_normal,
    intrinsic_rows::notify_type,
    intrinsic_rows::notification_class,
    intrinsic_rows::acked_transitions,
    intrinsic_rows::event_time_stamps,
    intrinsic_rows::event_message_texts,
    io_rows::out_of_service,
    commandable_rows::priority_array(Kind::Enumerated),
    commandable_rows::relinquish_default(Kind::Enumerated),
    commandable_rows::current_command_priority,
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    active_text_row,
    inactive_text_row,
    alarm_value_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

// Has Feedback_Value in place of Alarm_Value: this object's detector works from the present and
// feedback values, and its handlers do not call the alarm value helpers.
constexpr PropertySpec binary_output_properties[] = {
    object_identifier_row,
    object_name_row,
    description_row,
    object_type_row,
    commandable_rows::present_value(Kind::Enumerated),
    feedback_value_row,
    io_rows::status_flags,
    intrinsic_rows::event_state,
    intrinsic_rows::event_detection_enable,
    intrinsic_rows::event_enable,
    intrinsic_rows::time_delay,
    intrinsic_rows::time_delay_normal,
    intrinsic_rows::notify_type,
    intrinsic_rows::notification_class,
    intrinsic_rows::acked_transitions,
    intrinsic_rows::event_time_stamps,
    intrinsic_rows::event_message_texts,
    io_rows::out_of_service,
    // An output's command rows are required, a value's optional.
    as_required(commandable_rows::priority_array(Kind::Enumerated)),
    as_required(commandable_rows::relinquish_default(Kind::Enumerated)),
    as_required(commandable_rows::current_command_priority),
    polarity_row,
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    active_text_row,
    inactive_text_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

/// A two-state value: an Enumerated of 0 or 1.
Result<std::uint32_t> accept_state(const PropertyValue& value) { return BinaryCommand{}.accept(value); }

/// Routes the commanded properties past the table, whose kind check would
/// refuse the Null of a relinquish. Relinquish_Default takes the table's
/// path, so its priority is checked like any other write's.
std::optional<Result<void>> write_commanded(CommandablePresentValue<BinaryCommand>& command,
                                            PropertyIdentifier property, BACnetObject::ArrayIndex index,
                                            const PropertyValue& value, BACnetObject::Priority priority) {
    // The array index is not passed on for Present_Value, nor the priority for Priority_Array. An
    // engaged result may hold an error, and the caller returns it as it is; nullopt sends the
    // caller on to the table.
    if (property == P::PRESENT_VALUE) return command.write_present_value(value, priority);
    if (property == P::PRIORITY_ARRAY) return command.write_priority_array(index, value);
    return std::nullopt;
}

}  // namespace

// Command failure -------------------------------------------------------------

std::optional<EventStateChange> CommandFailureDetector::propose(std::uint32_t present_value,
                                                                std::uint32_t feedback_value,
                                                                Reliability reliability) {
    // Reliability comes first: when it settles the outcome, the present and feedback values are
    // not compared at all.
    if (auto decided = reliability_step(reliability)) return *decided;
    return propose_toward(target(present_value, feedback_value), EventType::COMMAND_FAILURE);
}

// The tick counterpart of propose. Both derive the target state from the same inputs and in the
// same order, so a change to one has to be made in the other, or a tick would work toward a
// different state than the proposal did.
std::optional<EventStateChange> CommandFailureDetector::tick_proposal(std::uint32_t present_value,
                                                                      std::uint32_t feedback_value,
                                                                      Reliability reliability) {
    if (auto decided = reliability_step(reliability)) return *decided;
    return tick_toward(target(present_value, feedback_value), EventType::COMMAND_FAILURE);
}

// What the three types share ----------------------------------------------------

template <class Detector>
BinaryObject<Detector>::BinaryObject(ObjectIdentifier identifier, std::string name, PropertyTable table,
                                     TableOptions options)
    : TableObject(identifier, std::move(name), table, options) {
    // These defaults go into the table's store, so the base class must already hold the table when
    // this body runs.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::ACTIVE_TEXT, V::CharacterString{"Active"});
    store(P::INACTIVE_TEXT, V::CharacterString{"Inactive"});
    // The lookup finds the row for the Input and the Output, and gives nullptr for the Value,
    // which then gets no entry.
    if (find_spec(P::POLARITY) != nullptr) store(P::POLARITY, V::Enumerated{0});
}

template <class Detector>
bool BinaryObject<Detector>::is_writable_property(PropertyIdentifier property) const {
    // A property missing from the table is not writable. The test is for "not read-only", so an
    // access kind that allows writes only at times counts as writable here too.
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

template <class Detector>
Result<PropertyValue> BinaryObject<Detector>::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // The alarm state is kept by reporting_, so it is handed to service_ on each read. A property
    // neither part owns falls through to TableObject.
    if (auto answer = service_.read_property(spec.property, reporting_.in_alarm())) return *answer;
    if (auto answer = reporting_.read_property(spec.property, index)) return *answer;
    return TableObject::read_computed(spec, index);
}

template <class Detector>
Result<void> BinaryObject<Detector>::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                    Priority priority) {
    // Both parts get the value without a move, because the next handler still needs it whole if
    // this one does not own the property. Only the last call may move it.
    if (auto answer = service_.write_property(spec.property, value)) return *answer;
    if (auto answer = reporting_.write_property(spec.property, value)) return *answer;
    return TableObject::write_computed(spec, index, std::move(value), priority);
}

template <class Detector>
std::unique_ptr<WritePropertyRollback> BinaryObject<Detector>::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    (void)index;
    // The token covers the service settings, the detector and the reporting state. The restore
    // below has to be given the same three parts, since it puts back what was captured here.
    return capture_intrinsic_rollback(property, service_, reporting_.detector, reporting_.reporting);
}

template <class Detector>
Result<void> BinaryObject<Detector>::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    // Takes ownership of the token, so one capture serves for one restore.
    return restore_intrinsic_rollback(std::move(token), service_, reporting_.detector, reporting_.reporting);
}

// The template's members are defined in this source file, so the detector types in use are
// instantiated here for other source files to link against. A further detector type needs its own
// line, placed after the definitions.
template class BinaryObject<ChangeOfStateDetector>;
template class BinaryObject<CommandFailureDetector>;

// Change of state: the Input and the Value keep one alarm value.
namespace {

// Returns nullopt for any other property, so the caller can go on to its next handler.
std::optional<Result<PropertyValue>> read_alarm_value(const ChangeOfStateDetector& detector,
                                                      PropertyIdentifier property) {
    if (property != P::ALARM_VALUE) return std::nullopt;
    // The detector holds a list but the property is a single value, so the first entry stands for
    // it. A list of {0} reads as 0; an empty list reads as 1.
    return PropertyValue(V::Enumerated{detector.alarm_values.empty() ? 1u : detector.alarm_values.front()});
}

std::optional<Result<void>> write_alarm_value(ChangeOfStateDetector& detector, PropertyIdentifier property,
                                              const PropertyValue& value) {
    if (property != P::ALARM_VALUE) return std::nullopt;
    auto state = accept_state(value);
    // Wrapped in a Result so that the optional is engaged and holds the error. The caller then
    // stops and reports it, and the old alarm value stays.
    if (!state) return Result<void>(fail(state.error()));
    // Replaces the whole list, which keeps it at one entry and so in agreement with what
    // read_alarm_value reports.
    detector.alarm_values = {*state};
    // An engaged success, unlike the nullopt above, which would send the write on to the next
    // handler.
    return Result<void>();
}

}  // namespace

// Binary Input ------------------------------------------------------------------

BinaryInputObject::BinaryInputObject(ObjectIdentifier identifier, std::string name)
    : BinaryObject(identifier, std::move(name), binary_input_properties, TableOptions{.publish_metadata = true}) {
    // State 1 is the alarm state until Alarm_Value is written, the same value that an empty list
    // reads as.
    reporting_.detector.alarm_values = {1};
}

Result<BinaryInputObject> BinaryInputObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::BINARY_INPUT, instance);
    // A refused instance number returns its error before any object is built.
    if (!identifier) return fail(identifier.error());
    return BinaryInputObject(*identifier, std::move(name));
}

// The path by which the program feeds the input, as opposed to a property write. The two take
// turns: this one works while the object is in service, the write while it is out of service, so a
// value set by hand is not overwritten by the next update.
Result<void> BinaryInputObject::update_present_value(PropertyValue value) {
    // Checked before the value, so while out of service even a malformed value is answered with
    // WRITE_ACCESS_DENIED.
    if (service_.out_of_service) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    auto state = accept_state(value);
    if (!state) return fail(state.error());
    present_value_ = *state;
    return {};
}

Result<PropertyValue> BinaryInputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Present_Value and Alarm_Value are answered here, as the base knows neither the member nor
    // this use of the detector.
    if (spec.property == P::PRESENT_VALUE) return PropertyValue(V::Enumerated{present_value_});
    if (auto answer = read_alarm_value(reporting_.detector, spec.property)) return *answer;
    return BinaryObject::read_computed(spec, index);
}

Result<void> BinaryInputObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                               Priority priority) {
    // The table lets Present_Value through only while out of service; the
    // priority plays no part.
    if (spec.property == P::PRESENT_VALUE) {
        // Checked before the assignment, so a refused value leaves present_value_ unchanged.
        auto state = accept_state(value);
        if (!state) return fail(state.error());
        present_value_ = *state;
        return {};
    }
    if (auto answer = write_alarm_value(reporting_.detector, spec.property, value)) return *answer;
    return BinaryObject::write_computed(spec, index, std::move(value), priority);
}

// Binary Value ------------------------------------------------------------------

BinaryValueObject::BinaryValueObject(ObjectIdentifier identifier, std::string name)
    : BinaryObject(identifier, std::move(name), binary_value_properties, TableOptions{}) {
    // The Value has an Alarm_Value row like the Input, and starts with the same alarm state.
    reporting_.detector.alarm_values = {1};
}

Result<BinaryValueObject> BinaryValueObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::BINARY_VALUE, instance);
    if (!identifier) return fail(identifier.error());
    return BinaryValueObject(*identifier, std::move(name));
}

Result<void> BinaryValueObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                               Priority priority) {
    // Has to run before the table's own write. The helper takes the value by const reference, so
    // it is still whole when the next line moves it.
    if (auto written = write_commanded(command_, property, index, value, priority)) return *written;
    return BinaryObject::write_property(property, index, std::move(value), priority);
}

Result<PropertyValue> BinaryValueObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // The command logic is asked first, since it holds the present value here; there is no
    // present_value_ member in use as in the Input.
    if (auto answer = command_.read_property(spec.property, index)) return *answer;
    if (auto answer = read_alarm_value(reporting_.detector, spec.property)) return *answer;
    return BinaryObject::read_computed(spec, index);
}

Result<void> BinaryValueObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                               Priority priority) {
    // Present_Value and Priority_Array written through write_property were answered there already,
    // so what command_ takes here is a property such as Relinquish_Default, after the table's
    // checks.
    if (auto answer = command_.write_property(spec.property, index, value, priority)) return *answer;
    if (auto answer = write_alarm_value(reporting_.detector, spec.property, value)) return *answer;
    return BinaryObject::write_computed(spec, index, std::move(value), priority);
}

// Binary Output -----------------------------------------------------------------

BinaryOutputObject::BinaryOutputObject(ObjectIdentifier identifier, std::string name)
    : BinaryObject(identifier, std::move(name), binary_output_properties, TableOptions{}) {
    // An Output starts with event detection switched off; the Input and the Value leave this
    // setting as the base gives it.
    reporting_.reporting.event_detection_enable = false;
}

Result<BinaryOutputObject> BinaryOutputObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::BINARY_OUTPUT, instance);
    if (!identifier) return fail(identifier.error());
    return BinaryOutputObject(*identifier, std::move(name));
}

Result<void> BinaryOutputObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                                Priority priority) {
    // The same detour as in the Value: commanded properties are answered here, the others go
    // through the table.
    if (auto written = write_commanded(command_, property, index, value, priority)) return *written;
    return BinaryObject::write_property(property, index, std::move(value), priority);
}

Result<PropertyValue> BinaryOutputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // The feedback is a value of its own, not derived from the command: writing 1 to Present_Value
    // does not change it here, and that difference is what the detector is given to judge.
    if (spec.property == P::FEEDBACK_VALUE) return PropertyValue(V::Enumerated{feedback_value_});
    if (auto answer = command_.read_property(spec.property, index)) return *answer;
    return BinaryObject::read_computed(spec, index);
}

Result<void> BinaryOutputObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                Priority priority) {
    if (spec.property == P::FEEDBACK_VALUE) {
        auto state = accept_state(value);
        if (!state) return fail(state.error());
        // Reached only with an accepted state. It just stores the value; neither the array index
        // nor the priority is used, and no event evaluation is started from here.
        feedback_value_ = *state;
        return {};
    }
    if (auto answer = command_.write_property(spec.property, index, value, priority)) return *answer;
    return BinaryObject::write_computed(spec, index, std::move(value), priority);
}

}  // namespace bacnet
