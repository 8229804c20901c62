// The capability of an Event Enrollment whose algorithm the server runs,
// asked of it with `as<EvaluatedEnrollment>()`: the working state kept
// between two passes, the monitored property it was taken from, and the
// commit of a change of Reliability.
#pragma once

#include "bacnet/objects/event_transition.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <optional>

namespace bacnet {

/// What an Event Enrollment evaluates: the monitored object's property.
struct EnrollmentEvalSource {
    ObjectIdentifier monitored_object;
    PropertyIdentifier property;
    std::optional<std::uint32_t> array_index;
    friend constexpr bool operator==(const EnrollmentEvalSource&, const EnrollmentEvalSource&) noexcept = default;
};

/// A transition the evaluation has seen but not yet committed; clearing it
/// cancels the transition.
struct EventEnrollmentPendingTransition {
    std::uint64_t pending_key = 0;
    std::uint64_t fingerprint = 0;
    std::uint32_t target_state = 0;
    std::uint32_t remaining_ticks = 0;
    friend constexpr bool operator==(const EventEnrollmentPendingTransition&,
                                     const EventEnrollmentPendingTransition&) noexcept = default;
};

/// The evaluation's working state between two passes; the object only
/// stores, copies, compares and empties it.
struct EventEnrollmentEvalState {
    std::optional<EventEnrollmentPendingTransition> pending;
    std::optional<std::uint64_t> last_alarm_value;
    /// The last observed value of the monitored property.
    std::optional<PropertyValue> last_value;
    friend bool operator==(const EventEnrollmentEvalState&, const EventEnrollmentEvalState&) = default;
};

class EvaluatedEnrollment {
public:
    virtual ~EvaluatedEnrollment() = default;

    /// The state the last pass left.
    virtual EventEnrollmentEvalState enrollment_eval_state() const = 0;
    /// None stores the empty state.
    virtual Result<void> set_enrollment_eval_state(std::optional<EventEnrollmentEvalState> state) = 0;
    /// Whether the enrollment records its evaluation source itself; the
    /// object database keeps the source of one that does not.
    virtual bool records_enrollment_eval_source() const { return true; }
    virtual std::optional<EnrollmentEvalSource> enrollment_eval_source() const = 0;
    virtual Result<void> set_enrollment_eval_source(std::optional<EnrollmentEvalSource> source) = 0;
    /// The transition, when there is one, first; then Reliability, all or
    /// nothing.
    virtual EventCommitResult commit_event_enrollment_reliability(EventReliabilityCommit record) = 0;
};

}  // namespace bacnet
