/*
 * Defines four table-driven objects: Loop, Program, Load Control and Timer. Each lists its
 * properties in a table, stores starting values in its constructor and overrides hooks of
 * TableObject: check_value narrows what a write may hold, read_computed builds values that are not
 * stored, and Timer also takes its written state through write_computed. Loop catches writes of
 * its three references before the table sees them, and brings its earlier Reliability back when it
 * returns to service.
 */
#include "bacnet/objects/control.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/common.hpp"

#include <cmath>
#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// Unsigned values are compared in 64 bits, so a property limited to 32 bits needs this bound
// spelled out.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
// BACnetAction: direct or reverse.
constexpr std::uint32_t direct_action = 0;
// Also the upper bound that LoopObject::check_value applies to Action, so a further action value
// would have to raise that test too.
constexpr std::uint32_t reverse_action = 1;
// BACnetEngineeringUnits no-units.
constexpr std::uint32_t no_units = 95;

// Each in the order of Property_List; Property_List itself is not listed.
constexpr PropertySpec loop_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Real},
    {P::SETPOINT, Kind::Real, W},
    {P::PROPORTIONAL_CONSTANT, Kind::Real, W, Shape::Scalar, O},
    {P::INTEGRAL_CONSTANT, Kind::Real, W, Shape::Scalar, O},
    {P::DERIVATIVE_CONSTANT, Kind::Real, W, Shape::Scalar, O},
    {P::OUTPUT_UNITS, Kind::Enumerated},
    {P::UPDATE_INTERVAL, Kind::Unsigned, W, Shape::Scalar, O},
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated},
    {P::RELIABILITY, Kind::Enumerated, PropertyMetadata::writable_out_of_service, Shape::Scalar, O},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    // Served in their encoding, the unconfigured reference (or an empty
    // setpoint reference) while none is set; written through
    // `decode_reference_write`.
    constructed(P::CONTROLLED_VARIABLE_REFERENCE, productions::object_property_reference, W, Shape::Scalar, Q,
                computed),
    constructed(P::MANIPULATED_VARIABLE_REFERENCE, productions::object_property_reference, W, Shape::Scalar, Q,
                computed),
    constructed(P::SETPOINT_REFERENCE, productions::setpoint_reference, W, Shape::Scalar, Q, computed),
    // The Loop reads no controlled variable: its value and units stay as
    // they start.
    {P::CONTROLLED_VARIABLE_VALUE, Kind::Real},
    {P::CONTROLLED_VARIABLE_UNITS, Kind::Enumerated},
    {P::ACTION, Kind::Enumerated, W},
    {P::PRIORITY_FOR_WRITING, Kind::Unsigned},
    property_list_row,
};

constexpr PropertySpec program_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PROGRAM_STATE, Kind::Enumerated, W},
    {P::PROGRAM_CHANGE, Kind::Enumerated, W},
    {P::REASON_FOR_HALT, Kind::Enumerated, R, Shape::Scalar, O},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    property_list_row,
};

// The standard's Load Control has no Out_Of_Service.
constexpr PropertySpec load_control_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Enumerated},
    constructed(P::REQUESTED_SHED_LEVEL, productions::shed_level, W),
    constructed(P::EXPECTED_SHED_LEVEL, productions::shed_level),
    constructed(P::ACTUAL_SHED_LEVEL, productions::shed_level),
    {P::SHED_DURATION, Kind::Unsigned, W},
    // [Date, Time].
    {P::START_TIME, Kind::List},
    status_flags_row,
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    {P::EVENT_STATE, Kind::Enumerated},
    // Stored only: nothing is shed.
    {P::DUTY_WINDOW, Kind::Unsigned, W},
    // Enable (133).
    {P::LOG_ENABLE, Kind::Boolean, W},
    // No shed levels are defined.
    {P::SHED_LEVELS, Kind::Unsigned, R, Shape::Array},
    {P::SHED_LEVEL_DESCRIPTIONS, Kind::CharacterString, R, Shape::Array},
    property_list_row,
};

// Present_Value (an Unsigned) and Timer_State (an Enumerated) are both the
// timer state's number.
constexpr PropertySpec timer_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Unsigned, W, Shape::Scalar, Q, no_group, computed},
    {P::TIMER_STATE, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::TIMER_RUNNING, Kind::Boolean},
    {P::INITIAL_TIMEOUT, Kind::Unsigned, W, Shape::Scalar, O},
    {P::UPDATE_TIME, Kind::List, R, Shape::Scalar, O},
    {P::EXPIRATION_TIME, Kind::List, R, Shape::Scalar, O},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W, Shape::Scalar, O},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, O},
    property_list_row,
};

// Reliability: the standard values but 11, and the proprietary range.
bool is_acceptable_reliability(std::uint32_t value) {
    // The edges are 25, accepted, then 26 to 63, refused, then 64 to 65535, accepted; 65536 is
    // refused again.
    return (value <= 25 && value != 11) || (value >= 64 && value <= 65535);
}

// A write without a priority is accepted; one that is given must lie in 1 to 16, so 0 and 17 are
// both refused.
bool is_refused_priority(BACnetObject::Priority priority) { return priority && (*priority == 0 || *priority > 16); }

}  // namespace

// ---- Loop ----

LoopObject::LoopObject(ObjectIdentifier identifier, std::string name, std::uint32_t output_units)
    : TableObject(identifier, std::move(name), loop_properties) {
    // The three reference properties get no value here: they live in members of their own and are
    // encoded when read.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Real{0.0F});
    store(P::SETPOINT, V::Real{0.0F});
    store(P::PROPORTIONAL_CONSTANT, V::Real{1.0F});
    store(P::INTEGRAL_CONSTANT, V::Real{0.0F});
    store(P::DERIVATIVE_CONSTANT, V::Real{0.0F});
    store(P::OUTPUT_UNITS, V::Enumerated{output_units});
    store(P::UPDATE_INTERVAL, V::Unsigned{1000});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::CONTROLLED_VARIABLE_VALUE, V::Real{0.0F});
    store(P::CONTROLLED_VARIABLE_UNITS, V::Enumerated{no_units});
    store(P::ACTION, V::Enumerated{direct_action});
    // 16 is the lowest of BACnet's sixteen priorities, so any other commander of the same output
    // wins over it.
    store(P::PRIORITY_FOR_WRITING, V::Unsigned{16});
}

Result<LoopObject> LoopObject::create(std::uint32_t instance, std::string name, std::uint32_t output_units) {
    auto identifier = ObjectIdentifier::create(ObjectType::LOOP, instance);
    if (!identifier) return fail(identifier.error());
    return LoopObject(*identifier, std::move(name), output_units);
}

// Gives the member that holds a property's reference, or null for any other property, which
// write_property takes as the sign to use the table. The pointer leads into this object, so it
// must not be kept beyond the object's life or a move of it.
OptionalPropertyReference* LoopObject::reference_slot(PropertyIdentifier property) {
    if (property == P::CONTROLLED_VARIABLE_REFERENCE) return &controlled_variable_reference_;
    if (property == P::MANIPULATED_VARIABLE_REFERENCE) return &manipulated_variable_reference_;
    if (property == P::SETPOINT_REFERENCE) return &setpoint_reference_;
    return nullptr;
}

// Falls back to no fault detected when nothing is stored or the stored value is no Enumerated, so
// a caller gets a usable code in either case.
Reliability LoopObject::reliability() const {
    const auto* value = stored(P::RELIABILITY);
    const auto* code = value != nullptr ? value->as<V::Enumerated>() : nullptr;
    return code != nullptr ? Reliability(code->value) : Reliability::NO_FAULT_DETECTED;
}

// Writes take one of two ways. A reference is decoded and put in its member here; anything else
// goes to the table, and a change of Out_Of_Service is then found by comparing the flag before and
// after.
Result<void> LoopObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                        Priority priority) {
    if (OptionalPropertyReference* slot = reference_slot(property)) {
        // References return before TableObject::write_property is reached, so the priority has to
        // be checked here as well.
        if (is_refused_priority(priority)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        // The second argument is true for Setpoint_Reference alone, which has a production of its
        // own in the table.
        auto reference = decode_reference_write(value, property == P::SETPOINT_REFERENCE);
        // The slot is assigned only once decoding has succeeded, so a refused write keeps the
        // reference that was there.
        if (!reference) return fail(std::move(reference.error()));
        *slot = std::move(*reference);
        return {};
    }
    // Taken before the write, because the old flag is gone afterwards. Only a real change may
    // count: if writing true to an object already out of service saved Reliability again, the
    // value written meanwhile would replace the one to be restored.
    const bool was_out_of_service = out_of_service();
    // A refused write returns at once, before any saving or restoring of Reliability.
    if (auto written = TableObject::write_property(property, index, std::move(value), priority); !written) {
        return written;
    }
    if (property != P::OUT_OF_SERVICE || was_out_of_service == out_of_service()) return {};
    if (out_of_service()) {
        // Out of service, clients may write Reliability, so the current value is set aside first.
        // With 7 stored and 12 written during that time, clearing the flag brings back 7.
        saved_reliability_ = reliability();
    } else {
        // Overwrites whatever was written while out of service. The fallback covers the case where
        // no value was set aside.
        store(P::RELIABILITY, V::Enumerated{saved_reliability_.value_or(Reliability::NO_FAULT_DETECTED).value});
        // Emptied so that a value from this spell can't be restored after a later one.
        saved_reliability_.reset();
    }
    return {};
}

// The cases match the rows of loop_properties marked W, plus Reliability, which the table lets
// clients write only while out of service. The two lists are kept in step by hand, so a row that
// becomes writable needs a case here as well.
bool LoopObject::is_writable_property(PropertyIdentifier property) const {
    switch (property.value) {
        case P::ACTION.value:
        case P::CONTROLLED_VARIABLE_REFERENCE.value:
        case P::DERIVATIVE_CONSTANT.value:
        case P::DESCRIPTION.value:
        case P::INTEGRAL_CONSTANT.value:
        case P::MANIPULATED_VARIABLE_REFERENCE.value:
        case P::OUT_OF_SERVICE.value:
        case P::PROPORTIONAL_CONSTANT.value:
        case P::RELIABILITY.value:
        case P::SETPOINT.value:
        case P::SETPOINT_REFERENCE.value:
        case P::UPDATE_INTERVAL.value:
            return true;
        default:
            return false;
    }
}

// Sets Reliability from the program's side through store, so the table's write rule does not
// apply. The two ways exclude each other: clients write it only out of service, and this method
// only in service, where it can't disturb a value under test or the one set aside.
Result<void> LoopObject::update_reliability(Reliability reliability) {
    if (out_of_service()) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    // Nothing is stored for a code outside the accepted ranges, so the earlier Reliability stays.
    if (!is_acceptable_reliability(reliability.value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    store(P::RELIABILITY, V::Enumerated{reliability.value});
    return {};
}

// References are encoded from their members on each read, so a write shows at once with no stored
// copy to refresh. An unset one still reads as a value and not as an error.
Result<PropertyValue> LoopObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::STATUS_FLAGS.value:
            return passive_status_flags();
        case P::CONTROLLED_VARIABLE_REFERENCE.value:
            return object_property_reference_value(controlled_variable_reference_, ObjectType::LOOP);
        case P::MANIPULATED_VARIABLE_REFERENCE.value:
            return object_property_reference_value(manipulated_variable_reference_, ObjectType::LOOP);
        case P::SETPOINT_REFERENCE.value:
            return setpoint_reference_value(setpoint_reference_);
        default:
            return TableObject::read_computed(spec, index);
    }
}

// The pointers from as are used without a test, so the value must already be of the kind the table
// gives for its row. A new case has to read the value as that same kind.
Result<void> LoopObject::check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::SETPOINT.value:
        case P::PROPORTIONAL_CONSTANT.value:
        case P::INTEGRAL_CONSTANT.value:
        case P::DERIVATIVE_CONSTANT.value:
            // Refuses NaN and both infinities: once stored, such a setpoint or constant would
            // spread through any arithmetic done with it.
            if (!std::isfinite(value.as<V::Real>()->value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        case P::UPDATE_INTERVAL.value:
            // The value is compared before any narrowing: 4294967295 passes and 4294967296 is
            // refused instead of wrapping to 0.
            if (value.as<V::Unsigned>()->value > max_u32) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        case P::ACTION.value:
            if (value.as<V::Enumerated>()->value > reverse_action) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        default:
            return {};
    }
}

// ---- Program ----

ProgramObject::ProgramObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), program_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    // State 0 is idle, the first of the states that check_value names.
    store(P::PROGRAM_STATE, V::Enumerated{0});
    store(P::PROGRAM_CHANGE, V::Enumerated{0});
    store(P::REASON_FOR_HALT, V::Enumerated{0});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<ProgramObject> ProgramObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::PROGRAM, instance);
    if (!identifier) return fail(identifier.error());
    return ProgramObject(*identifier, std::move(name));
}

// Status_Flags is built on request from the object's present state; other rows are left to the
// base class.
Result<PropertyValue> ProgramObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags();
}

Result<void> ProgramObject::check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    (void)index;
    // Program_State: idle, loading, running, waiting, halted or unloading.
    constexpr std::uint32_t highest_program_state = 5;
    // The property is tested first, so that the value is read as an Enumerated only for a row of
    // that kind. State 5 passes and 6 is refused.
    if (spec.property == P::PROGRAM_STATE && value.as<V::Enumerated>()->value > highest_program_state) {
        return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    return {};
}

// ---- Load Control ----

/// The BACnetShedLevel percent ([0] Unsigned) 0.
PropertyValue no_shed() { return V::ApplicationData{{0x09, 0x00}}; }

LoadControlObject::LoadControlObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), load_control_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Enumerated{0});
    store(P::SHED_DURATION, V::Unsigned{0});
    // All three levels start from the same encoding: 0x09 is context tag 0 with a length of one
    // octet, and the 0x00 after it is the percentage.
    store(P::REQUESTED_SHED_LEVEL, no_shed());
    store(P::EXPECTED_SHED_LEVEL, no_shed());
    store(P::ACTUAL_SHED_LEVEL, no_shed());
    // An unspecified date and time keeps Start_Time readable before any start has been set.
    store(P::START_TIME, unspecified_date_time());
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::DUTY_WINDOW, V::Unsigned{0});
    store(P::LOG_ENABLE, V::Boolean{true});
    store(P::SHED_LEVELS, V::List{});
    store(P::SHED_LEVEL_DESCRIPTIONS, V::List{});
}

Result<LoadControlObject> LoadControlObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::LOAD_CONTROL, instance);
    if (!identifier) return fail(identifier.error());
    return LoadControlObject(*identifier, std::move(name));
}

// Shed levels are stored in their encoded form and read back from the store; only Status_Flags is
// worked out here.
Result<PropertyValue> LoadControlObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::STATUS_FLAGS) return passive_status_flags();
    return TableObject::read_computed(spec, index);
}

Result<void> LoadControlObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                            const PropertyValue& value) const {
    (void)index;
    // Other rows have no limit beyond what the table checks, and they may hold other kinds, so
    // this return also guards the ApplicationData access below.
    if (spec.property != P::REQUESTED_SHED_LEVEL) return {};
    // One BACnetShedLevel, as the table's production has taken it: a percent
    // or a level up to 4294967295, or a finite amount.
    const auto& octets = value.as<V::ApplicationData>()->octets;
    // The reader takes just the tag, and its offset then marks where the contents begin. For the
    // octets 0x09 0x32 the tag number is 0 and the contents are the one octet 0x32, a percentage
    // of 50.
    TagReader reader(octets);
    auto tag = reader.tag();
    // Octets without a readable tag are an error of type, while a readable choice with an unfit
    // value is an error of range.
    if (!tag) return refused(ErrorCode::INVALID_DATA_TYPE);
    // Takes everything behind the tag as contents. That holds because the value is a single
    // element, as the production has checked, so nothing can follow it.
    const auto contents = reader.data().subspan(reader.offset());
    // Choice 2 is the amount, a Real; the percent and the level are both Unsigned and share the
    // length test below.
    if (tag->number == 2) {
        // Contents that don't decode and an amount that is NaN or infinite end in the same error.
        // The first operand has to be tested first, as a failed result holds no amount to look at.
        auto amount = decode_real(contents);
        return amount && std::isfinite(*amount) ? Result<void>{} : refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    // The length stands in for the range: four octets reach at most 0xFFFFFFFF, which is
    // 4294967295. Five octets are refused even when the first of them is zero.
    return contents.size() <= 4 ? Result<void>{} : refused(ErrorCode::VALUE_OUT_OF_RANGE);
}

// ---- Timer ----

TimerObject::TimerObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), timer_properties) {
    // Present_Value and Timer_State are not stored, as both come from timer_state_. Timer_Running
    // is stored, so it has to be set again whenever that state changes.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::TIMER_RUNNING, V::Boolean{false});
    store(P::INITIAL_TIMEOUT, V::Unsigned{0});
    store(P::UPDATE_TIME, unspecified_date_time());
    store(P::EXPIRATION_TIME, unspecified_date_time());
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
}

Result<TimerObject> TimerObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::TIMER, instance);
    if (!identifier) return fail(identifier.error());
    return TimerObject(*identifier, std::move(name));
}

// One number is served as two kinds: with timer_state_ at 1, Present_Value reads as Unsigned 1 and
// Timer_State as Enumerated 1, so the two can't disagree.
Result<PropertyValue> TimerObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::STATUS_FLAGS.value:
            return passive_status_flags();
        case P::PRESENT_VALUE.value:
            return PropertyValue(V::Unsigned{timer_state_});
        case P::TIMER_STATE.value:
            return PropertyValue(V::Enumerated{timer_state_});
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> TimerObject::check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    (void)index;
    // The last state, expired, is itself accepted; anything above it is refused here, before the
    // state could change.
    if (spec.property == P::PRESENT_VALUE && value.as<V::Unsigned>()->value > expired) {
        return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    return {};
}

// Present_Value is a computed row, so a write to it arrives here and not in the store. Timer_State
// follows through the shared member, and Timer_Running through the store below.
Result<void> TimerObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                         Priority priority) {
    if (spec.property != P::PRESENT_VALUE) return TableObject::write_computed(spec, index, std::move(value), priority);
    // Narrowing to 32 bits loses nothing only because check_value limits the number to the timer
    // states; this step must not run ahead of that check.
    timer_state_ = static_cast<std::uint32_t>(value.as<V::Unsigned>()->value);
    // Derived from the new state, so it has to come after the assignment: moving from running to
    // any other state turns it false.
    store(P::TIMER_RUNNING, V::Boolean{timer_state_ == running});
    return {};
}

}  // namespace bacnet
