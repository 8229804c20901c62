/*
 * Holds the service state that input and output objects share: out of service, reliability and its
 * evaluation inhibit, with the rules by which they affect one another. Property writes and
 * update_reliability both change the reliability, but under opposite conditions: a client may
 * write it only while the object is out of service, the object itself may update it only while in
 * service. The second half saves the fields an intrinsic property write can change and puts them
 * back if that write must be undone.
 */
#include "bacnet/objects/io_common.hpp"

#include <utility>

namespace bacnet {

namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

Result<bool> expect_boolean(const PropertyValue& value) {
    const auto* flag = value.as<V::Boolean>();
    if (flag == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    return flag->value;
}

}  // namespace

// The alarm flag comes from the caller because this state knows nothing of events; the other three
// flags are derived from its own fields.
PropertyValue IoServiceState::status_flags(bool in_alarm) const {
    return status_flags_value(in_alarm, fault(), overridden, out_of_service);
}

// Going out of service saves the reliability, and coming back restores it, so a value written in
// between is dropped. For example, NO_FAULT_DETECTED before, a fault written while out of service,
// then NO_FAULT_DETECTED again on return.
void IoServiceState::set_out_of_service(bool value) noexcept {
    // Without this return, writing true twice would save the value written while out of service
    // over the real one.
    if (value == out_of_service) return;
    reliability_written = false;
    if (value) {
        saved_reliability = reliability;
        if (reliability_evaluation_inhibit) reliability = Reliability::NO_FAULT_DETECTED;
    } else {
        // The inhibit wins over the saved value, so an object that returns to service with
        // evaluation inhibited reports no fault.
        reliability = reliability_evaluation_inhibit ? Reliability::NO_FAULT_DETECTED
                                                     : saved_reliability.value_or(Reliability::NO_FAULT_DETECTED);
        saved_reliability.reset();
    }
    out_of_service = value;
}

Result<void> IoServiceState::write_out_of_service(const PropertyValue& value) {
    auto flag = expect_boolean(value);
    if (!flag) return fail(flag.error());
    set_out_of_service(*flag);
    return {};
}

Result<void> IoServiceState::write_reliability(const PropertyValue& value) {
    // The state is checked before the type, so a write in service is denied whatever the value is.
    if (!out_of_service) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    const auto* number = value.as<V::Enumerated>();
    if (number == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (!is_accepted_reliability(number->value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    reliability = Reliability{number->value};
    // Marks the value as a client's own, so that a later write of the inhibit does not reset it.
    reliability_written = true;
    return {};
}

Result<void> IoServiceState::write_reliability_evaluation_inhibit(const PropertyValue& value) {
    auto flag = expect_boolean(value);
    if (!flag) return fail(flag.error());
    reliability_evaluation_inhibit = *flag;
    // Setting the inhibit clears a reliability that came from evaluation, but keeps one a client
    // wrote while the object was out of service. Clearing the inhibit leaves the reliability alone
    // until something sets it again.
    if (*flag && !(out_of_service && reliability_written)) reliability = Reliability::NO_FAULT_DETECTED;
    return {};
}

std::optional<Result<void>> IoServiceState::write_property(PropertyIdentifier property, const PropertyValue& value) {
    switch (property.value) {
        case P::OUT_OF_SERVICE.value:
            return write_out_of_service(value);
        case P::RELIABILITY.value:
            return write_reliability(value);
        case P::RELIABILITY_EVALUATION_INHIBIT.value:
            return write_reliability_evaluation_inhibit(value);
        // Derived from other fields, so a write is refused here instead of being passed on as
        // unhandled.
        case P::STATUS_FLAGS.value:
            return Result<void>(fail(property_error(ErrorCode::WRITE_ACCESS_DENIED)));
        default:
            return std::nullopt;
    }
}

std::optional<Result<PropertyValue>> IoServiceState::read_property(PropertyIdentifier property, bool in_alarm) const {
    switch (property.value) {
        case P::STATUS_FLAGS.value:
            return status_flags(in_alarm);
        case P::OUT_OF_SERVICE.value:
            return PropertyValue(V::Boolean{out_of_service});
        case P::RELIABILITY.value:
            return PropertyValue(V::Enumerated{reliability.value});
        case P::RELIABILITY_EVALUATION_INHIBIT.value:
            return PropertyValue(V::Boolean{reliability_evaluation_inhibit});
        default:
            return std::nullopt;
    }
}

// The entry for the object's own evaluation. It is refused while out of service, so
// saved_reliability keeps the value from the moment the object left service.
Result<void> IoServiceState::update_reliability(Reliability value) {
    if (out_of_service || reliability_evaluation_inhibit) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    if (!is_accepted_reliability(value.value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    reliability = value;
    return {};
}

Error incompatible_multi_state_command_token() {
    return Error::encoding("object received an incompatible multi-state command rollback token");
}

// Must be called before the write, since it copies the current fields. A null result means that
// this function has nothing to save for the property.
std::unique_ptr<WritePropertyRollback> capture_intrinsic_rollback(PropertyIdentifier property,
                                                                  const IoServiceState& service,
                                                                  const DetectorState& detector,
                                                                  const EventReporting& reporting,
                                                                  ReliabilityOwnership ownership) {
    using Token = IntrinsicWriteRollback;
    switch (property.value) {
        case P::OUT_OF_SERVICE.value:
        case P::RELIABILITY.value:
        case P::RELIABILITY_EVALUATION_INHIBIT.value:
            // One write can change several of these fields: Out_Of_Service alone can change four
            // of them. All three properties therefore share one token that holds the whole group.
            return std::make_unique<Token>(Token::ReliabilityState{
                service.reliability, service.saved_reliability, service.reliability_written, service.out_of_service,
                service.reliability_evaluation_inhibit, ownership});
        case P::TIME_DELAY_NORMAL.value:
            return std::make_unique<Token>(Token::TimeDelayNormal{detector.time_delay_normal});
        case P::EVENT_DETECTION_ENABLE.value:
            // Covers what disable_event_detection resets along with the flag, including a full
            // copy of the history.
            return std::make_unique<Token>(Token::EventDetection{reporting.event_detection_enable,
                                                                 detector.event_state, reporting.acked_transitions,
                                                                 detector.pending, detector.reported_fault,
                                                                 reporting.history});
        default:
            return nullptr;
    }
}

Result<void> restore_intrinsic_rollback(std::unique_ptr<WritePropertyRollback> token, IoServiceState& service,
                                        DetectorState& detector, EventReporting& reporting,
                                        const IntrinsicRollbackHooks& hooks) {
    using Token = IntrinsicWriteRollback;
    // Takes ownership of the token, which is used up even if the restore fails later. A token of
    // another type is refused before anything changes.
    auto recovered = WritePropertyRollback::downcast<Token>(std::move(token));
    if (!recovered) return fail(recovered.error());
    Token::Content& content = (*recovered)->content;

    if (auto* state = std::get_if<Token::ReliabilityState>(&content)) {
        // Runs before the fields are restored, so a failing hook leaves the service state as it
        // was. A caller without this hook skips the step.
        if (hooks.restore_ownership) {
            if (auto owned = hooks.restore_ownership(state->ownership); !owned) return owned;
        }
        service.reliability = state->reliability;
        service.saved_reliability = state->saved_reliability;
        service.reliability_written = state->reliability_written;
        service.out_of_service = state->out_of_service;
        service.reliability_evaluation_inhibit = state->reliability_evaluation_inhibit;
        return {};
    }
    if (auto* delay = std::get_if<Token::TimeDelayNormal>(&content)) {
        detector.time_delay_normal = delay->time_delay_normal;
        return {};
    }
    if (auto* detection = std::get_if<Token::EventDetection>(&content)) {
        reporting.event_detection_enable = detection->event_detection_enable;
        detector.event_state = detection->event_state;
        reporting.acked_transitions = detection->acked_transitions;
        detector.pending = detection->pending;
        detector.reported_fault = detection->reported_fault;
        // The history can be moved because the token is not used again.
        reporting.history = std::move(detection->history);
        return {};
    }
    // The last alternative left. capture_intrinsic_rollback does not create it, so such a token
    // comes from an object that has its own command state and must bring the hook to restore it.
    auto& command = std::get<Token::MultiStateCommand>(content);
    // Unlike the ownership hook, this one is required: without it nothing could be restored, and
    // success would be a false report.
    if (!hooks.restore_command) return fail(incompatible_multi_state_command_token());
    return hooks.restore_command(std::move(command));
}

}  // namespace bacnet
