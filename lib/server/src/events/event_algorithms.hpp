// The event algorithms of Event Enrollment objects and their time delays.
//
// Each algorithm is a pure function of the enrollment's Event_State, the
// monitored value and the event parameters; it says whether a transition is
// called for and to which state. The event-algorithm step wraps them for the
// enrollment pass: it holds a transition back for its time delay, counted in
// passes (a delay of D seconds with a pass every P seconds fires in the
// ceil(D / P)-th following pass that still sees it), drops a held-back
// transition whose configuration changed (the parameter fingerprint), and
// builds the `FiredTransition` the commit reports.
//
// Event parameters stored as an application OCTET STRING are the legacy
// packed little-endian block; they are read by the enrollment's Event_Type.
#pragma once

#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace bacnet {

enum class AlgorithmOutcomeKind : std::uint8_t {
    Transition = 0,
    /// A transition that also remembers `alarm_value`.
    TransitionWithAlarmValue = 1,
    NoTransition = 2,
};

/// What one algorithm decided.
struct AlgorithmOutcome {
    AlgorithmOutcomeKind kind = AlgorithmOutcomeKind::NoTransition;
    /// The observed state key (change-of-state only).
    std::uint64_t alarm_value = 0;
    /// The value reported with the transition (change-of-value only).
    std::optional<PropertyValue> captured_value;
    /// Which condition a held-back transition belongs to.
    std::uint64_t pending_key = 0;
    /// The state the transition goes to; Event_State for NoTransition.
    EventState target_state = EventState::NORMAL;
    /// The new `last_value`, stored even without a transition (change-of-value only).
    std::optional<PropertyValue> reference_value;

    bool is_transition() const noexcept { return kind != AlgorithmOutcomeKind::NoTransition; }
    friend bool operator==(const AlgorithmOutcome&, const AlgorithmOutcome&) = default;
};

/// Status_Flags of the monitored object as a transition captured them.
struct CapturedStatusFlags {
    /// 0 the flags were read, 1 Status_Flags did not read, 2 it read as
    /// something else than four flags.
    std::uint8_t status = 0;
    /// in-alarm 8, fault 4, overridden 2, out-of-service 1.
    std::uint8_t flags = 0;
    friend constexpr bool operator==(CapturedStatusFlags, CapturedStatusFlags) noexcept = default;
};

/// A transition that is due, for the commit.
struct FiredTransition {
    BACnetEventParameter parameters;
    /// The value read in this pass.
    PropertyValue monitored_value;
    /// Floating-limit only.
    std::optional<float> setpoint;
    std::optional<std::uint32_t> reference_index;
    ObjectIdentifier reference_object;
    PropertyIdentifier reference_property;
    CapturedStatusFlags status_flags;
    ObjectIdentifier monitored;
    EventType event_type;
    EventState from;
    EventState to;
    bool distribute = false;
    bool ack_required = false;
};

/// The setpoint of a floating-limit enrollment as `read_setpoint` found it.
struct SetpointReading {
    enum class Status : std::uint8_t { Value, Invalid, ObservationGap };
    Status status = Status::ObservationGap;
    float value = 0;
    friend constexpr bool operator==(SetpointReading, SetpointReading) noexcept = default;
};

/// A read error showing that an array index does not fit the monitored
/// property: UNKNOWN_PROPERTY, INVALID_ARRAY_INDEX or
/// PROPERTY_IS_NOT_AN_ARRAY.
bool is_invalid_index_error(const Error& error) noexcept;

/// An Unsigned, Signed, Real or Double value as a single-precision number.
std::optional<float> numeric_as_f32(const PropertyValue& value) noexcept;
/// The octets of a BitString value.
std::optional<std::span<const std::uint8_t>> extract_bitstring(const PropertyValue& value) noexcept;

/// The state the limits call for from `state`, with IEEE comparisons. In
/// HIGH_LIMIT the value must fall below high - deadband to be NORMAL again
/// (or below low to jump to LOW_LIMIT), and in LOW_LIMIT rise above low +
/// deadband (or above high); from any other state the limits alone decide.
EventState limit_target(EventState state, float value, float high, float low, float deadband) noexcept;

AlgorithmOutcome eval_change_of_bitstring_struct(EventState state, std::span<const std::uint8_t> value,
                                                 const EventParameterChangeOfBitstring& parameters);
/// None when the value is not Boolean, Unsigned, Signed or Enumerated.
std::optional<AlgorithmOutcome> eval_change_of_state_struct(EventState state, const PropertyValue& value,
                                                            const EventParameterChangeOfState& parameters,
                                                            std::optional<std::uint64_t> last_alarm_value);
/// None when the value is not of a kind the criterion takes (a number for
/// the increment, a BitString for the bitmask). `reference` is the value
/// the change is measured from.
std::optional<AlgorithmOutcome> eval_change_of_value_struct(EventState state, const PropertyValue& value,
                                                            const EventParameterChangeOfValue& parameters,
                                                            const std::optional<PropertyValue>& reference);
AlgorithmOutcome eval_floating_limit_struct(EventState state, float value, float setpoint,
                                            const EventParameterFloatingLimit& parameters);
AlgorithmOutcome eval_out_of_range_struct(EventState state, float value, const EventParameterOutOfRange& parameters);
/// The legacy packed block of an enrollment of `event_type`. A value of a
/// kind the type does not take, and event types without a legacy layout,
/// leave the state as it is; a block shorter than its layout gives NORMAL
/// for the bit string, state and value types and leaves the limit types in
/// their state.
AlgorithmOutcome eval_legacy_le_arm(EventState state, EventType event_type, const PropertyValue& value,
                                    std::span<const std::uint8_t> block);

/// A hash of everything a held-back transition depends on: the encoded
/// parameters, Time_Delay_Normal, Event_Type and the monitored object,
/// property and array index (not the device). Fails when the parameters do
/// not encode.
Result<std::uint64_t> params_fingerprint(const BACnetEventParameter& parameters, std::uint32_t time_delay_normal,
                                         EventType event_type, const BACnetDeviceObjectPropertyReference& reference);

/// The number of passes a delay of `delay_secs` lasts with a pass every
/// `period_secs` (0 counts as 1), rounded up.
std::uint32_t delay_ticks(std::uint32_t delay_secs, std::uint64_t period_secs) noexcept;

/// The enrollment's Time_Delay_Normal: an Unsigned value, capped at 32 bits;
/// 0 for anything else.
std::uint32_t read_time_delay_normal(const BACnetObject& enrollment);

SetpointReading read_setpoint(const ObjectDatabase& database, const BACnetDeviceObjectPropertyReference& setpoint);
CapturedStatusFlags capture_status_flags(const BACnetObject& object);

/// What the pass hands the event-algorithm step besides the working state.
struct EventAlgorithmInput {
    const BACnetEventParameter& parameters;
    EventType event_type;
    EventState event_state;
    /// Event_Enable: to-offnormal 1, to-fault 2, to-normal 4.
    std::uint8_t event_enable = 0;
    std::uint32_t time_delay_normal = 0;
    /// Object_Property_Reference; its object is in the database.
    const BACnetDeviceObjectPropertyReference& reference;
    const PropertyValue& monitored_value;
    std::uint64_t period_secs = 1;
};

/// What the step asks the pass to queue. The pass stores the working state
/// first when `store_state` is set, then applies the refusal, then queues
/// the fired transition.
struct EventAlgorithmStep {
    enum class Refusal : std::uint8_t {
        None,
        /// queue_pending_cancellation with the working state.
        PendingCancellation,
        /// queue_observation_gap.
        ObservationGap,
    };
    Refusal refusal = Refusal::None;
    /// The working state changed and becomes the new saved state (only for
    /// an object that keeps a state).
    bool store_state = false;
    std::optional<FiredTransition> fired;
};

/// Whether the transition with this bit (to-offnormal 1, to-fault 2,
/// to-normal 4) needs an acknowledgement.
using AckRequiredForTransition = std::function<bool(std::uint8_t transition_bit)>;

/// One enrollment's event-algorithm step of a pass: updates the working
/// state (pending transition, last value, last alarm value) and says what
/// to queue.
EventAlgorithmStep run_event_algorithm_step(EventEnrollmentEvalState& state, bool has_state,
                                            const EventAlgorithmInput& input, const ObjectDatabase& database,
                                            const AckRequiredForTransition& ack_required);

}  // namespace bacnet
