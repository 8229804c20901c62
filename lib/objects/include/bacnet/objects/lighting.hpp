// The lighting object types: Lighting Output and Binary Lighting Output.
//
// The Lighting Output is a commandable dimmer level from 0.0 to 100.0. It
// carries out no lighting command: Lighting_Command holds the last
// BACnetLightingCommand written (operation none until then), and
// Tracking_Value, In_Progress and Egress_Active keep their creation values.
//
// The Binary Lighting Output is a commandable on/off output whose
// Present_Value also takes the warn and stop commands. A warn-off or
// warn-relinquish at the top priority of a slot that is on, with
// Blink_Warn_Enable set, is delayed by Egress_Time: the object then holds a
// pending operation with a deadline on the monotonic clock, carried out when
// the binary lighting task advances the object's time past it, when a write
// at the same or a higher priority comes, or cancelled by a stop.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/property_table.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {

/// Dimmer levels: Reals from 0.0 to 100.0.
struct LightingLevelCommand {
    using Value = float;
    Result<Value> accept(const PropertyValue& value) const;
    PropertyValue value_of(Value value) const { return PropertyValue::Real{value}; }
};

class LightingOutputObject final : public TableObject, public CovReporter {
public:
    /// Fails only for an instance above 4194303.
    static Result<LightingOutputObject> create(std::uint32_t instance, std::string name);

    /// Present_Value and Priority_Array go to the priority array; the
    /// priority plays a part only for Present_Value.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// Lighting_Command_Default_Priority 1 to 16, Egress_Time up to 2^32 - 1.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    LightingOutputObject(ObjectIdentifier identifier, std::string name);

    CommandablePresentValue<LightingLevelCommand> command_{0.0f};
    bool overridden_ = false;  // nothing sets it
};

/// The values of a Binary Lighting Output's Present_Value: only OFF and ON
/// are ever stored, the others are commands a write carries.
enum class BinaryLightingValue : std::uint32_t {
    OFF = 0,
    ON = 1,
    WARN = 2,
    WARN_OFF = 3,
    WARN_RELINQUISH = 4,
    STOP = 5,
};

/// What a delayed warn-off or warn-relinquish does when it completes.
enum class BinaryLightingAction : std::uint8_t { TurnOff, Relinquish };

/// A delayed operation: carried out at `deadline` (monotonic time).
struct BinaryLightingOperation {
    std::chrono::nanoseconds deadline{0};
    BinaryLightingAction action = BinaryLightingAction::TurnOff;
    std::uint8_t priority = 16;
    friend constexpr bool operator==(const BinaryLightingOperation&, const BinaryLightingOperation&) noexcept =
        default;
};

/// The write-rollback token of the Binary Lighting Output: everything a
/// write of its command properties can change.
class CommandRollback final : public WritePropertyRollbackOf<CommandRollback> {
public:
    CommandablePresentValue<BinaryCommand> command{0};
    std::uint32_t egress_time = 0;
    bool blink_warn_enable = false;
    std::optional<BinaryLightingOperation> pending;
    std::uint64_t blink_count = 0;
    std::chrono::nanoseconds elapsed{0};
};

class BinaryLightingOutputObject final : public TableObject,
                                         public CovReporter,
                                         public TimedOperations,
                                         public CovSnapshotSource {
public:
    /// Fails only for an instance above 4194303.
    static Result<BinaryLightingOutputObject> create(std::uint32_t instance, std::string name);

    /// Present_Value takes the commands of `BinaryLightingValue`;
    /// Priority_Array an index 1 to 16. The priority plays a part only for
    /// Present_Value.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;

    /// Adds to the internal elapsed time (the time base when no monotonic
    /// clock is bound) and expires against it; whether an operation completed.
    bool advance_time(std::chrono::nanoseconds elapsed);
    void bind_monotonic_clock(SharedMonotonicClock clock) override { clock_ = std::move(clock); }
    /// Whether a pending operation completed at `now`.
    bool advance_monotonic_time(std::chrono::nanoseconds now) override { return expire_at(now).has_value(); }
    std::optional<std::chrono::nanoseconds> next_monotonic_deadline() const override;
    /// A copy of the whole object, sharing the clock.
    ObjectPtr cov_snapshot() const override;
    /// The blink count, saturating at the largest count the interface carries.

    /// Tokens for Present_Value, Priority_Array, Relinquish_Default,
    /// Egress_Time and Blink_Warn_Enable; none for other properties.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    /// Delays `action` at `priority` by Egress_Time from now (the bound
    /// clock's reading, else the internal elapsed time), replacing any
    /// pending operation; with Egress_Time 0 it is carried out at once.
    void arm_operation(BinaryLightingAction action, std::uint8_t priority);
    /// Completes the pending operation when it is at `priority` or below it
    /// (the write comes from the same or a higher priority).
    void complete_active_operation_for_write(std::uint8_t priority);
    /// Completes the pending operation when `now` has reached its deadline;
    /// the new Present_Value then.
    std::optional<BinaryLightingValue> expire_at(std::chrono::nanoseconds now);

    BinaryLightingValue present_value() const noexcept {
        return static_cast<BinaryLightingValue>(command_.present_value());
    }
    const std::optional<BinaryLightingOperation>& pending_operation() const noexcept { return pending_; }
    std::uint64_t blink_count() const noexcept { return blink_count_; }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    BinaryLightingOutputObject(ObjectIdentifier identifier, std::string name);

    Result<void> write_present_value(const PropertyValue& value, Priority priority);
    Result<void> write_priority_array(ArrayIndex index, const PropertyValue& value);
    /// Clears the pending operation and carries out its action.
    void complete_pending();
    void set_slot(std::uint8_t priority, std::optional<BinaryLightingValue> value);
    bool slot_is_on(std::uint8_t priority) const noexcept;
    /// Whether `priority` is the best occupied one and its slot is on.
    bool on_at_top(std::uint8_t priority) const noexcept;
    /// Present_Value once slot `priority` is emptied.
    BinaryLightingValue value_below(std::uint8_t priority) const noexcept;
    void count_blink() noexcept;

    CommandablePresentValue<BinaryCommand> command_{0};
    std::uint32_t egress_time_ = 0;  // seconds
    bool blink_warn_enable_ = false;
    bool overridden_ = false;  // nothing sets it
    std::optional<BinaryLightingOperation> pending_;
    std::uint64_t blink_count_ = 0;
    std::chrono::nanoseconds elapsed_{0};
    SharedMonotonicClock clock_;
};

}  // namespace bacnet
