/*
 * Models life safety points and zones whose alarm state is changed by operations, not by property
 * writes. The operated properties are answered from members at read time, while the other values
 * sit in the table's store. An operation enters through apply_life_safety_operation, which hands
 * silencing to the shared state and a reset to the derived object's apply_reset. That method asks
 * the reset hook for new values, checks them and then commits. On both paths the operation must
 * equal operation_expected, which falls back to NONE on success, so one expectation allows one
 * success.
 */
#include "bacnet/objects/life_safety.hpp"

#include <cmath>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;
using Op = LifeSafetyOperation;

/// Changed only by the operations: read-only, answered from the state.
constexpr PropertySpec operated_row(PropertyIdentifier property) {
    return {property, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed};
}

/// Mode takes every value; Accepted_Modes names the standard ones, off (0)
/// to default (14).
constexpr PropertySpec accepted_modes_row{P::ACCEPTED_MODES, Kind::Enumerated, R, Shape::List};
constexpr std::uint32_t last_standard_mode = 14;

// BACnetMaintenance: none (0) to need-service-inoperative (3), and the
// proprietary range.
constexpr std::uint32_t last_standard_maintenance = 3;
// Values from 4 to 255 are refused: 3 and 256 pass, 4 and 255 do not, and 65535 is the last one
// accepted.
constexpr bool is_maintenance(std::uint32_t value) {
    return value <= last_standard_maintenance || (value >= 256 && value <= 65535);
}

V standard_modes() {
    V::List modes;
    for (std::uint32_t mode = 0; mode <= last_standard_mode; ++mode) modes.items.emplace_back(V::Enumerated{mode});
    return modes;
}

// Each table in the order of Property_List.
constexpr PropertySpec point_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    operated_row(P::PRESENT_VALUE),
    {P::MODE, Kind::Enumerated, W},
    operated_row(P::SILENCED),
    operated_row(P::OPERATION_EXPECTED),
    operated_row(P::TRACKING_VALUE),
    constructed(P::MEMBER_OF, productions::device_object_reference, R, Shape::List, O),
    {P::DIRECT_READING, Kind::Real, W, Shape::Scalar, O},
    // BACnetMaintenance.
    {P::MAINTENANCE_REQUIRED, Kind::Enumerated, W, Shape::Scalar, O},
    {P::EVENT_STATE, Kind::Enumerated},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    accepted_modes_row,
    property_list_row,
};

constexpr PropertySpec zone_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    operated_row(P::PRESENT_VALUE),
    {P::MODE, Kind::Enumerated, W},
    operated_row(P::SILENCED),
    operated_row(P::OPERATION_EXPECTED),
    // The zone latches nothing apart from its Present_Value: its
    // Tracking_Value is that state.
    operated_row(P::TRACKING_VALUE),
    constructed(P::ZONE_MEMBERS, productions::device_object_reference, R, Shape::List),
    {P::EVENT_STATE, Kind::Enumerated},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    accepted_modes_row,
    property_list_row,
};

Error invalid_operation() { return object_error(ErrorCode::INVALID_OPERATION_IN_THIS_STATE); }

// Splits the operations into two paths: these three need the reset hook, the rest go to
// apply_silencing, which refuses what it does not know, NONE included.
bool is_reset(LifeSafetyOperation operation) {
    return operation == Op::RESET || operation == Op::RESET_ALARM || operation == Op::RESET_FAULT;
}

// A denial breaks out of the switch and shares the last return with a value outside the
// enumeration, so an unexpected code from a hook still ends as a refusal.
Error reset_error(LifeSafetyResetError error) {
    switch (error) {
        case LifeSafetyResetError::ValueOutOfRange:
            return object_error(ErrorCode::VALUE_OUT_OF_RANGE);
        case LifeSafetyResetError::InvalidOperationInThisState:
            return invalid_operation();
        case LifeSafetyResetError::ServiceRequestDenied:
            break;
    }
    return Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED);
}

/// The hook's answer, or its refusal as an `Error`. A hook that throws
/// denies the request: the exception must not escape into the server.
template <class Commit, class Hook, class Context>
Result<Commit> call_reset_hook(const Hook& hook, const Context& context) {
    // The handle is tested before the callable inside it, since a null handle must not be
    // dereferenced. If either is empty, resets are unsupported, which is a different answer from a
    // denial.
    if (hook == nullptr || !*hook) return fail(optional_functionality_not_supported());
    try {
        auto answer = (*hook)(context);
        if (!answer) return fail(reset_error(answer.error()));
        return std::move(*answer);
    } catch (...) {
        return fail(reset_error(LifeSafetyResetError::ServiceRequestDenied));
    }
}

// An absent value passes: the hook leaves that part of the state alone, and apply_reset falls back
// to the current one.
bool accepted_state(const std::optional<std::uint32_t>& state) { return !state || is_life_safety_state(*state); }
// The upper limit matters later: with a value above all_silenced, apply_silencing would refuse
// further silencing operations.
bool accepted_silenced(const std::optional<std::uint32_t>& silenced) {
    return !silenced || *silenced <= LifeSafetyOperationState::all_silenced;
}

}  // namespace

// The operations ----------------------------------------------------------------

Result<void> LifeSafetyOperationState::apply_silencing(LifeSafetyOperation operation) {
    // The masks below work on the audible and visible bits, so a value above all_silenced is
    // refused before they are used. The result is built in a copy, and a refusal further down
    // leaves silenced untouched.
    if (silenced > all_silenced) return fail(invalid_operation());
    std::uint32_t next = silenced;
    switch (operation.value) {
        case Op::SILENCE.value:
            next = all_silenced;
            break;
        case Op::SILENCE_AUDIBLE.value:
            // Sets one bit and keeps the other: if the visible bit was already set, both are set
            // afterwards.
            next |= audible;
            break;
        case Op::SILENCE_VISUAL.value:
            next |= visible;
            break;
        case Op::UNSILENCE.value:
            next = 0;
            break;
        case Op::UNSILENCE_AUDIBLE.value:
            next &= ~audible;
            break;
        case Op::UNSILENCE_VISUAL.value:
            next &= ~visible;
            break;
        default:
            return fail(object_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    // Tested after the switch, so an operation unknown here is reported as out of range and not as
    // unexpected. With UNSILENCE expected, SILENCE ends here and both members keep their values.
    if (operation != operation_expected) return fail(invalid_operation());
    silenced = next;
    operation_expected = Op::NONE;
    return {};
}

// Stores the defaults that points and zones share; the derived constructors add their own. The
// operated properties get no stored value, because read_computed answers them from state_.
LifeSafetyObject::LifeSafetyObject(ObjectIdentifier identifier, std::string name, PropertyTable table)
    : TableObject(identifier, std::move(name), table) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::MODE, V::Enumerated{0});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::ACCEPTED_MODES, standard_modes());
}

// The priority is dropped whatever its value, so a write with priority 8 is handled like one
// without.
Result<void> LifeSafetyObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                              Priority priority) {
    (void)priority;
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// The access column decides, so a change in the table carries over: Mode is writable,
// Present_Value is not. A property without a row is not writable.
bool LifeSafetyObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

bool LifeSafetyObject::supports_cov_property(PropertyIdentifier property) const {
    return standard_supports_cov_property(object_identifier().object_type, property);
}

// For a reset the expectation is checked before the hook runs, so an unexpected operation does not
// reach it. The expectation is cleared after apply_reset has committed: a refused reset leaves it
// set and can be sent again. apply_silencing does the same check and clearing itself.
Result<void> LifeSafetyObject::apply_life_safety_operation(LifeSafetyOperation operation) {
    if (!is_reset(operation)) return state_.apply_silencing(operation);
    if (operation != state_.operation_expected) return fail(invalid_operation());
    if (auto reset = apply_reset(operation); !reset) return reset;
    state_.operation_expected = Op::NONE;
    return {};
}

// Finds changes by comparing values read before and after, so the first reads must precede the
// operation. With SILENCE expected and Silenced at 0, a SILENCE reports Silenced and
// Operation_Expected; if everything was silenced already, it reports just the latter.
Result<LifeSafetyOperationOutcome> LifeSafetyObject::apply_life_safety_operation_detailed(
    LifeSafetyOperation operation) {
    std::vector<std::pair<PropertyIdentifier, PropertyValue>> before;
    for (const auto property : watched_properties()) {
        // A property that cannot be read is left out of the comparison and does not stop the
        // operation.
        if (auto value = read_property(property, {})) before.emplace_back(property, std::move(*value));
    }
    if (auto applied = apply_life_safety_operation(operation); !applied) return fail(applied.error());
    LifeSafetyOperationOutcome outcome;
    for (const auto& [property, value] : before) {
        const auto now = read_property(property, {});
        if (now && !(*now == value)) outcome.changed_properties.push_back(property);
    }
    return outcome;
}

// Present_Value and Tracking_Value read the same member here, which is what a zone needs; the
// point overrides this for its own tracking value. Status_Flags is derived from overridden_ at
// read time.
Result<PropertyValue> LifeSafetyObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::PRESENT_VALUE.value:
        case P::TRACKING_VALUE.value:
            return PropertyValue(V::Enumerated{state_.present_value});
        case P::SILENCED.value:
            return PropertyValue(V::Enumerated{state_.silenced});
        case P::OPERATION_EXPECTED.value:
            return PropertyValue(V::Enumerated{state_.operation_expected.value});
        case P::STATUS_FLAGS.value:
            return passive_status_flags(overridden_);
        default:
            return TableObject::read_computed(spec, index);
    }
}

// Life Safety Point -------------------------------------------------------------

LifeSafetyPointObject::LifeSafetyPointObject(ObjectIdentifier identifier, std::string name,
                                             LifeSafetyPointResetHook reset_hook)
    : LifeSafetyObject(identifier, std::move(name), point_properties), reset_hook_(std::move(reset_hook)) {
    store(P::MEMBER_OF, V::List{});
    store(P::DIRECT_READING, V::Real{0.0f});
    store(P::MAINTENANCE_REQUIRED, V::Enumerated{0});
}

Result<LifeSafetyPointObject> LifeSafetyPointObject::create(std::uint32_t instance, std::string name,
                                                            LifeSafetyPointResetHook reset_hook) {
    auto identifier = ObjectIdentifier::create(ObjectType::LIFE_SAFETY_POINT, instance);
    if (!identifier) return fail(identifier.error());
    return LifeSafetyPointObject(*identifier, std::move(name), std::move(reset_hook));
}

// Tracking_Value is listed beside Present_Value because a reset can change one without the other.
// A property missing here would not be reported as changed.
std::vector<PropertyIdentifier> LifeSafetyPointObject::watched_properties() const {
    return {P::PRESENT_VALUE, P::TRACKING_VALUE, P::SILENCED, P::OPERATION_EXPECTED, P::STATUS_FLAGS};
}

// The caller has already matched the operation to operation_expected, so the same value fills two
// places in the context.
Result<void> LifeSafetyPointObject::apply_reset(LifeSafetyOperation operation) {
    const LifeSafetyPointResetContext context{object_identifier(), operation,        state_.present_value,
                                              tracking_value_,     state_.silenced, operation};
    auto commit = call_reset_hook<LifeSafetyPointResetCommit>(reset_hook_, context);
    if (!commit) return fail(commit.error());
    // The whole commit is checked before the first assignment: a good present value next to a bad
    // silenced value changes nothing, and the reset stays expected.
    if (!accepted_state(commit->present_value) || !accepted_state(commit->tracking_value) ||
        !accepted_silenced(commit->silenced)) {
        return fail(object_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    // A commit with just present_value leaves the tracking value and Silenced as they were.
    state_.present_value = commit->present_value.value_or(state_.present_value);
    tracking_value_ = commit->tracking_value.value_or(tracking_value_);
    state_.silenced = commit->silenced.value_or(state_.silenced);
    return {};
}

// Takes Tracking_Value before the base can answer it with Present_Value.
Result<PropertyValue> LifeSafetyPointObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::TRACKING_VALUE) return PropertyValue(V::Enumerated{tracking_value_});
    return LifeSafetyObject::read_computed(spec, index);
}

// The value must already have the kind its row declares, because the pointer from as is
// dereferenced without a test. The kind does not limit the range, so NaN, infinities and
// maintenance values outside the accepted ranges are refused here.
Result<void> LifeSafetyPointObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                                const PropertyValue& value) const {
    (void)index;
    if (spec.property == P::DIRECT_READING && !std::isfinite(value.as<V::Real>()->value)) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    if (spec.property == P::MAINTENANCE_REQUIRED && !is_maintenance(value.as<V::Enumerated>()->value)) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return {};
}

// Life Safety Zone --------------------------------------------------------------

LifeSafetyZoneObject::LifeSafetyZoneObject(ObjectIdentifier identifier, std::string name,
                                           LifeSafetyZoneResetHook reset_hook)
    : LifeSafetyObject(identifier, std::move(name), zone_properties), reset_hook_(std::move(reset_hook)) {
    store(P::ZONE_MEMBERS, V::List{});
}

Result<LifeSafetyZoneObject> LifeSafetyZoneObject::create(std::uint32_t instance, std::string name,
                                                          LifeSafetyZoneResetHook reset_hook) {
    auto identifier = ObjectIdentifier::create(ObjectType::LIFE_SAFETY_ZONE, instance);
    if (!identifier) return fail(identifier.error());
    return LifeSafetyZoneObject(*identifier, std::move(name), std::move(reset_hook));
}

// Tracking_Value is left out: it reads the same member as Present_Value, so the two change
// together.
std::vector<PropertyIdentifier> LifeSafetyZoneObject::watched_properties() const {
    return {P::PRESENT_VALUE, P::SILENCED, P::OPERATION_EXPECTED, P::STATUS_FLAGS};
}

// Follows the point's reset without a separate tracking value: ask the hook, check both proposed
// values, then commit.
Result<void> LifeSafetyZoneObject::apply_reset(LifeSafetyOperation operation) {
    const LifeSafetyZoneResetContext context{object_identifier(), operation, state_.present_value, state_.silenced,
                                             operation};
    auto commit = call_reset_hook<LifeSafetyZoneResetCommit>(reset_hook_, context);
    if (!commit) return fail(commit.error());
    if (!accepted_state(commit->present_value) || !accepted_silenced(commit->silenced)) {
        return fail(object_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    state_.present_value = commit->present_value.value_or(state_.present_value);
    state_.silenced = commit->silenced.value_or(state_.silenced);
    return {};
}

}  // namespace bacnet
