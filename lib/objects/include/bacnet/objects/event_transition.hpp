// The records of intrinsic reporting that cross the object interface: the
// transition a detector proposes, the commit the server hands back, and why
// a commit is refused.
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bacnet {

/// The three transitions of an event-reporting object, numbered as the
/// entries of Event_Time_Stamps, Event_Message_Texts and Acked_Transitions.
enum class EventTransition : std::uint8_t { ToOffnormal = 0, ToFault = 1, ToNormal = 2 };

/// The transition that ends in `target`: ToNormal for NORMAL, ToFault for
/// FAULT, ToOffnormal for every other state.
constexpr EventTransition transition_to(EventState target) noexcept {
    if (target == EventState::NORMAL) return EventTransition::ToNormal;
    if (target == EventState::FAULT) return EventTransition::ToFault;
    return EventTransition::ToOffnormal;
}

/// The transition's bit in Event_Enable and Acked_Transitions: to-offnormal
/// 0x01, to-fault 0x02, to-normal 0x04.
constexpr std::uint8_t transition_bit(EventTransition transition) noexcept {
    return static_cast<std::uint8_t>((0x040201u >> (8u * static_cast<unsigned>(transition))) & 0xFFu);
}

/// All three transition bits.
inline constexpr std::uint8_t all_transition_bits = 0x07;

/// "ToOffnormal", "ToFault" or "ToNormal".
std::string_view transition_name(EventTransition transition) noexcept;

/// A transition a detector proposes; it becomes the object's state only
/// through a commit.
struct EventStateChange {
    EventState from;
    EventState to;
    /// OUT_OF_RANGE, CHANGE_OF_STATE, COMMAND_FAILURE or CHANGE_OF_RELIABILITY.
    EventType event_type;
    /// Whether Event_Enable holds the bit of this transition.
    bool notify = false;

    /// "EventStateChange { from: NORMAL, to: HIGH_LIMIT }".
    std::string text() const;
    friend constexpr bool operator==(const EventStateChange&, const EventStateChange&) noexcept = default;
};

/// The record the server commits into an object once it has decided to
/// report a proposed transition.
struct EventTransitionCommit {
    std::optional<std::string> message_text;
    EventState expected_state;
    EventState target_state;
    BACnetTimeStamp timestamp;
    bool ack_required = false;
    EventTransition transition;

    friend bool operator==(const EventTransitionCommit&, const EventTransitionCommit&) = default;
};

/// The record of an Event Enrollment's reliability commit: the new
/// Reliability and, when the change is reported, its transition.
struct EventReliabilityCommit {
    Reliability reliability;
    std::optional<EventTransitionCommit> transition;

    friend bool operator==(const EventReliabilityCommit&, const EventReliabilityCommit&) = default;
};

/// Why an object refused a commit; the object is left unchanged.
struct EventTransitionCommitError {
    struct Unsupported {
        friend constexpr bool operator==(Unsupported, Unsupported) noexcept = default;
    };
    struct CoordinateTargetMismatch {
        EventTransition coordinate;
        EventState target;
        friend constexpr bool operator==(CoordinateTargetMismatch, CoordinateTargetMismatch) noexcept = default;
    };
    struct CurrentStateMismatch {
        EventState expected;
        EventState actual;
        friend constexpr bool operator==(CurrentStateMismatch, CurrentStateMismatch) noexcept = default;
    };

    std::variant<Unsupported, CoordinateTargetMismatch, CurrentStateMismatch> reason;

    /// The variant name with its named fields, such as
    /// "CurrentStateMismatch { expected: NORMAL, actual: FAULT }".
    std::string text() const;
    friend constexpr bool operator==(const EventTransitionCommitError&,
                                     const EventTransitionCommitError&) noexcept = default;
};

using EventCommitResult = std::expected<void, EventTransitionCommitError>;

}  // namespace bacnet
