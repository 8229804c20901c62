// Event Enrollment evaluation: one pass over every Event Enrollment of the
// hosted device, its commit, and the periodic task that runs both.
//
//     auto report = evaluate_event_enrollments_for_delivery(database, period_secs);   // on the server's strand
//     for (const auto& delivery : report.deliveries) {
//         auto resolved = resolve_committed_event_enrollment_transition(database, delivery);
//         ...
//     }
//
// The pass reads each enrollment's configuration from the object, decides
// its reliability (configuration, monitored object, fault algorithm) and,
// for a healthy enrollment, runs the event algorithm on the monitored
// property. It writes nothing: every change is queued in an
// `EnrollmentUpdate`, and the commit stores the queue into the objects and
// the database under the same write guard, stamping each committed
// transition. Only objects of the local database are monitored; a reference
// naming another device is an observation gap.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/object.hpp"
#include "events/event_algorithms.hpp"
#include "events/event_notifications.hpp"
#include "events/event_payloads.hpp"
#include "events/event_timestamps.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

struct ServerState;

// ---- The queue of one pass ----

/// Which part of an enrollment's health a reliability transition is about.
enum class EventEnrollmentReliabilityCause : std::uint8_t {
    Configuration = 0,
    MonitoredObject = 1,
    FaultAlgorithm = 2,
};
std::string_view to_string(EventEnrollmentReliabilityCause cause) noexcept;

/// A change of the enrollment's Reliability, with the transition to or from
/// FAULT it brings.
struct QueuedReliabilityTransition {
    CapturedReferencedValue captured;
    std::optional<ObjectIdentifier> monitored;
    Reliability previous;
    Reliability new_reliability;
    /// The enrollment's Event_State when evaluated.
    EventState event_state;
    bool to_fault = false;
    bool distribute = false;
    bool ack_required = false;
    EventEnrollmentReliabilityCause cause = EventEnrollmentReliabilityCause::Configuration;
};

/// What the commit does with the enrollment's recorded evaluation source.
struct EnrollmentSourceUpdate {
    enum class Action : std::uint8_t { Keep, Clear, Set };
    Action action = Action::Keep;
    /// The new source, for `Set`.
    EnrollmentEvalSource source;

    static EnrollmentSourceUpdate keep() { return {}; }
    static EnrollmentSourceUpdate clear() { return {Action::Clear, {}}; }
    static EnrollmentSourceUpdate set(EnrollmentEvalSource source) { return {Action::Set, source}; }
    friend bool operator==(const EnrollmentSourceUpdate&, const EnrollmentSourceUpdate&) noexcept = default;
};

/// Everything one pass decided for one enrollment.
struct EnrollmentUpdate {
    std::optional<EventEnrollmentEvalState> eval_state;
    std::optional<FiredTransition> fired;
    std::optional<QueuedReliabilityTransition> reliability;
    EnrollmentSourceUpdate source;
    /// The stored state was reset.
    bool state_reset = false;
    bool observation_unavailable = false;
    bool cancellation_committed = false;

    void set_eval_state(EventEnrollmentEvalState state) { eval_state = std::move(state); }
    void fire(FiredTransition transition) { fired = std::move(transition); }
};

using EnrollmentUpdates = boost::unordered_flat_map<ObjectIdentifier, EnrollmentUpdate, std::hash<ObjectIdentifier>>;
/// Enrollments whose evaluation source the database keeps for them.
using DatabaseSourcedEnrollments = boost::unordered_flat_set<ObjectIdentifier, std::hash<ObjectIdentifier>>;

/// An enrollment's evaluation source as the pass found it: whether there is
/// anywhere to record one (the object itself, or the database for an object
/// that keeps a state), and the source recorded there.
struct RecordedEvalSource {
    bool has_slot = false;
    std::optional<EnrollmentEvalSource> source;
};

// The queue operations; each finds or creates the enrollment's update.
// Resetting the state stores the default state and sets `state_reset`.

/// The monitored property could not be observed: reset the state (when
/// kept), clear a recorded source, drop any transition.
void queue_observation_gap(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                           const RecordedEvalSource& source);
/// Part of the enrollment's own configuration could not be read: drop any
/// transition, leave state and source alone.
void queue_observation_unavailable(EnrollmentUpdates& updates, ObjectIdentifier enrollment);
/// Resets a kept state when forced or when it holds anything.
void queue_eval_state_reset(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                            const EventEnrollmentEvalState& state, bool force);
void queue_eval_source_reset(EnrollmentUpdates& updates, ObjectIdentifier enrollment,
                             const RecordedEvalSource& source);
void queue_invalid_reference(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                             const RecordedEvalSource& source);
/// Records `new_source` as what the state is computed from (unless already
/// recorded), resetting a kept state first when forced.
void queue_evaluation_ownership(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state, bool force,
                                const RecordedEvalSource& recorded, const EnrollmentEvalSource& new_source);
/// Clears the pending transition of the working `state`; a kept state that
/// had one is queued without it.
void queue_pending_cancellation(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                                EventEnrollmentEvalState& state);

/// Whether the Notification Class of `enrollment` requires acknowledgement
/// of the transition with this bit (to-offnormal 1, to-fault 2, to-normal 4);
/// false when anything on the way is missing.
bool ack_required_for_transition(const ObjectDatabase& database, const BACnetObject& enrollment,
                                 std::uint8_t transition_bit);

/// The enrollment's situation a reliability transition is judged against.
struct ReliabilityTransitionInput {
    Reliability previous;
    Reliability new_reliability;
    EventState event_state;
    /// Event_Enable.
    std::uint8_t event_enable = 0;
    EventEnrollmentReliabilityCause cause = EventEnrollmentReliabilityCause::Configuration;
    CapturedReferencedValue captured;
    std::optional<ObjectIdentifier> monitored;
};

/// Queues the to-fault or to-normal transition the new reliability calls
/// for, replacing any other; nothing when it calls for none.
void queue_reliability_transition(EnrollmentUpdates& updates, const ObjectDatabase& database,
                                  const BACnetObject& enrollment, ReliabilityTransitionInput input);

// ---- Configuration readers ----

/// Event_Parameters, from the wire form or the list form.
std::expected<BACnetEventParameter, LocalConfigurationReadError> read_event_parameters(const BACnetObject& enrollment);

/// The fault algorithm Fault_Parameters configures.
struct ConfiguredFaultAlgorithm {
    struct None {
        friend bool operator==(None, None) noexcept = default;
    };
    /// Faulty while the object's Status_Flags shows FAULT.
    struct StatusFlags {
        ObjectIdentifier object;
        friend bool operator==(StatusFlags, StatusFlags) noexcept = default;
    };
    /// Faulty while the monitored value lies outside [min, max].
    struct OutOfRange {
        double min = 0;
        double max = 0;
        friend bool operator==(OutOfRange, OutOfRange) noexcept = default;
    };
    std::variant<None, StatusFlags, OutOfRange> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }
    friend bool operator==(const ConfiguredFaultAlgorithm&, const ConfiguredFaultAlgorithm&) noexcept = default;
};

/// An enrollment without Fault_Parameters has no fault algorithm. A
/// status-flags algorithm must name the Status_Flags of a local object
/// (no index; no device or exactly `local_device`), an out-of-range one
/// finite limits with min <= max.
std::expected<ConfiguredFaultAlgorithm, LocalConfigurationReadError> read_fault_algorithm(
    const BACnetObject& enrollment, std::optional<ObjectIdentifier> local_device);

/// What a fault algorithm concluded.
struct FaultVerdict {
    enum class Kind : std::uint8_t { NoFault, Fault, Unevaluable, ObservationGap };
    Kind kind = Kind::NoFault;
    /// For `Fault`.
    Reliability reliability = Reliability::NO_FAULT_DETECTED;
    friend bool operator==(FaultVerdict, FaultVerdict) noexcept = default;
};

/// `monitored_value` is needed by the out-of-range algorithm only.
FaultVerdict evaluate_fault_algorithm(const ObjectDatabase& database, const ConfiguredFaultAlgorithm& algorithm,
                                      const PropertyValue* monitored_value);

/// The monitored object's Reliability as the pass judges it.
struct MonitoredReliability {
    enum class Kind : std::uint8_t {
        /// NO_FAULT_DETECTED, or no Reliability property at all.
        NoFault,
        Fault,
        /// Reliability read as something else than Enumerated.
        NotEnumerated,
        ObservationGap,
    };
    Kind kind = Kind::NoFault;
    /// For `Fault`.
    Reliability reliability = Reliability::NO_FAULT_DETECTED;
    friend bool operator==(MonitoredReliability, MonitoredReliability) noexcept = default;
};
MonitoredReliability read_monitored_reliability(const BACnetObject& monitored);

// ---- The report of a pass ----

/// A committed event transition.
struct EventEnrollmentTransition {
    ObjectIdentifier enrollment;
    ObjectIdentifier monitored;
    EventState from;
    EventState to;
    /// The notification's event type.
    EventType event_type;
    bool distribute = false;
};

/// A committed reliability transition.
struct EventEnrollmentReliabilityResult {
    std::optional<ObjectIdentifier> monitored;
    /// The event states (from, to) of the transition committed with it.
    std::optional<std::pair<EventState, EventState>> state_change;
    ObjectIdentifier enrollment;
    Reliability previous;
    Reliability new_reliability;
    bool distribute = false;
    EventEnrollmentReliabilityCause cause = EventEnrollmentReliabilityCause::Configuration;
};

enum class EventEnrollmentDetailedEvaluationStage : std::uint8_t {
    Evaluation = 0,
    EvaluationSource = 1,
    EvaluationState = 2,
    Reliability = 3,
    EventTransition = 4,
};
std::string_view to_string(EventEnrollmentDetailedEvaluationStage stage) noexcept;

enum class EventEnrollmentDetailedEvaluationOutcome : std::uint8_t {
    NoTransition = 0,
    CancellationCommitted = 1,
    ObservationUnavailable = 2,
    /// The object refused the commit.
    Rejected = 3,
    /// The object refused the commit but already shows its change.
    LandedAfterError = 4,
};
std::string_view to_string(EventEnrollmentDetailedEvaluationOutcome outcome) noexcept;

struct EventEnrollmentDetailedEvaluationDiagnostic {
    ObjectIdentifier enrollment;
    EventEnrollmentDetailedEvaluationStage stage;
    EventEnrollmentDetailedEvaluationOutcome outcome;
    friend constexpr bool operator==(const EventEnrollmentDetailedEvaluationDiagnostic&,
                                     const EventEnrollmentDetailedEvaluationDiagnostic&) noexcept = default;
};

/// A committed transition whose notification payload could be projected.
struct CommittedEventEnrollmentDelivery {
    CommittedNotificationPayload payload;
    std::variant<EventEnrollmentTransition, EventEnrollmentReliabilityResult> record;
    BACnetTimeStamp timestamp;
    /// The device clock as the stamp was staged under.
    EventClockState clock;
    bool ack_required = false;
    EventType event_type;

    ObjectIdentifier enrollment() const noexcept;
    bool distribute() const noexcept;
};

/// One pass, in commit order.
struct EventEnrollmentDetailedEvaluationReport {
    std::vector<EventEnrollmentTransition> transitions;
    std::vector<EventEnrollmentReliabilityResult> reliability_results;
    std::vector<EventEnrollmentDetailedEvaluationDiagnostic> diagnostics;
    std::vector<CommittedEventEnrollmentDelivery> deliveries;
};

// ---- Pass, commit, task ----

/// One evaluation pass over every Event Enrollment, committed before it
/// returns. `interval_secs` is
/// the task period (0 counts as 1), which time delays are counted in.
EventEnrollmentDetailedEvaluationReport evaluate_event_enrollments_for_delivery(ObjectDatabase& database,
                                                                                std::uint64_t interval_secs);

/// Commits the queue of a pass, enrollment by enrollment in pass order,
/// consuming it. Every refusal by an object leaves the enrollment without a
/// recorded source and marked invalidated, so the next pass starts afresh.
EventEnrollmentDetailedEvaluationReport apply_updates_for_delivery(ObjectDatabase& database,
                                                                   const std::vector<ObjectIdentifier>& enrollments,
                                                                   EnrollmentUpdates updates,
                                                                   const DatabaseSourcedEnrollments& database_sourced);

/// One event per reliability result, then one per refused commit.
void log_evaluation_report(const EventEnrollmentDetailedEvaluationReport& report);

/// A delivery ready for the event notification delivery.
struct ResolvedEventEnrollmentTransition {
    ObjectIdentifier enrollment;
    NotificationTransition transition;
    bool distribute = false;
};

/// The delivery's notification, stamped with the time stamp read back from
/// the enrollment's Event_Time_Stamps and no message text; none when the
/// enrollment or its history is gone.
std::optional<ResolvedEventEnrollmentTransition> resolve_committed_event_enrollment_transition(
    const ObjectDatabase& database, const CommittedEventEnrollmentDelivery& delivery);

/// One cycle of the Event Enrollment task: a pass and its commit with no
/// wait in between, then the log, then each distributed transition
/// delivered in order.
boost::asio::awaitable<void> tick_event_enrollments(ServerState& state);

}  // namespace bacnet
