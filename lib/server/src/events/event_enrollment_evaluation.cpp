/*
 * Evaluates the Event Enrollment objects of the database and queues what should change, without
 * writing while it does so. For each enrollment a short-lived evaluation loads the saved state and
 * the configuration, checks the health of the monitored object, runs the fault algorithm and, if
 * no fault is found, the event algorithm. Each step that ends the evaluation early leaves its
 * result in a shared map of updates through the queue functions, which the later commit consumes.
 * A saved state is valid only for the source it was computed from, so source and state are queued
 * together and reset together when they no longer match. The commit starts after the last
 * enrollment has been evaluated, so no evaluation sees another's result from the same pass.
 */
#include "events/event_enrollment_evaluation.hpp"
#include "property_reads.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using ReadError = LocalConfigurationReadError;
using Cause = EventEnrollmentReliabilityCause;

// These masks are this code's own numbering and differ from the bit positions on the wire;
// read_transition_mask translates between the two.
constexpr std::uint8_t to_offnormal_bit = 1;
constexpr std::uint8_t to_fault_bit = 2;
constexpr std::uint8_t to_normal_bit = 4;
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

/// A configuration property the object lacks is malformed configuration;
/// any other read failure leaves it unknown for this pass.
ReadError configuration_read_error(const Error& error) {
    // The distinction matters to the caller: Malformed raises a configuration fault on the
    // enrollment, while Unavailable changes no reliability and lets a later pass try again.
    return error.is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY) ? ReadError::Malformed
                                                                                : ReadError::Unavailable;
}

/// Event_Enable or Ack_Required as a transition mask: the first octet's
/// bits 7, 6, 5 give to-offnormal, to-fault, to-normal; 0 when the property
/// does not read as a non-empty bit string.
std::uint8_t read_transition_mask(const BACnetObject& object, PropertyIdentifier property) {
    const auto value = object.read_property(property, std::nullopt);
    if (!value) return 0;
    const auto* bits = value->as<V::BitString>();
    if (bits == nullptr || bits->data.empty()) return 0;
    const std::uint8_t octet = bits->data.front();
    // For example, the octet 0xA0 has 0x80 and 0x20 set, which gives 1 | 4 = 5: to-offnormal and
    // to-normal, but not to-fault.
    std::uint8_t mask = 0;
    if ((octet & 0x80u) != 0) mask |= to_offnormal_bit;
    if ((octet & 0x40u) != 0) mask |= to_fault_bit;
    if ((octet & 0x20u) != 0) mask |= to_normal_bit;
    return mask;
}

// Values of other types give none, which the range check treats as unevaluable. Unsigned values
// above 2^53 can be rounded by the conversion, so a comparison close to a limit of that size is
// not exact.
std::optional<double> numeric_as_f64(const PropertyValue& value) {
    if (const auto* u = value.as<V::Unsigned>()) return static_cast<double>(u->value);
    if (const auto* s = value.as<V::Signed>()) return static_cast<double>(s->value);
    if (const auto* r = value.as<V::Real>()) return static_cast<double>(r->value);
    if (const auto* d = value.as<V::Double>()) return d->value;
    return std::nullopt;
}

// Creates an empty update when there is none. Even an otherwise idle call therefore gives the
// enrollment an entry, and the commit then reports it under EvaluationState rather than
// Evaluation.
EnrollmentUpdate& entry(EnrollmentUpdates& updates, ObjectIdentifier enrollment) { return updates[enrollment]; }

// The flag travels with the empty state so that the commit knows it may clear the invalidation
// mark once the state is stored.
void reset_state(EnrollmentUpdate& update) {
    update.set_eval_state(EventEnrollmentEvalState{});
    update.state_reset = true;
}

// The device is not compared, because a reference to another device has already been turned away
// before this is asked.
bool same_source(const EnrollmentEvalSource& recorded, const ObjectPropertyRef& reference) {
    return recorded.monitored_object == reference.object && recorded.property == reference.property &&
           recorded.array_index == reference.array_index;
}

EnrollmentEvalSource source_of(const ObjectPropertyRef& reference) {
    return {reference.object, reference.property, reference.array_index};
}

BACnetDeviceObjectPropertyReference device_reference_of(const ObjectPropertyRef& reference) {
    return {reference.object, reference.property, reference.array_index, reference.device};
}

// ---- One enrollment of the pass ----

/// What the pass knows of one enrollment while it evaluates it.
class EnrollmentEvaluation {
public:
    // Everything but the identifier, the local device and the period is held by reference. The
    // object is made for a single run and must not outlive the pass.
    EnrollmentEvaluation(const ObjectDatabase& database, const BACnetObject& enrollment,
                         std::optional<ObjectIdentifier> local_device, std::uint64_t period_secs,
                         EnrollmentUpdates& updates, DatabaseSourcedEnrollments& database_sourced)
        : database_(database),
          enrollment_(enrollment),
          id_(enrollment.object_identifier()),
          local_device_(local_device),
          period_secs_(period_secs),
          updates_(updates),
          database_sourced_(database_sourced) {}

    void run();

private:
    void configuration_error(std::optional<ObjectIdentifier> monitored, CapturedReferencedValue captured) {
        reliability_transition(Reliability::CONFIGURATION_ERROR, Cause::Configuration, std::move(captured),
                               monitored);
    }
    // Takes the previous reliability, event state and enable mask from the members, so run must
    // have loaded all three before calling it.
    void reliability_transition(Reliability new_reliability, Cause cause, CapturedReferencedValue captured,
                                std::optional<ObjectIdentifier> monitored) {
        queue_reliability_transition(updates_, database_, enrollment_,
                                     {.previous = reliability_,
                                      .new_reliability = new_reliability,
                                      .event_state = event_state_,
                                      .event_enable = event_enable_,
                                      .cause = cause,
                                      .captured = std::move(captured),
                                      .monitored = monitored});
    }
    void observation_gap() { queue_observation_gap(updates_, id_, has_state_, recorded_); }
    // Records that the state now belongs to this reference. With force, the saved state is
    // replaced by an empty one as well.
    void ownership(bool force, const ObjectPropertyRef& reference) {
        queue_evaluation_ownership(updates_, id_, has_state_, force, recorded_, source_of(reference));
    }
    /// The monitored value, or none with the failure queued.
    std::optional<PropertyValue> read_monitored_value(const BACnetObject& monitored,
                                                      const ObjectPropertyRef& reference);

    const ObjectDatabase& database_;
    const BACnetObject& enrollment_;
    ObjectIdentifier id_;
    std::optional<ObjectIdentifier> local_device_;
    std::uint64_t period_secs_;
    EnrollmentUpdates& updates_;
    DatabaseSourcedEnrollments& database_sourced_;

    // True when the object can save an evaluation state between passes. Without it the queue
    // functions queue no state.
    bool has_state_ = false;
    EventEnrollmentEvalState state_;
    // Tells apart having no place to record a source from having a place that is still empty; run
    // treats the two differently.
    RecordedEvalSource recorded_;
    EventType event_type_{0};
    EventState event_state_ = EventState::NORMAL;
    std::uint8_t event_enable_ = 0;
    Reliability reliability_ = Reliability::NO_FAULT_DETECTED;
};

std::optional<PropertyValue> EnrollmentEvaluation::read_monitored_value(const BACnetObject& monitored,
                                                                        const ObjectPropertyRef& reference) {
    auto value = monitored.read_property(reference.property, reference.array_index);
    if (value) return std::move(*value);
    // An index the property does not have is an error in the configuration and raises a fault. Any
    // other failed read may pass by itself, so it counts as a gap and leaves the reliability
    // alone.
    if (reference.array_index && is_invalid_index_error(value.error())) {
        queue_invalid_reference(updates_, id_, has_state_, recorded_);
        configuration_error(reference.object, {CapturedReferencedValue::Omitted{}});
    } else {
        observation_gap();
    }
    return std::nullopt;
}

// Works through the checks from the cheapest to the most specific and returns at the first that
// settles the result. The order fixes the priority: configuration errors come before the monitored
// object's own fault, that before the fault algorithm, and the event algorithm runs last.
void EnrollmentEvaluation::run() {
    // What was saved by the last pass, and where its source is kept.
    const auto* evaluated = enrollment_.as<EvaluatedEnrollment>();
    has_state_ = evaluated != nullptr;
    if (evaluated != nullptr) state_ = evaluated->enrollment_eval_state();
    if (evaluated != nullptr && evaluated->records_enrollment_eval_source()) {
        recorded_ = {true, evaluated->enrollment_eval_source()};
    } else if (has_state_) {
        // Tells the commit to write this enrollment's source to the database. It is done before
        // any early return, so the commit finds it however the evaluation ends.
        database_sourced_.insert(id_);
        recorded_ = {true, database_.enrollment_eval_source(id_)};
    }
    const bool invalidated = database_.enrollment_eval_state_invalidated(id_);

    // An enrollment taken out of service or with detection disabled is left
    // exactly as it is.
    if (boolean_property(enrollment_, P::OUT_OF_SERVICE) == true) return;
    // If the reader yields no value, neither this comparison nor the one above holds, and the
    // evaluation goes on.
    if (boolean_property(enrollment_, P::EVENT_DETECTION_ENABLE) == false) return;
    const auto event_type = enumerated_property(enrollment_, P::EVENT_TYPE);
    const auto event_state = enumerated_property(enrollment_, P::EVENT_STATE);
    // Without a type or a current state no transition can be worked out. Nothing is queued, so the
    // saved state stays as it is.
    if (!event_type || !event_state) return;
    event_type_ = EventType{*event_type};
    event_state_ = EventState{*event_state};
    event_enable_ = read_transition_mask(enrollment_, P::EVENT_ENABLE);

    const auto reliability = enumerated_property(enrollment_, P::RELIABILITY);
    // Without the previous reliability it cannot be told whether a fault is new or has cleared.
    // The pass is reported as unavailable, but state and source are kept.
    if (!reliability) {
        queue_observation_unavailable(updates_, id_);
        return;
    }
    reliability_ = Reliability{*reliability};

    // All three are read before any is judged, so a malformed one is reported even when another is
    // merely unavailable.
    const auto reference = read_object_property_ref(enrollment_);
    const auto parameters = read_event_parameters(enrollment_);
    const auto fault = read_fault_algorithm(enrollment_, local_device_);

    const bool reference_malformed = !reference && reference.error() == ReadError::Malformed;
    if (reference_malformed || (!parameters && parameters.error() == ReadError::Malformed) ||
        (!fault && fault.error() == ReadError::Malformed)) {
        // The mark is passed as force, so an invalidated state is replaced even if it is already
        // empty, and the commit can then clear the mark.
        queue_eval_state_reset(updates_, id_, has_state_, state_, invalidated);
        // Malformed parameters alone leave the recorded source in place, since the reference it
        // was taken from can still be good.
        if (reference_malformed) queue_eval_source_reset(updates_, id_, recorded_);
        configuration_error(reference ? std::optional(reference->object) : std::nullopt,
                            {CapturedReferencedValue::Omitted{}});
        return;
    }
    if (!reference) {
        observation_gap();
        return;
    }
    if (!parameters) {
        // The reference is known but the parameters are not, so a running delay cannot be judged
        // any more and is dropped. The other saved values are kept for the next pass.
        queue_pending_cancellation(updates_, id_, has_state_, state_);
        return;
    }
    if (!fault) {
        // Without the fault settings it is unknown whether the value may be judged at all, so the
        // pass ends here and the saved state is left alone.
        queue_observation_unavailable(updates_, id_);
        return;
    }

    // Only the local device's objects are observed.
    if (reference->device && (!local_device_ || *reference->device != *local_device_)) {
        observation_gap();
        return;
    }

    // A state computed from another source, or invalidated since, starts over.
    // Without a slot there is no state either (the database keeps the
    // source of an object that keeps a state), so only the mark counts.
    bool reset_needed = invalidated;
    // With a recorded source, a differing reference forces the reset. With an empty slot, a
    // non-empty state has no known origin and is reset too, while an empty state is simply a first
    // pass and needs nothing.
    if (!reset_needed && recorded_.has_slot) {
        reset_needed = recorded_.source ? !same_source(*recorded_.source, *reference)
                                        : state_ != EventEnrollmentEvalState{};
    }
    // This empties just the working copy. The reset reaches the object when ownership is called
    // with reset_needed further down.
    if (reset_needed) state_ = EventEnrollmentEvalState{};

    const BACnetObject* monitored = database_.get(reference->object);
    if (monitored == nullptr) {
        observation_gap();
        return;
    }
    // Caught before any read, so an index on a property that is not an array becomes a
    // configuration fault whatever the read would have returned.
    if (reference->array_index && !monitored->is_array_property(reference->property)) {
        queue_invalid_reference(updates_, id_, has_state_, recorded_);
        configuration_error(reference->object, {CapturedReferencedValue::Omitted{}});
        return;
    }

    const MonitoredReliability monitored_reliability = read_monitored_reliability(*monitored);
    switch (monitored_reliability.kind) {
        case MonitoredReliability::Kind::ObservationGap:
            observation_gap();
            return;
        // A fault in the monitored object makes its value unfit for judgement, so neither
        // algorithm runs. No value has been read yet, hence the deferred capture.
        case MonitoredReliability::Kind::Fault:
            ownership(reset_needed, *reference);
            reliability_transition(Reliability::MONITORED_OBJECT_FAULT, Cause::MonitoredObject,
                                   {CapturedReferencedValue::Deferred{}}, reference->object);
            return;
        // A Reliability of the wrong type says nothing about the object's health, so it is
        // reported as a configuration error instead of a fault of the object.
        case MonitoredReliability::Kind::NotEnumerated:
            ownership(reset_needed, *reference);
            configuration_error(reference->object, {CapturedReferencedValue::Deferred{}});
            return;
        case MonitoredReliability::Kind::NoFault:
            break;
    }

    // The out-of-range fault algorithm judges the monitored value itself.
    std::optional<PropertyValue> value;
    // For the other fault algorithms the value is read later, once no fault has been found. A
    // fault in those cases is thus reported even if the value cannot be read.
    if (fault->as<ConfiguredFaultAlgorithm::OutOfRange>() != nullptr) {
        value = read_monitored_value(*monitored, *reference);
        if (!value) return;
    }
    // Hands on the value that was judged, if one was read, so the notification shows what led to
    // the fault.
    const auto captured = [&value]() -> CapturedReferencedValue {
        if (value) return {*value};
        return {CapturedReferencedValue::Deferred{}};
    };
    const FaultVerdict verdict = evaluate_fault_algorithm(database_, *fault, value ? &*value : nullptr);
    switch (verdict.kind) {
        case FaultVerdict::Kind::ObservationGap:
            observation_gap();
            return;
        case FaultVerdict::Kind::Fault:
            ownership(reset_needed, *reference);
            reliability_transition(verdict.reliability, Cause::FaultAlgorithm, captured(), reference->object);
            return;
        case FaultVerdict::Kind::Unevaluable:
            ownership(reset_needed, *reference);
            configuration_error(reference->object, captured());
            return;
        case FaultVerdict::Kind::NoFault:
            // Still being in FAULT, or still having a fault recorded, is enough to enter here, so
            // an enrollment in which only one of the two was reset also returns to normal. The
            // event algorithm waits for the next pass.
            if (reliability_ != Reliability::NO_FAULT_DETECTED || event_state_ == EventState::FAULT) {
                // The fault cleared: back to normal with a fresh state.
                state_ = EventEnrollmentEvalState{};
                ownership(true, *reference);
                // The cause is derived from the reliability that is now clearing, because no fault
                // is left to take it from. Any value other than the two tested, such as
                // UNDER_RANGE, is put down to the fault algorithm.
                const Cause cause = reliability_ == Reliability::CONFIGURATION_ERROR       ? Cause::Configuration
                                    : reliability_ == Reliability::MONITORED_OBJECT_FAULT ? Cause::MonitoredObject
                                                                                           : Cause::FaultAlgorithm;
                reliability_transition(Reliability::NO_FAULT_DETECTED, cause, captured(), reference->object);
                return;
            }
            break;
    }

    // Healthy: the event algorithm.
    if (!value) {
        value = read_monitored_value(*monitored, *reference);
        if (!value) return;
    }
    // Must come before the state is queued below. A forced reset queued afterwards would replace
    // the newly computed state with an empty one.
    ownership(reset_needed, *reference);
    const BACnetDeviceObjectPropertyReference device_reference = device_reference_of(*reference);
    const EventAlgorithmInput input{
        .parameters = *parameters,
        .event_type = event_type_,
        .event_state = event_state_,
        .event_enable = event_enable_,
        .time_delay_normal = read_time_delay_normal(enrollment_),
        .reference = device_reference,
        .monitored_value = *value,
        .period_secs = period_secs_,
    };
    // Whether an acknowledgement is needed depends on the transition, which is not known until the
    // step has chosen one, so the lookup is passed in as a function of the transition bit.
    EventAlgorithmStep step = run_event_algorithm_step(
        state_, has_state_, input, database_,
        [this](std::uint8_t bit) { return ack_required_for_transition(database_, enrollment_, bit); });
    // Left out when the step asks for no store, so an unchanged state is not written again on each
    // pass.
    if (step.store_state && has_state_) entry(updates_, id_).set_eval_state(state_);
    switch (step.refusal) {
        case EventAlgorithmStep::Refusal::PendingCancellation:
            queue_pending_cancellation(updates_, id_, has_state_, state_);
            break;
        case EventAlgorithmStep::Refusal::ObservationGap:
            // Comes after the state has been queued, so the gap's empty state takes the place of
            // the one just computed.
            observation_gap();
            break;
        case EventAlgorithmStep::Refusal::None:
            break;
    }
    // Queued last, because recording a gap drops any fired transition already in the update.
    if (step.fired) entry(updates_, id_).fire(std::move(*step.fired));
}

}  // namespace

std::string_view to_string(EventEnrollmentReliabilityCause cause) noexcept {
    switch (cause) {
        case Cause::Configuration:
            return "Configuration";
        case Cause::MonitoredObject:
            return "MonitoredObject";
        case Cause::FaultAlgorithm:
            return "FaultAlgorithm";
    }
    return "Unknown";
}

// ---- Queue operations ----

void queue_observation_gap(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                           const RecordedEvalSource& source) {
    // Forgets everything that depends on unbroken observation. A delay must not keep running, nor
    // a baseline be compared, across a time when the source was not seen, so the next successful
    // pass starts afresh. Transitions already queued are dropped too.
    EnrollmentUpdate& update = entry(updates, enrollment);
    if (has_state) reset_state(update);
    if (source.source) update.source = EnrollmentSourceUpdate::clear();
    update.fired.reset();
    update.reliability.reset();
    update.observation_unavailable = true;
    update.cancellation_committed = false;
}

void queue_observation_unavailable(EnrollmentUpdates& updates, ObjectIdentifier enrollment) {
    // Unlike a gap, this leaves state and source alone: the monitored source was not lost, the
    // enrollment's own settings could not be read.
    EnrollmentUpdate& update = entry(updates, enrollment);
    update.fired.reset();
    update.reliability.reset();
    update.observation_unavailable = true;
    update.cancellation_committed = false;
}

// A state with no pending transition and no remembered values is not written again, so a
// configuration that stays malformed causes no store on each pass. Force overrides this for an
// invalidated state, whose mark is cleared only by storing a reset.
void queue_eval_state_reset(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                            const EventEnrollmentEvalState& state, bool force) {
    EnrollmentUpdate& update = entry(updates, enrollment);
    if (has_state && (force || state.pending || state.last_value || state.last_alarm_value)) reset_state(update);
}

void queue_eval_source_reset(EnrollmentUpdates& updates, ObjectIdentifier enrollment,
                             const RecordedEvalSource& source) {
    EnrollmentUpdate& update = entry(updates, enrollment);
    // With nothing recorded there is nothing to clear, and the update's action stays as it was.
    if (source.source) update.source = EnrollmentSourceUpdate::clear();
}

void queue_invalid_reference(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                             const RecordedEvalSource& source) {
    // Resets like a gap but does not mark the observation unavailable. That mark would make the
    // commit stop before the configuration fault the callers queue next.
    EnrollmentUpdate& update = entry(updates, enrollment);
    if (has_state) reset_state(update);
    if (source.source) update.source = EnrollmentSourceUpdate::clear();
}

void queue_evaluation_ownership(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state, bool force,
                                const RecordedEvalSource& recorded, const EnrollmentEvalSource& new_source) {
    EnrollmentUpdate& update = entry(updates, enrollment);
    if (has_state && force) reset_state(update);
    // Nothing is written when there is no slot or the same source is already recorded, so a steady
    // enrollment causes no source write.
    if (!recorded.has_slot || recorded.source == new_source) return;
    update.source = EnrollmentSourceUpdate::set(new_source);
}

void queue_pending_cancellation(EnrollmentUpdates& updates, ObjectIdentifier enrollment, bool has_state,
                                EventEnrollmentEvalState& state) {
    EnrollmentUpdate& update = entry(updates, enrollment);
    const bool had_pending = state.pending.has_value();
    // Clears the caller's copy as well, since the state is passed by reference. The remaining
    // fields are kept and queued with it.
    state.pending.reset();
    // Without a pending transition nothing has changed, so neither a store nor a cancellation is
    // reported.
    if (has_state && had_pending) {
        update.set_eval_state(state);
        update.cancellation_committed = true;
    }
}

// Reads the requirement from the Notification Class the enrollment names. Every failure along the
// way, from an unreadable property to a missing class, means that no acknowledgement is required.
bool ack_required_for_transition(const ObjectDatabase& database, const BACnetObject& enrollment,
                                 std::uint8_t transition_bit) {
    const auto value = enrollment.read_property(P::NOTIFICATION_CLASS, std::nullopt);
    if (!value) return false;
    const auto* number = value->as<V::Unsigned>();
    if (number == nullptr) return false;
    // Clamped rather than cut off: 4294967297 would be cut to 1 and find the wrong class, whereas
    // 4294967295 lies beyond the 22-bit instance range of BACnet.
    const auto instance = static_cast<std::uint32_t>(std::min(number->value, max_u32));
    const auto identifier = ObjectIdentifier::create(ObjectType::NOTIFICATION_CLASS, instance);
    if (!identifier) return false;
    const BACnetObject* notification_class = database.get(*identifier);
    if (notification_class == nullptr) return false;
    return (read_transition_mask(*notification_class, P::ACK_REQUIRED) & transition_bit) != 0;
}

// Queues a transition only when reliability or event state would change. UNDER_RANGE to OVER_RANGE
// while in FAULT is queued as another to-fault, whereas the same fault seen again in FAULT returns
// without making an entry.
void queue_reliability_transition(EnrollmentUpdates& updates, const ObjectDatabase& database,
                                  const BACnetObject& enrollment, ReliabilityTransitionInput input) {
    const bool faulty = input.new_reliability != Reliability::NO_FAULT_DETECTED;
    std::uint8_t bit = 0;
    if (faulty && (input.previous != input.new_reliability || input.event_state != EventState::FAULT)) {
        bit = to_fault_bit;
    } else if (!faulty &&
               (input.previous != Reliability::NO_FAULT_DETECTED || input.event_state != EventState::NORMAL)) {
        bit = to_normal_bit;
    } else {
        return;
    }
    EnrollmentUpdate& update = entry(updates, enrollment.object_identifier());
    // The enable mask decides about sending, not about committing. With a mask of 5, a to-fault
    // transition gives 5 & 2 = 0 and is committed without being distributed. The acknowledgement
    // flag is looked up now, so the commit uses the setting seen during evaluation.
    update.reliability = QueuedReliabilityTransition{
        .captured = std::move(input.captured),
        .monitored = input.monitored,
        .previous = input.previous,
        .new_reliability = input.new_reliability,
        .event_state = input.event_state,
        .to_fault = bit == to_fault_bit,
        .distribute = (input.event_enable & bit) != 0,
        .ack_required = ack_required_for_transition(database, enrollment, bit),
        .cause = input.cause,
    };
}

// ---- Configuration readers ----

std::expected<BACnetEventParameter, LocalConfigurationReadError> read_event_parameters(const BACnetObject& enrollment) {
    const auto value = enrollment.read_property(P::EVENT_PARAMETERS, std::nullopt);
    if (!value) return std::unexpected(configuration_read_error(value.error()));
    // The parameters may be held as encoded octets or as a structured value, and each form has its
    // own decoder. A failure in either is Malformed, since the property itself could be read.
    if (const auto* data = value->as<V::ApplicationData>()) {
        auto decoded = decode_exactly(data->octets, decode_event_parameter);
        if (!decoded) return std::unexpected(ReadError::Malformed);
        return std::move(*decoded);
    }
    auto decoded = BACnetEventParameter::decode(*value);
    if (!decoded) return std::unexpected(ReadError::Malformed);
    return std::move(*decoded);
}

std::expected<ConfiguredFaultAlgorithm, LocalConfigurationReadError> read_fault_algorithm(
    const BACnetObject& enrollment, std::optional<ObjectIdentifier> local_device) {
    const auto value = enrollment.read_property(P::FAULT_PARAMETERS, std::nullopt);
    if (!value) {
        // Fault parameters are optional, so here a missing property means no fault algorithm, not
        // the malformed configuration it means in read_event_parameters.
        if (value.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)) {
            return ConfiguredFaultAlgorithm{ConfiguredFaultAlgorithm::None{}};
        }
        return std::unexpected(ReadError::Unavailable);
    }
    // Brings both storage forms to one optional, so a single check below covers a failed decode of
    // either.
    const auto parameters = [&]() -> std::optional<FaultParameters> {
        if (const auto* data = value->as<V::ApplicationData>()) {
            return decode_exactly(data->octets, decode_fault_parameters);
        }
        auto decoded = FaultParameters::decode_property_value(*value);
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }();
    if (!parameters) return std::unexpected(ReadError::Malformed);

    if (parameters->as<FaultNone>() != nullptr) return ConfiguredFaultAlgorithm{ConfiguredFaultAlgorithm::None{}};
    if (const auto* status_flags = parameters->as<FaultStatusFlags>()) {
        const BACnetDeviceObjectPropertyReference& reference = status_flags->status_flags_reference;
        const bool local = !reference.device_identifier ||
                           (local_device && *reference.device_identifier == *local_device);
        // Only the whole Status_Flags property of an object in this device can be looked up during
        // the pass. A reference without a device counts as local; one that names a device is
        // refused while the local device is unknown.
        if (!reference.property_array_index && reference.property_identifier == P::STATUS_FLAGS && local) {
            return ConfiguredFaultAlgorithm{ConfiguredFaultAlgorithm::StatusFlags{reference.object_identifier}};
        }
        return std::unexpected(ReadError::Malformed);
    }
    if (const auto* range = parameters->as<FaultOutOfRange>()) {
        // Equal limits are allowed and accept exactly one value. NaN or infinite limits are
        // refused, since comparing with them would silently switch off one or both checks.
        if (std::isfinite(range->min_normal_value) && std::isfinite(range->max_normal_value) &&
            range->min_normal_value <= range->max_normal_value) {
            return ConfiguredFaultAlgorithm{
                ConfiguredFaultAlgorithm::OutOfRange{range->min_normal_value, range->max_normal_value}};
        }
        return std::unexpected(ReadError::Malformed);
    }
    // Fault algorithms other than the three handled above end here, so the enrollment shows a
    // configuration error instead of appearing free of faults.
    return std::unexpected(ReadError::Malformed);
}

// Needs the monitored value for the range algorithm alone; the other kinds accept a null pointer.
// It changes nothing and leaves the queueing to the caller.
FaultVerdict evaluate_fault_algorithm(const ObjectDatabase& database, const ConfiguredFaultAlgorithm& algorithm,
                                      const PropertyValue* monitored_value) {
    using Kind = FaultVerdict::Kind;
    if (const auto* range = algorithm.as<ConfiguredFaultAlgorithm::OutOfRange>()) {
        const auto number = monitored_value != nullptr ? numeric_as_f64(*monitored_value) : std::nullopt;
        if (!number || !std::isfinite(*number)) return {Kind::Unevaluable};
        // Both limits belong to the normal range. With 10 to 20, the values 10 and 20 are no
        // fault, 9.5 is UNDER_RANGE and 20.5 is OVER_RANGE.
        if (*number < range->min) return {Kind::Fault, Reliability::UNDER_RANGE};
        if (*number > range->max) return {Kind::Fault, Reliability::OVER_RANGE};
        return {Kind::NoFault};
    }
    if (const auto* status_flags = algorithm.as<ConfiguredFaultAlgorithm::StatusFlags>()) {
        const BACnetObject* object = database.get(status_flags->object);
        if (object == nullptr) return {Kind::ObservationGap};
        const auto value = object->read_property(P::STATUS_FLAGS, std::nullopt);
        if (!value) return {Kind::ObservationGap};
        const auto* bits = value->as<V::BitString>();
        // Status_Flags has exactly four flags, so one octet with four unused bits is the only
        // accepted shape.
        if (bits == nullptr || bits->data.size() != 1 || bits->unused_bits != 4) return {Kind::Unevaluable};
        // The second flag from the top is the fault flag. An octet of 0x80, in alarm only, gives
        // 0x80 & 0x40 = 0 and no fault, while 0xC0 gives MEMBER_FAULT.
        if ((bits->data.front() & 0x40u) != 0) return {Kind::Fault, Reliability::MEMBER_FAULT};
        return {Kind::NoFault};
    }
    return {Kind::NoFault};
}

// Separates an object that cannot report a fault from one whose report could not be read. The
// first is treated as healthy, the second as a gap in observation.
MonitoredReliability read_monitored_reliability(const BACnetObject& monitored) {
    using Kind = MonitoredReliability::Kind;
    const auto value = monitored.read_property(P::RELIABILITY, std::nullopt);
    if (!value) {
        // An object without Reliability cannot be faulty.
        if (value.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)) return {Kind::NoFault};
        return {Kind::ObservationGap};
    }
    const auto* enumerated = value->as<V::Enumerated>();
    if (enumerated == nullptr) return {Kind::NotEnumerated};
    if (enumerated->value == Reliability::NO_FAULT_DETECTED.value) return {Kind::NoFault};
    return {Kind::Fault, Reliability{enumerated->value}};
}

// ---- The pass ----

EventEnrollmentDetailedEvaluationReport evaluate_event_enrollments_for_delivery(ObjectDatabase& database,
                                                                                std::uint64_t interval_secs) {
    // A period of zero would let no time pass between evaluations, so it is raised to one second
    // here as well, for callers that did not do so.
    const std::uint64_t period_secs = interval_secs == 0 ? 1 : interval_secs;
    const std::vector<ObjectIdentifier> enrollments = database.find_by_type(ObjectType::EVENT_ENROLLMENT);
    const std::vector<ObjectIdentifier> devices = database.find_by_type(ObjectType::DEVICE);
    std::optional<ObjectIdentifier> local_device;
    // The local device is known only if there is exactly one Device object and its instance is not
    // the highest one, which BACnet reserves as a wildcard. Otherwise references that name a
    // device are not observed, while those without one still work.
    if (devices.size() == 1 && devices.front().instance != ObjectIdentifier::max_instance) {
        local_device = devices.front();
    }

    EnrollmentUpdates updates;
    DatabaseSourcedEnrollments database_sourced;
    // The pass reads through a const view, so the compiler rejects a write during evaluation.
    // Changes wait in the map until the loop is done.
    const ObjectDatabase& view = database;
    for (const ObjectIdentifier identifier : enrollments) {
        const BACnetObject* enrollment = view.get(identifier);
        if (enrollment == nullptr) continue;
        EnrollmentEvaluation(view, *enrollment, local_device, period_secs, updates, database_sourced).run();
    }
    // The same list is handed on, so an enrollment skipped above still appears in the report, with
    // no transition.
    return apply_updates_for_delivery(database, enrollments, std::move(updates), database_sourced);
}

}  // namespace bacnet
