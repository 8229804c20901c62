/*
 * Answers reads and writes for two lighting objects, each made of a property table and a command_
 * member holding prioritised slots. Writes to Present_Value and Priority_Array bypass the table,
 * while the rest go through TableObject, with the overrides here supplying computed values and
 * checks. The binary object can also delay a switch-off: a warn command arms pending_, and
 * expire_at or advance_time later writes the slot. One operation at most is pending, so slot
 * writes first settle one of the same or weaker priority. Rollback saves slots, pending operation
 * and counters together.
 */
#include "bacnet/objects/lighting.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;

constexpr PropertySpec object_identifier_row{P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier};
constexpr PropertySpec object_name_row{P::OBJECT_NAME, Kind::CharacterString};
constexpr PropertySpec description_row{P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O};
constexpr PropertySpec object_type_row{P::OBJECT_TYPE, Kind::Enumerated};
constexpr PropertySpec out_of_service_row{P::OUT_OF_SERVICE, Kind::Boolean, W};
constexpr PropertySpec reliability_row{P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O};

// Each table in the order of Property_List. The Binary Lighting Output
// has no Lighting_Command, so no Lighting_Command_Default_Priority either:
// the standard's object has neither.
constexpr PropertySpec lighting_output_properties[] = {
    object_identifier_row,
    object_name_row,
    description_row,
    object_type_row,
    commandable_rows::present_value(Kind::Real),
    {P::TRACKING_VALUE, Kind::Real},
    // Stored as written; the object carries out no command.
    constructed(P::LIGHTING_COMMAND, productions::lighting_command, W),
    {P::LIGHTING_COMMAND_DEFAULT_PRIORITY, Kind::Unsigned, W},
    {P::IN_PROGRESS, Kind::Enumerated},
    {P::BLINK_WARN_ENABLE, Kind::Boolean, W},
    {P::EGRESS_TIME, Kind::Unsigned, W},
    {P::EGRESS_ACTIVE, Kind::Boolean},
    status_flags_row,
    out_of_service_row,
    reliability_row,
    as_required(commandable_rows::priority_array(Kind::Real)),
    as_required(commandable_rows::relinquish_default(Kind::Real)),
    // The defaults a lighting command without its own fade time, ramp rate
    // or step increment would use; the object fades, ramps and steps never.
    {P::DEFAULT_FADE_TIME, Kind::Unsigned},
    {P::DEFAULT_RAMP_RATE, Kind::Real},
    {P::DEFAULT_STEP_INCREMENT, Kind::Real},
    as_required(commandable_rows::current_command_priority),
    property_list_row,
};

// Blink_Warn_Enable, Egress_Time and Egress_Active are computed rows here, unlike above, because
// the warn commands work on the members behind them. The constructor stores nothing for them, so
// read_computed has to answer all three.
constexpr PropertySpec binary_lighting_output_properties[] = {
    object_identifier_row,
    object_name_row,
    description_row,
    object_type_row,
    commandable_rows::present_value(Kind::Enumerated),
    {P::BLINK_WARN_ENABLE, Kind::Boolean, W, Shape::Scalar, Q, no_group, computed},
    {P::EGRESS_TIME, Kind::Unsigned, W, Shape::Scalar, Q, no_group, computed},
    {P::EGRESS_ACTIVE, Kind::Boolean, R, Shape::Scalar, Q, no_group, computed},
    status_flags_row,
    out_of_service_row,
    reliability_row,
    as_required(commandable_rows::priority_array(Kind::Enumerated)),
    as_required(commandable_rows::relinquish_default(Kind::Enumerated)),
    as_required(commandable_rows::current_command_priority),
    property_list_row,
};

// Priorities run from 1, the strongest, to 16; this one also stands in when a write names none.
constexpr std::uint8_t lowest_priority = 16;
constexpr float full_level = 100.0f;
// BACnetLightingOperation none: the command a Lighting Output holds until
// one is written.
constexpr std::uint8_t lighting_operation_none[] = {0x09, 0x00};
// A ramp of 100 % per second and steps of 1 %; the object changes its level
// at once whatever they say.
constexpr float default_ramp_rate = 100.0f;
constexpr float default_step_increment = 1.0f;

Result<void> out_of_range() { return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE)); }

/// Egress_Time: seconds as an unsigned 32-bit number.
Result<void> check_egress_time(const PropertyValue& value) {
    // The pointer is not tested, so the value must already be known to be Unsigned. 4294967295
    // passes and 4294967296 is refused.
    if (value.as<V::Unsigned>()->value > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
    return {};
}

// Stops at the largest duration, since overflow of a signed count is undefined. Just the upper end
// is guarded, so b must not be a large negative number; the callers here pass zero or more.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept {
    constexpr auto largest = std::chrono::nanoseconds::max();
    if (b.count() > 0 && a > largest - b) return largest;
    return a + b;
}

bool is_lighting_value(PropertyIdentifier property) {
    return property == P::PRESENT_VALUE || property == P::PRIORITY_ARRAY;
}

}  // namespace

// Lighting Output ---------------------------------------------------------------

Result<float> LightingLevelCommand::accept(const PropertyValue& value) const {
    // There is no conversion between kinds: an Unsigned 50 is refused as the wrong type.
    const auto* real = value.as<PropertyValue::Real>();
    if (real == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    // Written so that a NaN is refused too.
    if (!(real->value >= 0.0f && real->value <= full_level)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return real->value;
}

// Gives the stored rows their first values. Present_Value and the other command rows get none,
// because read_computed asks command_ for them.
LightingOutputObject::LightingOutputObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), lighting_output_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::TRACKING_VALUE, V::Real{0.0f});
    store(P::LIGHTING_COMMAND,
          V::ApplicationData{{std::begin(lighting_operation_none), std::end(lighting_operation_none)}});
    store(P::LIGHTING_COMMAND_DEFAULT_PRIORITY, V::Unsigned{lowest_priority});
    store(P::IN_PROGRESS, V::Enumerated{0});
    store(P::BLINK_WARN_ENABLE, V::Boolean{false});
    store(P::EGRESS_TIME, V::Unsigned{0});
    store(P::EGRESS_ACTIVE, V::Boolean{false});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::DEFAULT_FADE_TIME, V::Unsigned{0});
    store(P::DEFAULT_RAMP_RATE, V::Real{default_ramp_rate});
    store(P::DEFAULT_STEP_INCREMENT, V::Real{default_step_increment});
}

// A bad instance number is reported before an object is built.
Result<LightingOutputObject> LightingOutputObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::LIGHTING_OUTPUT, instance);
    if (!identifier) return fail(identifier.error());
    return LightingOutputObject(*identifier, std::move(name));
}

Result<void> LightingOutputObject::write_property(PropertyIdentifier property, ArrayIndex index,
                                                  PropertyValue value, Priority priority) {
    // Past the table, whose kind check would refuse the Null of a relinquish.
    if (property == P::PRESENT_VALUE) return command_.write_present_value(value, priority);
    // The index names the priority here, so the priority argument is not used.
    if (property == P::PRIORITY_ARRAY) return command_.write_priority_array(index, value);
    // The remaining properties are not commanded, so the write priority is dropped before the
    // table sees the write.
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// The access column of the table decides, so changing a row is enough to change the answer. A
// property without a row counts as not writable.
bool LightingOutputObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

// The order is status flags, then command_, then the base class; an empty answer from command_
// means that the property is not one of its own.
Result<PropertyValue> LightingOutputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::STATUS_FLAGS) return passive_status_flags(overridden_);
    if (auto answer = command_.read_property(spec.property, index)) return *answer;
    return TableObject::read_computed(spec, index);
}

// Relinquish_Default belongs to command_, which falls back on it when no slot is filled; a copy
// stored in the table would have no effect on the level.
Result<void> LightingOutputObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                  Priority priority) {
    if (spec.property == P::RELINQUISH_DEFAULT) return command_.write_relinquish_default(value);
    return TableObject::write_computed(spec, index, std::move(value), priority);
}

// Adds the range limits that a kind check cannot express. The Unsigned pointers are used untested,
// so the kind must have been checked before.
Result<void> LightingOutputObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                               const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::LIGHTING_COMMAND_DEFAULT_PRIORITY.value: {
            const auto priority = value.as<V::Unsigned>()->value;
            // 1 and 16 are taken, 0 and 17 refused.
            if (priority == 0 || priority > lowest_priority) return out_of_range();
            return {};
        }
        case P::EGRESS_TIME.value:
            return check_egress_time(value);
        default:
            return {};
    }
}

// Binary Lighting Output --------------------------------------------------------

BinaryLightingOutputObject::BinaryLightingOutputObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), binary_lighting_output_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<BinaryLightingOutputObject> BinaryLightingOutputObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::BINARY_LIGHTING_OUTPUT, instance);
    if (!identifier) return fail(identifier.error());
    return BinaryLightingOutputObject(*identifier, std::move(name));
}

bool BinaryLightingOutputObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

// Slot writes go to this class's own writers and not straight to command_, because a pending
// operation may have to be settled first.
Result<void> BinaryLightingOutputObject::write_property(PropertyIdentifier property, ArrayIndex index,
                                                        PropertyValue value, Priority priority) {
    if (property == P::PRESENT_VALUE) return write_present_value(value, priority);
    if (property == P::PRIORITY_ARRAY) return write_priority_array(index, value);
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// Off, on and Null change the slot at once, and WARN just counts a blink. The other two warn
// commands arm a delayed change if a warning applies, else act at once. With warnings enabled, an
// egress time of 30 s and the deciding on at priority 8, WARN_OFF at 8 keeps the output on and
// turns slot 8 off 30 s later. Refusals come before any change.
Result<void> BinaryLightingOutputObject::write_present_value(const PropertyValue& value, Priority priority) {
    const std::uint8_t level = priority.value_or(lowest_priority);
    if (level == 0 || level > lowest_priority) return out_of_range();
    // Settling comes first even for a relinquish: Null at 8 with a turn-off pending at 10 writes
    // off to slot 10 now, then empties slot 8.
    if (value.kind() == PropertyValue::Kind::Null) {
        complete_active_operation_for_write(level);
        set_slot(level, std::nullopt);
        return {};
    }
    const auto* command = value.as<V::Enumerated>();
    if (command == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    // A number without an enumerator matches no case and reaches the refusal after the switch.
    switch (static_cast<BinaryLightingValue>(command->value)) {
        case BinaryLightingValue::OFF:
        case BinaryLightingValue::ON:
            complete_active_operation_for_write(level);
            set_slot(level, static_cast<BinaryLightingValue>(command->value));
            return {};
        case BinaryLightingValue::WARN:
            complete_active_operation_for_write(level);
            // This must be asked after settling, which may just have turned this very slot off.
            // The slot itself is left as it is.
            if (blink_warn_enable_ && on_at_top(level)) count_blink();
            return {};
        case BinaryLightingValue::WARN_OFF:
            complete_active_operation_for_write(level);
            // A second WARN_OFF at the same priority ends the wait early: settling writes off, the
            // slot is then no longer on, and the other branch runs.
            if (blink_warn_enable_ && on_at_top(level)) {
                count_blink();
                arm_operation(BinaryLightingAction::TurnOff, level);
            } else {
                set_slot(level, BinaryLightingValue::OFF);
            }
            return {};
        case BinaryLightingValue::WARN_RELINQUISH:
            complete_active_operation_for_write(level);
            // If the next filled slot or the default is on, relinquishing leaves the output on and
            // there is nothing to warn about. On at 8 above on at 12 empties slot 8 at once; on at
            // 8 above off at 12 waits.
            if (blink_warn_enable_ && on_at_top(level) && value_below(level) != BinaryLightingValue::ON) {
                count_blink();
                arm_operation(BinaryLightingAction::Relinquish, level);
            } else {
                set_slot(level, std::nullopt);
            }
            return {};
        case BinaryLightingValue::STOP:
            // STOP does not settle first, as that would complete the very operation it cancels.
            // The priority must match exactly, and the slot keeps its on.
            if (pending_ && pending_->priority == level) pending_.reset();
            return {};
    }
    return out_of_range();
}

// Writes one slot, with the index as its priority. The value is judged before anything is settled,
// so a refused write leaves pending_ alone.
Result<void> BinaryLightingOutputObject::write_priority_array(ArrayIndex index, const PropertyValue& value) {
    if (!index) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    // Index 0 stands for the array's length, which cannot be written.
    if (*index == 0 || *index > lowest_priority) return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
    std::optional<BinaryLightingValue> slot;
    if (value.kind() != PropertyValue::Kind::Null) {
        auto state = BinaryCommand{}.accept(value);
        if (!state) return fail(state.error());
        slot = static_cast<BinaryLightingValue>(*state);
    }
    const auto level = static_cast<std::uint8_t>(*index);
    complete_active_operation_for_write(level);
    set_slot(level, slot);
    return {};
}

Result<PropertyValue> BinaryLightingOutputObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::BLINK_WARN_ENABLE.value:
            return PropertyValue(V::Boolean{blink_warn_enable_});
        case P::EGRESS_TIME.value:
            return PropertyValue(V::Unsigned{egress_time_});
        case P::EGRESS_ACTIVE.value:
            // Egress is active exactly as long as an operation is pending.
            return PropertyValue(V::Boolean{pending_.has_value()});
        case P::STATUS_FLAGS.value:
            return passive_status_flags(overridden_);
        default:
            break;
    }
    if (auto answer = command_.read_property(spec.property, index)) return *answer;
    return TableObject::read_computed(spec, index);
}

Result<void> BinaryLightingOutputObject::write_computed(const PropertySpec& spec, ArrayIndex index,
                                                        PropertyValue value, Priority priority) {
    switch (spec.property.value) {
        case P::BLINK_WARN_ENABLE.value:
            // Switching this off affects later warn commands; an operation already pending still
            // runs to its deadline.
            blink_warn_enable_ = value.as<V::Boolean>()->value;
            return {};
        case P::EGRESS_TIME.value:
            // The range must be checked before the cast below, which would turn 4294967296 into 0.
            if (auto range = check_egress_time(value); !range) return range;
            // A pending deadline was fixed when it was armed and does not move with the new time.
            egress_time_ = static_cast<std::uint32_t>(value.as<V::Unsigned>()->value);
            return {};
        case P::RELINQUISH_DEFAULT.value:
            return command_.write_relinquish_default(value);
        default:
            return TableObject::write_computed(spec, index, std::move(value), priority);
    }
}

// An empty optional becomes Null, which relinquishes the slot. The result is dropped, so callers
// must pass a priority from 1 to 16.
void BinaryLightingOutputObject::set_slot(std::uint8_t priority, std::optional<BinaryLightingValue> value) {
    const PropertyValue slot = value ? PropertyValue(V::Enumerated{static_cast<std::uint32_t>(*value)})
                                     : PropertyValue(V::Null{});
    // A slot of 1 to 16 with off, on or Null: always taken.
    (void)command_.write_priority_array(priority, slot);
}

// Slots count from zero, so priority 8 is element 7. Priority 0 would wrap to a huge index and
// must be ruled out by the caller.
bool BinaryLightingOutputObject::slot_is_on(std::uint8_t priority) const noexcept {
    const auto& slot = command_.priority_array()[priority - 1u];
    return slot && *slot == static_cast<std::uint32_t>(BinaryLightingValue::ON);
}

// True when the on at this priority decides the output. An on hidden by a stronger slot gives no
// reason to warn.
bool BinaryLightingOutputObject::on_at_top(std::uint8_t priority) const noexcept {
    return command_.current_priority() == priority && slot_is_on(priority);
}

// Finds what would apply if this slot were empty. Starting at element 8 for priority 8 skips the
// slot itself and begins with priority 9; priority 16 has nothing below it and yields the default.
BinaryLightingValue BinaryLightingOutputObject::value_below(std::uint8_t priority) const noexcept {
    const auto& slots = command_.priority_array();
    for (std::size_t slot = priority; slot < slots.size(); ++slot) {
        if (slots[slot]) return static_cast<BinaryLightingValue>(*slots[slot]);
    }
    return static_cast<BinaryLightingValue>(command_.relinquish_default());
}

// Stays at the largest count rather than wrapping to 0.
void BinaryLightingOutputObject::count_blink() noexcept {
    if (blink_count_ != std::numeric_limits<std::uint64_t>::max()) ++blink_count_;
}

// Needs pending_ to be set. The operation is copied first because the reset destroys it and its
// priority and action are still needed.
void BinaryLightingOutputObject::complete_pending() {
    const BinaryLightingOperation operation = *pending_;
    pending_.reset();
    set_slot(operation.priority, operation.action == BinaryLightingAction::TurnOff
                                     ? std::optional(BinaryLightingValue::OFF)
                                     : std::nullopt);
}

// The deadline is on the scale of the bound clock, or of elapsed_ if there is none. The time given
// to expire_at must be on that same scale.
void BinaryLightingOutputObject::arm_operation(BinaryLightingAction action, std::uint8_t priority) {
    const std::chrono::nanoseconds now = clock_ != nullptr && *clock_ ? (*clock_)() : elapsed_;
    const BinaryLightingOperation operation{saturating_add(now, std::chrono::seconds(egress_time_)), action,
                                            priority};
    if (egress_time_ != 0) {
        // No other operation is lost here. One at this or a weaker priority was settled by the
        // caller, and one at a stronger priority keeps an on above this slot, so on_at_top would
        // have been false.
        pending_ = operation;
        return;
    }
    // With an egress time of 0 the change happens within the write and Egress_Active does not
    // become true.
    set_slot(priority, action == BinaryLightingAction::TurnOff ? std::optional(BinaryLightingValue::OFF)
                                                                : std::nullopt);
}

// A larger number is a weaker priority. A write at 8 completes an operation pending at 8 or 10 and
// leaves one at 5 running.
void BinaryLightingOutputObject::complete_active_operation_for_write(std::uint8_t priority) {
    if (pending_ && pending_->priority >= priority) complete_pending();
}

// Reaching the deadline exactly counts as expired. An empty result means that nothing expired, not
// that the value stayed the same.
std::optional<BinaryLightingValue> BinaryLightingOutputObject::expire_at(std::chrono::nanoseconds now) {
    if (!pending_ || now < pending_->deadline) return std::nullopt;
    complete_pending();
    return present_value();
}

// A negative step counts as zero, so elapsed_ does not run backwards.
bool BinaryLightingOutputObject::advance_time(std::chrono::nanoseconds elapsed) {
    elapsed_ = saturating_add(elapsed_, std::max(elapsed, std::chrono::nanoseconds::zero()));
    return expire_at(elapsed_).has_value();
}

// Empty when there is nothing to wait for.
std::optional<std::chrono::nanoseconds> BinaryLightingOutputObject::next_monotonic_deadline() const {
    if (!pending_) return std::nullopt;
    return pending_->deadline;
}

// The copy has its own slots and pending operation, so later writes to this object do not show in
// it.
ObjectPtr BinaryLightingOutputObject::cov_snapshot() const {
    return std::make_unique<BinaryLightingOutputObject>(*this);
}

// One write can change two slots, pending_ and the blink count, so the token holds the whole
// command state whichever of these properties is written. Null means that this class has nothing
// to save.
std::unique_ptr<WritePropertyRollback> BinaryLightingOutputObject::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    (void)index;
    if (!is_lighting_value(property) && property != P::RELINQUISH_DEFAULT && property != P::EGRESS_TIME &&
        property != P::BLINK_WARN_ENABLE) {
        return nullptr;
    }
    auto token = std::make_unique<CommandRollback>();
    token->command = command_;
    token->egress_time = egress_time_;
    token->blink_warn_enable = blink_warn_enable_;
    token->pending = pending_;
    token->blink_count = blink_count_;
    token->elapsed = elapsed_;
    return token;
}

Result<void> BinaryLightingOutputObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    // The type is compared first so that a token of another type, or none, is left to the base
    // class.
    if (token == nullptr || token->token_type() != typeid(CommandRollback)) {
        return BACnetObject::restore_write_property_rollback(std::move(token));
    }
    auto rollback = WritePropertyRollback::downcast<CommandRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    CommandRollback& saved = **rollback;
    // Slots and pending_ must go back together; otherwise an armed operation could later overwrite
    // a slot that no longer holds the on it was armed for.
    command_ = std::move(saved.command);
    egress_time_ = saved.egress_time;
    blink_warn_enable_ = saved.blink_warn_enable;
    pending_ = saved.pending;
    blink_count_ = saved.blink_count;
    elapsed_ = saved.elapsed;
    return {};
}

}  // namespace bacnet
