/*
 * Builds Multi-state Input, Value and Output from shared templates: the base holds states, texts,
 * service fields and event reporting, the commandable layer adds priority slots, and the final
 * classes add what differs. A read or write is offered to these parts in turn until one answers.
 * Successful commands, feedback writes and measured values are followed by recompute_reliability,
 * which raises a fault for a bad state or configuration and clears just its own. evaluator_
 * records who owns the current fault, so rollback tokens carry it along with the values.
 */
#include "bacnet/objects/multistate.hpp"

#include "bacnet/objects/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;

// Computed, so reads come from the same member that holds_state checks against and no second copy
// can differ.
constexpr PropertySpec number_of_states_row{P::NUMBER_OF_STATES, Kind::Unsigned, R, Shape::Scalar, Q, no_group,
                                            computed};
constexpr PropertySpec state_text_row{P::STATE_TEXT, Kind::CharacterString, W, Shape::Array, O, no_group, computed};
constexpr PropertySpec alarm_values_row{P::ALARM_VALUES, Kind::Unsigned, W, Shape::List, O,
                                        PropertyMetadata::intrinsic_reporting, computed};
constexpr PropertySpec feedback_value_row{P::FEEDBACK_VALUE, Kind::Unsigned, W, Shape::Scalar, O, no_group, computed};

// In the order of Property_List.
constexpr PropertySpec input_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    io_rows::input_present_value(Kind::Unsigned),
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
    number_of_states_row,
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    state_text_row,
    alarm_values_row,
    property_list_row,
};

// Alarm_Values has a row here and for inputs but not for outputs. MultiStateObject::write_property
// looks for that row before it treats a write as alarm values.
constexpr PropertySpec value_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    commandable_rows::present_value(Kind::Unsigned),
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
    number_of_states_row,
    commandable_rows::priority_array(Kind::Unsigned),
    commandable_rows::relinquish_default(Kind::Unsigned),
    commandable_rows::current_command_priority,
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    state_text_row,
    alarm_values_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

// Feedback_Value appears in this table alone, and MultiStateOutputObject answers it before the
// shared layers are asked.
constexpr PropertySpec output_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    commandable_rows::present_value(Kind::Unsigned),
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
    number_of_states_row,
    // An output's command rows are required, a value's optional.
    as_required(commandable_rows::priority_array(Kind::Unsigned)),
    as_required(commandable_rows::relinquish_default(Kind::Unsigned)),
    as_required(commandable_rows::current_command_priority),
    io_rows::reliability,
    io_rows::reliability_evaluation_inhibit,
    state_text_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

// A write priority of 0 or above 16 is refused before the value is looked at.
Result<void> check_priority(BACnetObject::Priority priority) {
    // An absent priority passes.
    if (priority && (*priority == 0 || *priority > 16)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    return {};
}

// The range is checked before the cast, which would turn 4294967297 into 1. A wrong kind and too
// large a number give different errors.
Result<std::uint32_t> expect_unsigned32(const PropertyValue& value) {
    const auto* number = value.as<V::Unsigned>();
    if (number == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (number->value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return static_cast<std::uint32_t>(number->value);
}

// The text of state s sits at element s - 1, so three states give "State 1" to "State 3" at 0 to
// 2. The number decides how much is allocated and must have passed check_number_of_states before.
std::vector<std::string> initial_state_texts(std::uint32_t number_of_states) {
    std::vector<std::string> texts;
    texts.reserve(number_of_states);
    for (std::uint32_t state = 1; state <= number_of_states; ++state) texts.push_back("State " + std::to_string(state));
    return texts;
}

// Runs both checks before an object exists, because the constructors take the number as given. If
// both are wrong, the identifier's error is the one returned.
Result<ObjectIdentifier> multistate_identifier(ObjectType type, std::uint32_t instance,
                                               std::uint32_t number_of_states) {
    auto identifier = ObjectIdentifier::create(type, instance);
    if (!identifier) return fail(identifier.error());
    if (auto states = check_number_of_states(number_of_states); !states) return fail(states.error());
    return *identifier;
}

}  // namespace

// At least one state is needed, or no Present_Value could be valid. The upper limit also bounds
// the texts that the constructor allocates.
Result<void> check_number_of_states(std::uint32_t number_of_states) {
    if (number_of_states == 0) return fail(Error::out_of_range("number_of_states must be at least 1"));
    if (number_of_states > max_number_of_states) {
        return fail(Error::out_of_range(
            fmt::format("number_of_states must be at most {}, not {}", max_number_of_states, number_of_states)));
    }
    return {};
}

// Decodes into a separate vector, so a bad item at the end of the list leaves the object's old
// alarm values whole. The length is checked before memory is reserved for it.
Result<std::vector<std::uint32_t>> decode_alarm_values_write(std::optional<std::uint32_t> index,
                                                             const PropertyValue& value) {
    // The property is a list and not an array, so an index is refused, whatever its number.
    if (index) return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
    const auto* list = value.as<V::List>();
    if (list == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (list->items.size() > max_alarm_values) {
        return fail(Error::protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_WRITE_PROPERTY));
    }
    std::vector<std::uint32_t> states;
    states.reserve(list->items.size());
    for (const auto& item : list->items) {
        // Only kind and width are checked. A number beyond the object's states is accepted here.
        auto state = expect_unsigned32(item);
        if (!state) return fail(state.error());
        states.push_back(*state);
    }
    return states;
}

// ---------------------------------------------------------------------------
// What the three types share.

template <class Detector>
MultiStateObject<Detector>::MultiStateObject(ObjectIdentifier identifier, std::string name,
                                             std::uint32_t number_of_states, PropertyTable table)
    : TableObject(identifier, std::move(name), table), number_of_states_(number_of_states),
      state_texts_(initial_state_texts(number_of_states)) {
    // The number of states and the texts live in members and are read from there, so they are not
    // stored as well.
    store(P::DESCRIPTION, V::CharacterString{});
}

// Access comes from the table the concrete type passed in, so one property can be writable in one
// type and absent in another. Absent means false.
template <class Detector>
bool MultiStateObject<Detector>::is_writable_property(PropertyIdentifier property) const {
    const auto* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

// Takes 64 bits so that a raw Unsigned can be tested before it is narrowed; 4294967297 would
// otherwise pass as state 1. With three states, 1 to 3 are held, 0 and 4 are not.
template <class Detector>
bool MultiStateObject<Detector>::holds_state(std::uint64_t state) const noexcept {
    return state >= 1 && state <= number_of_states_;
}

// State_Text and Alarm_Values have their own writers, which do their own checks of index, kind and
// priority; the rest goes to the table.
template <class Detector>
Result<void> MultiStateObject<Detector>::write_property(PropertyIdentifier property, ArrayIndex index,
                                                        PropertyValue value, Priority priority) {
    if (property == P::STATE_TEXT) return write_state_text(index, value, priority);
    // A type without the row lets the write fall through to the table, which then deals with it
    // like other properties it lacks.
    if (property == P::ALARM_VALUES && find_spec(property) != nullptr) {
        if (auto checked = check_priority(priority); !checked) return checked;
        return write_alarm_values(index, value);
    }
    return TableObject::write_property(property, index, std::move(value), priority);
}

// Texts are written one element at a time. Refusing a write of the whole array or of index 0, its
// length, keeps the number of texts equal to the number of states.
template <class Detector>
Result<void> MultiStateObject<Detector>::write_state_text(ArrayIndex index, const PropertyValue& value,
                                                          Priority priority) {
    if (!index) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    if (auto checked = check_priority(priority); !checked) return checked;
    if (*index == 0 || *index > state_texts_.size()) return refused(ErrorCode::INVALID_ARRAY_INDEX);
    const auto* text = value.as<V::CharacterString>();
    if (text == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    // Array indexes count from 1: a write to index 3 replaces element 2.
    state_texts_[*index - 1] = text->value;
    return {};
}

// The branch must be decided at compile time, because the detector has alarm_values only if it
// derives from ChangeOfStateDetector.
template <class Detector>
Result<void> MultiStateObject<Detector>::write_alarm_values(ArrayIndex index, const PropertyValue& value) {
    if constexpr (std::is_base_of_v<ChangeOfStateDetector, Detector>) {
        auto states = decode_alarm_values_write(index, value);
        if (!states) return fail(states.error());
        // The old list is replaced as a whole, and only once all the new items have been decoded.
        reporting_.detector.alarm_values = std::move(*states);
        return {};
    } else {
        (void)index;
        (void)value;
        return refused(ErrorCode::WRITE_ACCESS_DENIED);
    }
}

template <class Detector>
Result<PropertyValue> MultiStateObject<Detector>::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Whether the object is in alarm is known to reporting_ and not to service_, so it is handed
    // over with the question.
    if (auto answer = service_.read_property(spec.property, reporting_.in_alarm())) return *answer;
    if (auto answer = reporting_.read_property(spec.property, index)) return *answer;
    switch (spec.property.value) {
        case P::NUMBER_OF_STATES.value:
            return PropertyValue(V::Unsigned{number_of_states_});
        // The reader asks for elements by zero-based position, so state 1 is i = 0.
        case P::STATE_TEXT.value:
            return read_array(state_texts_.size(), index,
                              [&](std::size_t i) { return PropertyValue(V::CharacterString{state_texts_[i]}); });
        case P::ALARM_VALUES.value:
            if constexpr (std::is_base_of_v<ChangeOfStateDetector, Detector>) {
                V::List list;
                list.items.reserve(reporting_.detector.alarm_values.size());
                for (auto state : reporting_.detector.alarm_values) list.items.emplace_back(V::Unsigned{state});
                return PropertyValue(std::move(list));
            }
            break;
        default:
            break;
    }
    return TableObject::read_computed(spec, index);
}

// Out_Of_Service, Reliability_Evaluation_Inhibit and Reliability belong to service_; reporting_ is
// asked next, and the base class takes what neither holds.
template <class Detector>
Result<void> MultiStateObject<Detector>::write_computed(const PropertySpec& spec, ArrayIndex index,
                                                        PropertyValue value, Priority priority) {
    switch (spec.property.value) {
        case P::OUT_OF_SERVICE.value:
        case P::RELIABILITY_EVALUATION_INHIBIT.value: {
            // The optional is used without a test, so service_.write_property must always answer
            // these two properties.
            auto written = *service_.write_property(spec.property, value);
            // Clearing either flag lets the evaluation resume, so a state or configuration that
            // went bad meanwhile is reported now and not at the next change. While one of them is
            // still set, the call does nothing.
            if (written) recompute_reliability();
            return written;
        }
        case P::RELIABILITY.value:
            // A simulated Reliability: the evaluation's ownership stays.
            return service_.write_reliability(value);
        default:
            break;
    }
    if (auto answer = reporting_.write_property(spec.property, value)) return *answer;
    return TableObject::write_computed(spec, index, std::move(value), priority);
}

// For a fault determined outside the evaluation. Dropping ownership keeps recompute_reliability
// from clearing it, and this happens only if service_ accepted the value.
template <class Detector>
Result<void> MultiStateObject<Detector>::update_reliability(Reliability reliability) {
    auto set = service_.update_reliability(reliability);
    if (set) evaluator_ = ReliabilityEvaluator::NotOwned;
    return set;
}

// Sets a fault on behalf of the evaluation. It reports a change only if the value differs, so
// finding the same fault again returns nothing.
template <class Detector>
std::optional<ReliabilityChange> MultiStateObject<Detector>::own_fault(ReliabilityEvaluator evaluator,
                                                                       Reliability fault) {
    // A fault set from outside stays.
    if (evaluator_ == ReliabilityEvaluator::NotOwned && service_.reliability != Reliability::NO_FAULT_DETECTED) {
        return std::nullopt;
    }
    // Ownership is updated even if the value stays the same, and it can pass from one evaluator to
    // the other when an out-of-range state gives way to a configuration error.
    evaluator_ = evaluator;
    const Reliability before = service_.reliability;
    service_.reliability = fault;
    if (before == fault) return std::nullopt;
    return ReliabilityChange{before, fault};
}

// Tests the configuration before the state, so when both are bad CONFIGURATION_ERROR wins. For an
// output with three states, feedback 5 raises that fault, and writing feedback 2 clears it if the
// commands and the state are valid.
template <class Detector>
std::optional<ReliabilityChange> MultiStateObject<Detector>::recompute_reliability() {
    // In both cases Reliability is left to whoever sets it, and neither the value nor its owner is
    // touched.
    if (service_.out_of_service || service_.reliability_evaluation_inhibit) return std::nullopt;
    if (!configuration_sound()) {
        return own_fault(ReliabilityEvaluator::OwnsConfigurationError, Reliability::CONFIGURATION_ERROR);
    }
    if (!holds_state(present_value())) {
        return own_fault(ReliabilityEvaluator::OwnsOutOfRange, Reliability::MULTI_STATE_OUT_OF_RANGE);
    }
    // Only the evaluation's own fault is cleared.
    if (evaluator_ == ReliabilityEvaluator::NotOwned) return std::nullopt;
    evaluator_ = ReliabilityEvaluator::NotOwned;
    const Reliability before = service_.reliability;
    service_.reliability = Reliability::NO_FAULT_DETECTED;
    // A simulated write may already have put the value back while the evaluation still owned it;
    // ownership then ends without a change to report.
    if (before == Reliability::NO_FAULT_DETECTED) return std::nullopt;
    return ReliabilityChange{before, Reliability::NO_FAULT_DETECTED};
}

// evaluator_ travels with the service fields, because a restored Reliability with the wrong owner
// would either be cleared too soon or not at all.
template <class Detector>
std::unique_ptr<WritePropertyRollback> MultiStateObject<Detector>::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    (void)index;
    return capture_intrinsic_rollback(property, service_, reporting_.detector, reporting_.reporting, evaluator_);
}

// The hook captures this, so the returned hooks must not outlive the object; here they are used
// within the restore call.
template <class Detector>
IntrinsicRollbackHooks MultiStateObject<Detector>::rollback_hooks() {
    IntrinsicRollbackHooks hooks;
    hooks.restore_ownership = [this](const ReliabilityOwnership& ownership) -> Result<void> {
        // Ownership is a variant shared with other kinds of object. Another alternative means the
        // token does not fit this one, and it is refused with evaluator_ unchanged.
        const auto* evaluator = std::get_if<ReliabilityEvaluator>(&ownership);
        if (evaluator == nullptr) {
            return fail(Error::encoding("multi-state rollback token omitted reliability_evaluator ownership"));
        }
        evaluator_ = *evaluator;
        return {};
    };
    return hooks;
}

template <class Detector>
Result<void> MultiStateObject<Detector>::restore_write_property_rollback(
    std::unique_ptr<WritePropertyRollback> token) {
    return restore_intrinsic_rollback(std::move(token), service_, reporting_.detector, reporting_.reporting,
                                      rollback_hooks());
}

// The template members are defined in this source file, so other units can link only against the
// detectors instantiated here. A new detector needs its own line.
template class MultiStateObject<ChangeOfStateDetector>;
template class MultiStateObject<CommandFailureDetector>;

// ---------------------------------------------------------------------------
// The commandable types.

template <class Detector>
CommandableMultiStateObject<Detector>::CommandableMultiStateObject(ObjectIdentifier identifier, std::string name,
                                                                   std::uint32_t number_of_states,
                                                                   PropertyTable table)
    : MultiStateObject<Detector>(identifier, std::move(name), number_of_states, table),
      command_(1, StateCommand{number_of_states}) {}

// command_ is asked first; an empty answer means the property is not a command property, and the
// shared layer takes over. A failed Result inside the answer is final and is returned as it is.
template <class Detector>
Result<void> CommandableMultiStateObject<Detector>::write_property(PropertyIdentifier property, ArrayIndex index,
                                                                   PropertyValue value, Priority priority) {
    // The value is not moved here, because it is still needed below if command_ declines.
    if (auto written = command_.write_property(property, index, value, priority)) {
        // Present_Value follows the slots; then the evaluation looks again.
        if (*written) this->recompute_reliability();
        return *written;
    }
    return MultiStateObject<Detector>::write_property(property, index, std::move(value), priority);
}

template <class Detector>
Result<PropertyValue> CommandableMultiStateObject<Detector>::read_computed(const PropertySpec& spec,
                                                                           ArrayIndex index) const {
    // Asked before the shared layer, so Present_Value and the other command rows come from the
    // slots.
    if (auto answer = command_.read_property(spec.property, index)) return *answer;
    return MultiStateObject<Detector>::read_computed(spec, index);
}

// Looks at all filled slots and not just the deciding one, since a hidden command surfaces once
// the stronger ones are relinquished. With three states, a 5 in slot 10 makes this false even
// while slot 8 holds a valid 2. Empty slots pass.
template <class Detector>
bool CommandableMultiStateObject<Detector>::commands_sound() const noexcept {
    const auto& states = command_.command();
    return std::ranges::all_of(command_.priority_array(),
                               [&](const auto& slot) { return !slot || states.holds(*slot); }) &&
           states.holds(command_.relinquish_default());
}

template <class Detector>
std::unique_ptr<WritePropertyRollback> CommandableMultiStateObject<Detector>::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    // Writing either of these can change Present_Value and, through the evaluation that follows,
    // Reliability and its owner, so the token takes them all.
    if (property == P::PRIORITY_ARRAY || property == P::RELINQUISH_DEFAULT) {
        return std::make_unique<IntrinsicWriteRollback>(IntrinsicWriteRollback::MultiStateCommand{
            command_.priority_array(), command_.relinquish_default(), command_.present_value(),
            this->service_.reliability, this->evaluator_});
    }
    return MultiStateObject<Detector>::capture_write_property_rollback(property, index);
}

// Adds a command hook to the shared hooks, so that one call can restore either sort of token:
// saved commands, or the service and reporting fields.
template <class Detector>
Result<void> CommandableMultiStateObject<Detector>::restore_write_property_rollback(
    std::unique_ptr<WritePropertyRollback> token) {
    IntrinsicRollbackHooks hooks = this->rollback_hooks();
    hooks.restore_command = [this](IntrinsicWriteRollback::MultiStateCommand&& saved) -> Result<void> {
        // The slots are put back by commanding a fresh priority array with
        // the saved commands, all of which lay within the states when they
        // were captured; the captured Present_Value then follows from them.
        CommandablePresentValue<StateCommand> restored(saved.relinquish_default, command_.command());
        // Slots are stored from zero but written by priority, so element 7 is written as 8. Empty
        // ones are skipped because a fresh array already has them empty.
        for (std::size_t slot = 0; slot < saved.priority_array.size(); ++slot) {
            if (!saved.priority_array[slot]) continue;
            if (!restored.write_priority_array(static_cast<std::uint32_t>(slot + 1),
                                               V::Unsigned{*saved.priority_array[slot]})) {
                return fail(Error::encoding("multi-state command rollback token holds a command outside the states"));
            }
        }
        // A cross-check of the token: slots with 2 at priority 8 and 3 at priority 10 give 2, so a
        // token claiming 3 is refused.
        if (restored.present_value() != saved.present_value) {
            return fail(Error::encoding("multi-state command rollback token is inconsistent"));
        }
        // Assigned only after the checks above, so a refused token leaves the object as it was.
        command_ = std::move(restored);
        // Put back as saved and not recomputed, since an evaluation could not tell again whether
        // the fault had been set from outside.
        this->service_.reliability = saved.reliability;
        this->evaluator_ = saved.evaluator;
        return {};
    };
    return restore_intrinsic_rollback(std::move(token), this->service_, this->reporting_.detector,
                                      this->reporting_.reporting, hooks);
}

template class CommandableMultiStateObject<ChangeOfStateDetector>;
template class CommandableMultiStateObject<CommandFailureDetector>;

// ---------------------------------------------------------------------------
// Multi-state Input.

MultiStateInputObject::MultiStateInputObject(ObjectIdentifier identifier, std::string name,
                                             std::uint32_t number_of_states)
    : MultiStateObject(identifier, std::move(name), number_of_states, input_properties) {}

Result<MultiStateInputObject> MultiStateInputObject::create(std::uint32_t instance, std::string name,
                                                            std::uint32_t number_of_states) {
    auto identifier = multistate_identifier(ObjectType::MULTI_STATE_INPUT, instance, number_of_states);
    if (!identifier) return fail(identifier.error());
    return MultiStateInputObject(*identifier, std::move(name), number_of_states);
}

// Takes the measured state from the device side. While out of service Present_Value belongs to
// whoever simulates it, so the update is refused rather than kept for later.
Result<void> MultiStateInputObject::update_present_value(PropertyValue value) {
    if (service_.out_of_service) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    const auto* state = value.as<V::Unsigned>();
    if (state == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    if (!holds_state(state->value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    present_value_ = static_cast<std::uint32_t>(state->value);
    // A valid state can end an out-of-range fault that the evaluation had raised itself.
    recompute_reliability();
    return {};
}

// An input has no command slots, so Present_Value is a plain member and is answered before the
// shared layer is asked.
Result<PropertyValue> MultiStateInputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::PRESENT_VALUE) return PropertyValue(V::Unsigned{present_value_});
    return MultiStateObject::read_computed(spec, index);
}

Result<void> MultiStateInputObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                   Priority priority) {
    if (spec.property == P::PRESENT_VALUE) {
        // Only reached out of service, where the simulated value is taken as
        // it stands: the priority is ignored and nothing is evaluated.
        const auto* state = value.as<V::Unsigned>();
        if (state == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
        if (!holds_state(state->value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        present_value_ = static_cast<std::uint32_t>(state->value);
        return {};
    }
    return MultiStateObject::write_computed(spec, index, std::move(value), priority);
}

// ---------------------------------------------------------------------------
// Multi-state Value.

MultiStateValueObject::MultiStateValueObject(ObjectIdentifier identifier, std::string name,
                                             std::uint32_t number_of_states)
    : CommandableMultiStateObject(identifier, std::move(name), number_of_states, value_properties) {}

// An instance number or number of states that is not accepted is returned as an error, and no
// object is built.
Result<MultiStateValueObject> MultiStateValueObject::create(std::uint32_t instance, std::string name,
                                                            std::uint32_t number_of_states) {
    auto identifier = multistate_identifier(ObjectType::MULTI_STATE_VALUE, instance, number_of_states);
    if (!identifier) return fail(identifier.error());
    return MultiStateValueObject(*identifier, std::move(name), number_of_states);
}

// Alarm values are stored without regard to the number of states, so this is where a wrong one
// shows: a 4 in the list of an object with three states makes the configuration unsound. An empty
// list passes.
bool MultiStateValueObject::configuration_sound() const noexcept {
    return commands_sound() && std::ranges::all_of(reporting_.detector.alarm_values,
                                                   [&](std::uint32_t state) { return holds_state(state); });
}

// Evaluates again after storing, because the alarm values are part of what configuration_sound
// checks. A list naming a missing state is still written successfully; the problem then shows in
// Reliability.
Result<void> MultiStateValueObject::write_alarm_values(ArrayIndex index, const PropertyValue& value) {
    auto written = CommandableMultiStateObject::write_alarm_values(index, value);
    if (written) recompute_reliability();
    return written;
}

// ---------------------------------------------------------------------------
// Multi-state Output.

MultiStateOutputObject::MultiStateOutputObject(ObjectIdentifier identifier, std::string name,
                                               std::uint32_t number_of_states)
    : CommandableMultiStateObject(identifier, std::move(name), number_of_states, output_properties) {
    // An output starts with event detection off, whatever the reporting fields begin with.
    reporting_.reporting.event_detection_enable = false;
}

Result<MultiStateOutputObject> MultiStateOutputObject::create(std::uint32_t instance, std::string name,
                                                              std::uint32_t number_of_states) {
    auto identifier = multistate_identifier(ObjectType::MULTI_STATE_OUTPUT, instance, number_of_states);
    if (!identifier) return fail(identifier.error());
    return MultiStateOutputObject(*identifier, std::move(name), number_of_states);
}

// Feedback counts as configuration here: with three states, a feedback of 0 or 4 is unsound even
// if all commands are valid.
bool MultiStateOutputObject::configuration_sound() const noexcept {
    return commands_sound() && holds_state(feedback_value_);
}

Result<PropertyValue> MultiStateOutputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::FEEDBACK_VALUE) return PropertyValue(V::Unsigned{feedback_value_});
    return CommandableMultiStateObject::read_computed(spec, index);
}

Result<void> MultiStateOutputObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                    Priority priority) {
    if (spec.property == P::FEEDBACK_VALUE) {
        // Any 32-bit value: one outside the states is a configuration error.
        auto feedback = expect_unsigned32(value);
        if (!feedback) return fail(feedback.error());
        feedback_value_ = *feedback;
        // The write succeeds even if this raises CONFIGURATION_ERROR. While out of service or
        // inhibited, the new feedback is stored but not judged until the evaluation resumes.
        recompute_reliability();
        return {};
    }
    return CommandableMultiStateObject::write_computed(spec, index, std::move(value), priority);
}

}  // namespace bacnet
