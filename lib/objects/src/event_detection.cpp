/*
 * Works out when an event state should change, without changing it. The propose and tick_proposal
 * methods return a proposed change, and event_state moves only when committed is called with the
 * target. Reliability is judged first, and the present value is compared only if reliability
 * leaves the matter open. Both paths share pending, the countdown that delays a change. A proposal
 * is not remembered, so the same one comes back until it is committed or the input changes.
 */
#include "bacnet/objects/event_detection.hpp"

#include <algorithm>

namespace bacnet {

// The outer optional says whether reliability settles the matter, the inner one whether there is a
// change to report. An empty outer value sends the caller on to its algorithm; an empty inner
// value stops it, because this same fault was already reported. A different reliability while in
// FAULT yields a FAULT to FAULT change.
std::optional<std::optional<EventStateChange>> DetectorState::reliability_step(Reliability reliability) const {
    if (reliability != Reliability::NO_FAULT_DETECTED) {
        if (event_state == EventState::FAULT && reported_fault.set && reported_fault.reliability == reliability) {
            return std::optional<EventStateChange>{};
        }
        return std::optional<EventStateChange>{EventStateChange{event_state, EventState::FAULT,
                                                                EventType::CHANGE_OF_RELIABILITY,
                                                                notifies(EventState::FAULT)}};
    }
    if (event_state == EventState::FAULT) {
        return std::optional<EventStateChange>{EventStateChange{EventState::FAULT, EventState::NORMAL,
                                                                EventType::CHANGE_OF_RELIABILITY,
                                                                notifies(EventState::NORMAL)}};
    }
    return std::nullopt;
}

std::optional<EventStateChange> DetectorState::propose_toward(EventState target, EventType event_type) {
    if (target == event_state) {
        pending.clear();
        return std::nullopt;
    }
    const std::uint32_t delay = delay_to(target);
    if (delay == 0) return EventStateChange{event_state, target, event_type, notifies(target)};
    // A countdown already running toward this target is left alone, so repeated proposals do not
    // restart the delay. A new target replaces it.
    if (!(pending.active && pending.target == target)) pending = PendingTransition{true, target, delay};
    return std::nullopt;
}

std::optional<EventStateChange> DetectorState::tick_toward(EventState target, EventType event_type) {
    if (target == event_state) {
        pending.clear();
        return std::nullopt;
    }
    if (pending.active && pending.target == target) {
        // With remaining at 2, one tick lowers it to 1 and the next proposes the change. Testing
        // for less than 2 also keeps the unsigned count from wrapping below zero.
        if (pending.remaining < 2) return EventStateChange{event_state, target, event_type, notifies(target)};
        --pending.remaining;
        return std::nullopt;
    }
    pending = PendingTransition{true, target, delay_to(target)};
    return std::nullopt;
}

void DetectorState::committed(EventState target, Reliability reliability) noexcept {
    event_state = target;
    pending.clear();
    reported_fault = ReportedFault{target == EventState::FAULT, reliability};
}

// Leaving a limit state needs the value to clear the deadband, which stops flapping around the
// limit. With high_limit 80 and deadband 2, 81 gives HIGH_LIMIT, 79 and exactly 78 keep it, and 77
// returns to NORMAL.
EventState OutOfRangeDetector::target(float x) const noexcept {
    const bool above = high_limit_enable && x > high_limit;
    const bool below = low_limit_enable && x < low_limit;
    if (event_state == EventState::NORMAL) {
        if (above) return EventState::HIGH_LIMIT;
        if (below) return EventState::LOW_LIMIT;
        return EventState::NORMAL;
    }
    if (event_state == EventState::HIGH_LIMIT) {
        if (below) return EventState::LOW_LIMIT;
        if (x < high_limit - deadband) return EventState::NORMAL;
        return EventState::HIGH_LIMIT;
    }
    if (event_state == EventState::LOW_LIMIT) {
        if (above) return EventState::HIGH_LIMIT;
        if (x > low_limit + deadband) return EventState::NORMAL;
        return EventState::LOW_LIMIT;
    }
    return event_state;
}

std::optional<EventStateChange> OutOfRangeDetector::propose(Reliability reliability, float present_value) {
    if (auto decided = reliability_step(reliability)) return *decided;
    return propose_toward(target(present_value), EventType::OUT_OF_RANGE);
}

std::optional<EventStateChange> OutOfRangeDetector::tick_proposal(Reliability reliability, float present_value) {
    if (auto decided = reliability_step(reliability)) return *decided;
    return tick_toward(target(present_value), EventType::OUT_OF_RANGE);
}

EventState ChangeOfStateDetector::target(std::uint32_t present_value) const noexcept {
    // Any other state is returned as its own target, so the caller sees no change.
    if (event_state != EventState::NORMAL && event_state != EventState::OFFNORMAL) return event_state;
    return std::ranges::find(alarm_values, present_value) != alarm_values.end() ? EventState::OFFNORMAL
                                                                                 : EventState::NORMAL;
}

std::optional<EventStateChange> ChangeOfStateDetector::propose(std::uint32_t present_value, Reliability reliability) {
    if (auto decided = reliability_step(reliability)) return *decided;
    return propose_toward(target(present_value), EventType::CHANGE_OF_STATE);
}

std::optional<EventStateChange> ChangeOfStateDetector::tick_proposal(std::uint32_t present_value,
                                                                     Reliability reliability) {
    if (auto decided = reliability_step(reliability)) return *decided;
    return tick_toward(target(present_value), EventType::CHANGE_OF_STATE);
}

}  // namespace bacnet
