// The commit of an Event Enrollment pass, its report, and the periodic task.
#include "events/event_enrollment_evaluation.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace bacnet {
namespace {

// Both the commit functions and the periodic task log under this one target, so a filter on it
// covers a whole pass.
constexpr std::string_view event_enrollment_commit_target = "bacnet_server::event_enrollment";

using P = PropertyIdentifier;
using V = PropertyValue;
using Stage = EventEnrollmentDetailedEvaluationStage;
using Outcome = EventEnrollmentDetailedEvaluationOutcome;

// Used after a refused commit to find out whether the change took effect anyway. A failed read, or
// a value of another type, counts as no match, so doubt ends in Rejected rather than
// LandedAfterError.
bool reads_enumerated(const BACnetObject& object, PropertyIdentifier property, std::uint32_t expected) {
    const auto value = object.read_property(property, std::nullopt);
    if (!value) return false;
    const auto* enumerated = value->as<V::Enumerated>();
    return enumerated != nullptr && enumerated->value == expected;
}

std::string optional_text(const std::optional<ObjectIdentifier>& identifier) {
    return identifier ? fmt::format("{}", *identifier) : std::string("none");
}

std::string state_change_text(const std::optional<std::pair<EventState, EventState>>& change) {
    return change ? fmt::format("({}, {})", change->first, change->second) : std::string("none");
}

/// Commits one enrollment's update into its object and the database.
class EnrollmentCommit {
public:
    // Holds the database and the report by reference, so both must outlive it. One instance serves
    // one enrollment and is dropped after its run.
    EnrollmentCommit(ObjectDatabase& database, ObjectIdentifier enrollment, bool database_sourced,
                     EventEnrollmentDetailedEvaluationReport& report)
        : database_(database), id_(enrollment), database_sourced_(database_sourced), report_(report) {}

    void run(EnrollmentUpdate update);

private:
    void diagnostic(Stage stage, Outcome outcome) { report_.diagnostics.push_back({id_, stage, outcome}); }
    // Sets a mark in the database that outlives this pass. The next evaluation reads it and starts
    // from an empty state, whatever state the object still holds.
    void invalidate() { database_.set_enrollment_eval_state_invalidated(id_, true); }
    /// Writes the source where it is kept; false when the object refused.
    bool store_source(std::optional<EnrollmentEvalSource> source) {
        // The database keeps the source for an object that saves a state but does not record where
        // it came from. This branch reports success unconditionally; a refusal can come from the
        // object's own slot alone.
        if (database_sourced_) {
            database_.set_enrollment_eval_source(id_, source);
            return true;
        }
        EvaluatedEnrollment* enrollment = evaluated();
        return enrollment != nullptr && enrollment->set_enrollment_eval_source(source).has_value();
    }
    // False covers three cases alike: the object is gone, it is not an EvaluatedEnrollment, or it
    // refused the state.
    bool store_state(EventEnrollmentEvalState state) {
        EvaluatedEnrollment* enrollment = evaluated();
        return enrollment != nullptr && enrollment->set_enrollment_eval_state(std::move(state)).has_value();
    }
    // Looks the object up again on each call, so no pointer is held across the database calls made
    // between the steps of a commit.
    EvaluatedEnrollment* evaluated() {
        BACnetObject* object = database_.get_mut(id_);
        return object != nullptr ? object->as<EvaluatedEnrollment>() : nullptr;
    }
    /// What a refused commit leaves: no source, and the state to be reset
    /// by the next pass.
    void forget(Stage stage, Outcome outcome) {
        (void)store_source(std::nullopt);
        // The result of clearing the source is ignored because this mark is enough by itself: the
        // next pass resets on it before it compares sources.
        invalidate();
        diagnostic(stage, outcome);
    }

    void commit_reliability(const QueuedReliabilityTransition& queued);
    void commit_event_transition(const FiredTransition& fired);

    ObjectDatabase& database_;
    ObjectIdentifier id_;
    // Found during evaluation and passed in, since it decides which of the two places store_source
    // writes to.
    bool database_sourced_;
    EventEnrollmentDetailedEvaluationReport& report_;
};

// Applies the update in a fixed order: source, then state, then one result. An unavailable
// observation beats a reliability change, and a reliability change beats a fired event transition,
// so at most one transition is committed for an enrollment in a pass.
void EnrollmentCommit::run(EnrollmentUpdate update) {
    // The source first: a refused source leaves the state reset in its place.
    bool fallback_reset = false;
    // Keep means the recorded source already fits and nothing is written. Clear goes through the
    // same call as Set, with an empty optional.
    if (update.source.action != EnrollmentSourceUpdate::Action::Keep) {
        const std::optional<EnrollmentEvalSource> source =
            update.source.action == EnrollmentSourceUpdate::Action::Set ? std::optional(update.source.source)
                                                                        : std::nullopt;
        if (!store_source(source)) {
            diagnostic(Stage::EvaluationSource, Outcome::Rejected);
            // With the source refused, a state computed for it must not stay beside the old
            // source, so an empty state is tried. If that is refused too, the mark is the last
            // means of keeping the next pass from building on the old state, and nothing further
            // is committed.
            if (!store_state(EventEnrollmentEvalState{})) {
                invalidate();
                diagnostic(Stage::EvaluationState, Outcome::Rejected);
                // The gap is reported beside the two refusals, so one enrollment can leave three
                // diagnostics here: source, state and reliability.
                if (update.observation_unavailable) {
                    invalidate();
                    diagnostic(Stage::Reliability, Outcome::ObservationUnavailable);
                }
                return;
            }
            // From here on the queued state is skipped, since the empty one has just been stored
            // in its place.
            fallback_reset = true;
        }
    }

    if (!fallback_reset && update.eval_state) {
        if (store_state(std::move(*update.eval_state))) {
            // The mark is cleared only after a state that began with a reset has been stored.
            // Clearing it before the store would let a refusal leave the old state looking valid
            // to the next pass.
            if (update.state_reset) database_.set_enrollment_eval_state_invalidated(id_, false);
        } else {
            // Returning here also drops any transition queued with the state. Otherwise the
            // transition would be committed while the state that explains it was not saved.
            forget(Stage::EvaluationState, Outcome::Rejected);
            if (update.observation_unavailable) {
                invalidate();
                diagnostic(Stage::Reliability, Outcome::ObservationUnavailable);
            }
            return;
        }
    }

    if (update.observation_unavailable) {
        // The refused source write may have left the old source in place beside the empty state,
        // so the mark makes the next pass start over regardless of what is recorded.
        if (fallback_reset) invalidate();
        diagnostic(Stage::Reliability, Outcome::ObservationUnavailable);
        return;
    }

    if (update.reliability) {
        commit_reliability(*update.reliability);
    } else if (update.fired) {
        // After the fallback a transition that changes no state is not worth
        // committing on a reset state.
        if (fallback_reset && update.fired->from == update.fired->to) return;
        commit_event_transition(*update.fired);
    } else {
        // Reached when nothing was queued to commit. The diagnostic separates a pass in which a
        // pending transition was dropped from one in which nothing happened.
        diagnostic(Stage::EvaluationState,
                   update.cancellation_committed ? Outcome::CancellationCommitted : Outcome::NoTransition);
    }
}

// Commits a change of reliability together with the event state it implies: any fault leads to
// FAULT, a cleared fault to NORMAL. For example, a move from NO_FAULT_DETECTED to UNDER_RANGE in
// state NORMAL is committed as NORMAL to FAULT with a ToFault transition.
void EnrollmentCommit::commit_reliability(const QueuedReliabilityTransition& queued) {
    const EventState to = queued.to_fault ? EventState::FAULT : EventState::NORMAL;
    // The timestamp is staged before the commit because the record must carry it, and confirmed
    // only after the object accepts. The refused path returns without confirming.
    const StagedEventTimestamp staged = stage_event_timestamp(database_);
    // The expected state is the one the evaluation saw, not one read again here, so the object is
    // told which state the decision was based on.
    EventReliabilityCommit record{
        .reliability = queued.new_reliability,
        .transition =
            EventTransitionCommit{
                .message_text = std::nullopt,
                .expected_state = queued.event_state,
                .target_state = to,
                .timestamp = staged.timestamp,
                .ack_required = queued.ack_required,
                .transition = queued.to_fault ? EventTransition::ToFault : EventTransition::ToNormal,
            },
    };
    EvaluatedEnrollment* enrollment = evaluated();
    const bool committed =
        enrollment != nullptr && enrollment->commit_event_enrollment_reliability(std::move(record)).has_value();
    if (!committed) {
        // A commit can report an error after its change has taken hold, so the properties are read
        // back. A property counts as evidence only if it was meant to change: if
        // CONFIGURATION_ERROR stays the same while NORMAL goes to FAULT, reading the reliability
        // proves nothing and Event_State decides.
        bool landed = false;
        if (const BACnetObject* current = database_.get(id_)) {
            landed = (queued.previous != queued.new_reliability &&
                      reads_enumerated(*current, P::RELIABILITY, queued.new_reliability.value)) ||
                     (queued.event_state != to && reads_enumerated(*current, P::EVENT_STATE, to.value));
        }
        // Both outcomes forget the source and the state. The difference only tells the reader of
        // the report whether the object now shows the new values.
        forget(Stage::Reliability, landed ? Outcome::LandedAfterError : Outcome::Rejected);
        return;
    }

    const BACnetTimeStamp stamp = confirm_event_timestamp(database_, staged);
    const EventEnrollmentReliabilityResult result{
        .monitored = queued.monitored,
        .state_change = std::pair(queued.event_state, to),
        .enrollment = id_,
        .previous = queued.previous,
        .new_reliability = queued.new_reliability,
        .distribute = queued.distribute,
        .cause = queued.cause,
    };
    // Recorded before the payload is built, so the report shows the committed change even when no
    // notification can be made from it.
    report_.reliability_results.push_back(result);
    // Passes the captured value and no fired transition; commit_event_transition does the reverse
    // with the last two arguments.
    auto payload = project_event_enrollment_payload(database_, id_, queued.monitored, queued.event_state, to,
                                                    EventType::CHANGE_OF_RELIABILITY, nullptr, &queued.captured);
    if (!payload) {
        BACNET_LOG(debug, event_enrollment_commit_target,
                   "Committed Event Enrollment reliability payload rejected; suppressing distribution",
                   ("enrollment", id_));
        return;
    }
    // Added whether or not the change is to be distributed. The record carries that flag, and the
    // periodic task filters on it.
    report_.deliveries.push_back(CommittedEventEnrollmentDelivery{
        .payload = std::move(*payload),
        .record = result,
        .timestamp = stamp,
        .clock = staged.clock,
        .ack_required = queued.ack_required,
        .event_type = EventType::CHANGE_OF_RELIABILITY,
    });
}

// Follows the same steps as commit_reliability, but through the EventReporter interface and
// without touching the reliability.
void EnrollmentCommit::commit_event_transition(const FiredTransition& fired) {
    const StagedEventTimestamp staged = stage_event_timestamp(database_);
    EventTransitionCommit record{
        .message_text = std::nullopt,
        .expected_state = fired.from,
        .target_state = fired.to,
        .timestamp = staged.timestamp,
        .ack_required = fired.ack_required,
        .transition = transition_to(fired.to),
    };
    BACnetObject* object = database_.get_mut(id_);
    EventReporter* reporter = object != nullptr ? object->as<EventReporter>() : nullptr;
    const bool committed = reporter != nullptr && reporter->commit_event_transition(std::move(record)).has_value();
    if (!committed) {
        const BACnetObject* current = database_.get(id_);
        // A transition that keeps its state, such as OFFNORMAL to OFFNORMAL, leaves no trace in
        // Event_State. Reading back the same value would prove nothing, so it is reported as
        // Rejected.
        const bool landed = fired.from != fired.to && current != nullptr &&
                            reads_enumerated(*current, P::EVENT_STATE, fired.to.value);
        forget(Stage::EventTransition, landed ? Outcome::LandedAfterError : Outcome::Rejected);
        return;
    }

    const BACnetTimeStamp stamp = confirm_event_timestamp(database_, staged);
    // Anything to or from FAULT is a change of reliability to the recipients.
    const EventType event_type = fired.from == EventState::FAULT || fired.to == EventState::FAULT
                                     ? EventType::CHANGE_OF_RELIABILITY
                                     : fired.event_type;
    const EventEnrollmentTransition transition{
        .enrollment = id_,
        .monitored = fired.monitored,
        .from = fired.from,
        .to = fired.to,
        .event_type = event_type,
        .distribute = fired.distribute,
    };
    // Holds the event type as recipients will see it, which can differ from the algorithm's own
    // type when FAULT is involved.
    report_.transitions.push_back(transition);
    auto payload = project_event_enrollment_payload(database_, id_, fired.monitored, fired.from, fired.to,
                                                    event_type, &fired, nullptr);
    if (!payload) {
        BACNET_LOG(debug, event_enrollment_commit_target,
                   "Committed Event Enrollment payload rejected; suppressing distribution",
                   ("enrollment", id_), ("event_type", event_type));
        return;
    }
    report_.deliveries.push_back(CommittedEventEnrollmentDelivery{
        .payload = std::move(*payload),
        .record = transition,
        .timestamp = stamp,
        .clock = staged.clock,
        .ack_required = fired.ack_required,
        .event_type = event_type,
    });
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new stage. A value outside the enumeration falls through to Unknown.
std::string_view to_string(EventEnrollmentDetailedEvaluationStage stage) noexcept {
    switch (stage) {
        case Stage::Evaluation:
            return "Evaluation";
        case Stage::EvaluationSource:
            return "EvaluationSource";
        case Stage::EvaluationState:
            return "EvaluationState";
        case Stage::Reliability:
            return "Reliability";
        case Stage::EventTransition:
            return "EventTransition";
    }
    return "Unknown";
}

std::string_view to_string(EventEnrollmentDetailedEvaluationOutcome outcome) noexcept {
    switch (outcome) {
        case Outcome::NoTransition:
            return "NoTransition";
        case Outcome::CancellationCommitted:
            return "CancellationCommitted";
        case Outcome::ObservationUnavailable:
            return "ObservationUnavailable";
        case Outcome::Rejected:
            return "Rejected";
        case Outcome::LandedAfterError:
            return "LandedAfterError";
    }
    return "Unknown";
}

// The generic lambda compiles only while every alternative of the record has an enrollment member;
// distribute below relies on the same rule.
ObjectIdentifier CommittedEventEnrollmentDelivery::enrollment() const noexcept {
    return std::visit([](const auto& entry) { return entry.enrollment; }, record);
}

bool CommittedEventEnrollmentDelivery::distribute() const noexcept {
    return std::visit([](const auto& entry) { return entry.distribute; }, record);
}

// Walks the list of enrollments rather than the map, so the report follows the list's order and an
// enrollment without an update still gets a diagnostic.
EventEnrollmentDetailedEvaluationReport apply_updates_for_delivery(ObjectDatabase& database,
                                                                   const std::vector<ObjectIdentifier>& enrollments,
                                                                   EnrollmentUpdates updates,
                                                                   const DatabaseSourcedEnrollments& database_sourced) {
    EventEnrollmentDetailedEvaluationReport report;
    for (const ObjectIdentifier enrollment : enrollments) {
        const auto found = updates.find(enrollment);
        // No entry means the evaluation left the enrollment alone, for example because it is out
        // of service.
        if (found == updates.end()) {
            report.diagnostics.push_back({enrollment, Stage::Evaluation, Outcome::NoTransition});
            continue;
        }
        EnrollmentUpdate update = std::move(found->second);
        // The entry is removed once taken, so an identifier listed twice yields NoTransition the
        // second time instead of a commit of a moved-from update.
        updates.erase(found);
        EnrollmentCommit(database, enrollment, database_sourced.contains(enrollment), report).run(std::move(update));
    }
    return report;
}

void log_evaluation_report(const EventEnrollmentDetailedEvaluationReport& report) {
    for (const EventEnrollmentReliabilityResult& result : report.reliability_results) {
        BACNET_LOG(debug, event_enrollment_commit_target,
                   "Event enrollment: reliability committed", ("enrollment", result.enrollment),
                   ("monitored", optional_text(result.monitored)), ("previous", result.previous),
                   ("new", result.new_reliability), ("state_change", state_change_text(result.state_change)),
                   ("distribute", result.distribute), ("cause", to_string(result.cause)));
    }
    for (const EventEnrollmentDetailedEvaluationDiagnostic& diagnostic : report.diagnostics) {
        // The other outcomes are ordinary results of a pass and would fill the log with warnings
        // on each tick.
        if (diagnostic.outcome != Outcome::Rejected && diagnostic.outcome != Outcome::LandedAfterError) continue;
        BACNET_LOG(warn, event_enrollment_commit_target,
                   "Event enrollment: internal commit failed", ("enrollment", diagnostic.enrollment),
                   ("stage", to_string(diagnostic.stage)), ("outcome", to_string(diagnostic.outcome)));
    }
}

// Turns a committed delivery into what the sender needs. It gives nothing when the record has no
// state change, the enrollment is gone, or its history cannot be read.
std::optional<ResolvedEventEnrollmentTransition> resolve_committed_event_enrollment_transition(
    const ObjectDatabase& database, const CommittedEventEnrollmentDelivery& delivery) {
    std::pair<EventState, EventState> states{EventState::NORMAL, EventState::NORMAL};
    if (const auto* reliability = std::get_if<EventEnrollmentReliabilityResult>(&delivery.record)) {
        if (!reliability->state_change) return std::nullopt;
        states = *reliability->state_change;
    } else {
        const auto& transition = std::get<EventEnrollmentTransition>(delivery.record);
        states = {transition.from, transition.to};
    }
    const BACnetObject* enrollment = database.get(delivery.enrollment());
    if (enrollment == nullptr) return std::nullopt;
    // Enrollment notifications carry no message text.
    auto history = read_committed_history_snapshot(*enrollment, transition_to(states.second), true);
    if (!history) return std::nullopt;
    // The time stamp comes from the history the object committed for the new state, not from the
    // delivery's own copy. The clock, payload and acknowledgement flag come from the delivery.
    return ResolvedEventEnrollmentTransition{
        .enrollment = delivery.enrollment(),
        .transition =
            NotificationTransition{
                .stamp = EventStamp{std::nullopt, std::move(history->time_stamp), delivery.clock},
                .event_values = delivery.payload,
                .from_state = states.first,
                .to_state = states.second,
                .event_type = delivery.event_type,
                .is_ack_notification = false,
                .ack_required = delivery.ack_required,
            },
        .distribute = delivery.distribute(),
    };
}

// Runs one pass: evaluate and commit, resolve the deliveries, log, then send. Everything is
// resolved before the first co_await, so a change to the database while a send is suspended cannot
// alter the history already read.
boost::asio::awaitable<void> tick_event_enrollments(ServerState& state) {
    // The task's period in seconds, as the task was started with it (the
    // start warns once about an interval of 0).
    const std::uint64_t period_secs = std::max<std::uint64_t>(state.config.event_enrollment_interval_secs, 1);
    EventEnrollmentDetailedEvaluationReport report;
    std::vector<ResolvedEventEnrollmentTransition> ready;
    {
        report = evaluate_event_enrollments_for_delivery(state.database, period_secs);
        for (const CommittedEventEnrollmentDelivery& delivery : report.deliveries) {
            auto resolved = resolve_committed_event_enrollment_transition(state.database, delivery);
            // A transition whose Event_Enable bit is clear is still committed and logged but goes
            // no further than this.
            if (resolved && resolved->distribute) ready.push_back(std::move(*resolved));
        }
    }

    for (const EventEnrollmentTransition& transition : report.transitions) {
        BACNET_LOG(debug, event_enrollment_commit_target,
                   "Event enrollment: state changed", ("enrollment", transition.enrollment),
                   ("monitored", transition.monitored), ("from", transition.from), ("to", transition.to),
                   ("distribute", transition.distribute));
    }
    log_evaluation_report(report);

    // Each send is awaited before the next begins, so notifications leave in the order their
    // transitions were committed.
    for (ResolvedEventEnrollmentTransition& resolved : ready) {
        co_await build_and_send_event_notification_with_bindings(state, resolved.enrollment,
                                                                 EventDeliveryTransition{std::move(resolved.transition)});
    }
}

}  // namespace bacnet
