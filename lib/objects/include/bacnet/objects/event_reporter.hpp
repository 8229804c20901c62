// The capabilities of an object that reports events, asked of it with
// `as<EventReporter>()` or `as<IntrinsicReporter>()`:
//
//     if (auto* reporter = object.as<EventReporter>()) {
//         auto acknowledged = reporter->acknowledge(state, timestamp);
//     }
#pragma once

#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <optional>

namespace bacnet {

/// What GetEnrollmentSummary needs of an event-reporting object.
struct EnrollmentSummaryCapability {
    static constexpr std::uint8_t no_transition = 255;
    EventType event_type;
    /// The last committed transition (0 to-offnormal, 1 to-fault, 2
    /// to-normal), `no_transition` when none.
    std::uint8_t last_transition = no_transition;
    friend constexpr bool operator==(const EnrollmentSummaryCapability&,
                                     const EnrollmentSummaryCapability&) noexcept = default;
};

/// The outcome of an accepted alarm acknowledgement.
struct AlarmAcknowledgement {
    std::optional<EventState> from_state;
    EventState acknowledged_state;
    friend constexpr bool operator==(const AlarmAcknowledgement&, const AlarmAcknowledgement&) noexcept = default;
};

/// An object with an event state: it takes committed transitions, answers
/// alarm acknowledgements and appears in the enrollment summary.
class EventReporter {
public:
    virtual ~EventReporter() = default;
    /// What GetEnrollmentSummary lists; none while the object takes no part.
    virtual std::optional<EnrollmentSummaryCapability> enrollment_summary() const = 0;
    /// All or nothing: a refused record leaves the object unchanged.
    virtual EventCommitResult commit_event_transition(EventTransitionCommit record) = 0;
    /// Acknowledges the transition to `acknowledged_state` stamped
    /// `timestamp`; (OBJECT, NO_ALARM_CONFIGURED) when it reports nothing.
    virtual Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state,
                                                     const BACnetTimeStamp& timestamp) = 0;
};

/// An event reporter that detects its own transitions. Evaluation proposes
/// one from the present values (after a write), the tick advances armed
/// time delays (once a second); a proposal becomes the object's state only
/// through a commit.
class IntrinsicReporter : public EventReporter {
public:
    virtual std::optional<EventStateChange> evaluate_intrinsic_reporting() = 0;
    virtual std::optional<EventStateChange> tick_intrinsic_reporting() = 0;
    /// Whether the server commits this object's proposals into it.
    virtual bool supports_intrinsic_transition_commit() const { return true; }
};

}  // namespace bacnet
