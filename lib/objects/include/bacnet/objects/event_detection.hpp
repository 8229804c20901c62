// Intrinsic event detection: the out-of-range detector of the analog types
// and the change-of-state detector of the binary and multi-state types.
//
// A detector is a plain state machine fed the present value and Reliability.
// `propose` judges them after a write: a transition without time delay is
// proposed at once, one with a delay only arms the countdown. `tick_proposal`
// is called once a second and counts an armed delay down. Neither changes the
// event state: the server commits a proposal through the object, which then
// calls `committed`.
#pragma once

#include "bacnet/objects/event_transition.hpp"
#include "bacnet/types/enumerations.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace bacnet {

/// An armed time delay: the target it leads to and the ticks still to run.
struct PendingTransition {
    bool active = false;
    EventState target = EventState::NORMAL;
    std::uint32_t remaining = 0;

    void clear() noexcept { *this = PendingTransition{}; }
    friend constexpr bool operator==(const PendingTransition&, const PendingTransition&) noexcept = default;
};

/// The Reliability last committed as FAULT, so that the same fault is not
/// proposed twice.
struct ReportedFault {
    bool set = false;
    Reliability reliability = Reliability::NO_FAULT_DETECTED;

    friend constexpr bool operator==(const ReportedFault&, const ReportedFault&) noexcept = default;
};

/// The state and settings every intrinsic detector shares, with the steps
/// they have in common: the change-of-reliability rules and the time-delay
/// countdown toward a target. A detector of its own kind (such as a command
/// failure detector) derives from it and supplies only its target.
struct DetectorState {
    std::optional<std::uint32_t> time_delay_normal;
    PendingTransition pending;
    ReportedFault reported_fault;
    /// Seconds, counted as ticks.
    std::uint32_t time_delay = 0;
    EventState event_state = EventState::NORMAL;
    /// Bit 0 to-offnormal, bit 1 to-fault, bit 2 to-normal.
    std::uint8_t event_enable = 0;

    /// Time_Delay as read: Time_Delay_Normal when set, else Time_Delay.
    std::uint32_t time_delay_normal_value() const noexcept { return time_delay_normal.value_or(time_delay); }
    /// The delay before a transition to `target`: Time_Delay_Normal (when
    /// set) for NORMAL, Time_Delay otherwise.
    std::uint32_t delay_to(EventState target) const noexcept {
        return target == EventState::NORMAL ? time_delay_normal_value() : time_delay;
    }
    /// Whether Event_Enable holds the bit of the transition to `target`.
    bool notifies(EventState target) const noexcept {
        return (event_enable & transition_bit(transition_to(target))) != 0;
    }

    /// The change-of-reliability rules, which come before any value test:
    /// absent when Reliability does not decide (no fault, not in FAULT);
    /// otherwise the decision, a proposal or none.
    std::optional<std::optional<EventStateChange>> reliability_step(Reliability reliability) const;
    /// After a write: a target equal to the event state clears the countdown;
    /// a zero delay proposes at once; a nonzero delay arms the countdown
    /// unless it already runs toward the same target.
    std::optional<EventStateChange> propose_toward(EventState target, EventType event_type);
    /// Once a second: counts a countdown toward `target` down and proposes
    /// when fewer than two ticks remain (the commit disarms it); arms it
    /// otherwise, even with a zero delay.
    std::optional<EventStateChange> tick_toward(EventState target, EventType event_type);

    /// After a commit to `target` with the object's current Reliability.
    void committed(EventState target, Reliability reliability) noexcept;
    /// Clears the countdown and the reported fault.
    void clear_detection() noexcept {
        pending.clear();
        reported_fault = ReportedFault{};
    }

    friend constexpr bool operator==(const DetectorState&, const DetectorState&) noexcept = default;
};

/// High and low limits with a deadband, for a real present value.
struct OutOfRangeDetector : DetectorState {
    float high_limit = 100.0f;
    float low_limit = 0.0f;
    float deadband = 1.0f;
    bool low_limit_enable = false;   // Limit_Enable bit 0
    bool high_limit_enable = false;  // Limit_Enable bit 1

    std::optional<EventStateChange> propose(Reliability reliability, float present_value);
    std::optional<EventStateChange> tick_proposal(Reliability reliability, float present_value);

    /// The state the limits call for from the current event state; the
    /// current state itself when it is none of NORMAL, HIGH_LIMIT, LOW_LIMIT.
    EventState target(float present_value) const noexcept;

    friend constexpr bool operator==(const OutOfRangeDetector&, const OutOfRangeDetector&) noexcept = default;
};

/// OFFNORMAL while the present value is one of the alarm values.
struct ChangeOfStateDetector : DetectorState {
    std::vector<std::uint32_t> alarm_values;

    std::optional<EventStateChange> propose(std::uint32_t present_value, Reliability reliability);
    std::optional<EventStateChange> tick_proposal(std::uint32_t present_value, Reliability reliability);

    EventState target(std::uint32_t present_value) const noexcept;

    friend bool operator==(const ChangeOfStateDetector&, const ChangeOfStateDetector&) = default;
};

}  // namespace bacnet
