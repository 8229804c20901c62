/*
 * Holds the configuration and event state of an enrollment object and serves them through a
 * property table. Rows marked computed are answered from members by read_computed and changed by
 * write_computed or the two parameter writers; the constructor stores starting values for some of
 * the others. The event algorithm is not run here: callers deliver its results through the commit
 * and set methods, which update event state, acknowledged bits and history. Switching detection
 * off resets that state, and several setters then refuse. A write can be undone with a token
 * captured before it and restored afterwards.
 */
#include "bacnet/objects/event_enrollment.hpp"

#include "bacnet/objects/reference.hpp"

#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List; Property_List itself is published in the
// metadata only. The standard's Event Enrollment has no Out_Of_Service.
constexpr PropertySpec event_enrollment_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::EVENT_TYPE, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::NOTIFY_TYPE, Kind::Enumerated, W},
    // Served in its encoding; an OctetString, the wire form as
    // ApplicationData or the List form is written through
    // `write_event_parameters`.
    {P::EVENT_PARAMETERS, Kind::ApplicationData, W, Shape::Scalar, Q, no_group, computed},
    // In its encoding; the unconfigured reference while none is set.
    constructed(P::OBJECT_PROPERTY_REFERENCE, productions::device_object_property_reference, R, Shape::Scalar, Q,
                computed),
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::EVENT_ENABLE, Kind::BitString, W, Shape::Scalar, Q, no_group, computed},
    {P::ACKED_TRANSITIONS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::EVENT_DETECTION_ENABLE, Kind::Boolean, W, Shape::Scalar, Q, no_group, computed},
    {P::NOTIFICATION_CLASS, Kind::Unsigned, W},
    {P::EVENT_TIME_STAMPS, Kind::ApplicationData, R, Shape::Array, Q, no_group, computed},
    {P::FAULT_TYPE, Kind::Enumerated, R, Shape::Scalar, O, no_group, computed},
    // Null, the wire form as ApplicationData or the List form; written
    // through `write_fault_parameters`.
    {P::FAULT_PARAMETERS, Kind::ApplicationData, W, Shape::Scalar, O, no_group, computed},
    {P::TIME_DELAY_NORMAL, Kind::Unsigned, W, Shape::Scalar, O, no_group, computed},
    status_flags_row,
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed},
};

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t highest_notify_type = 2;  // ALARM, EVENT, ACK_NOTIFICATION

/// Event_Enable: exactly three bits, to-offnormal first.
Result<void> check_transition_bits(const PropertyValue& value) {
    const auto* bits = value.as<V::BitString>();
    // Eight bits less five unused leaves the three transition bits, all in one octet.
    if (bits->unused_bits != 5 || bits->data.size() != 1) return refused(ErrorCode::INVALID_DATA_ENCODING);
    return {};
}

// Reverses the bit order: the wire puts the first transition in the top bit, the member keeps it
// in bit 0. An octet of 0xC0 has the first two set and becomes 0x03. The value must have passed
// check_transition_bits, since the first octet is read without a check.
std::uint8_t transition_bits_of(const PropertyValue& value) {
    const std::uint8_t octet = value.as<V::BitString>()->data.front();
    std::uint8_t flags = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if ((octet & (0x80u >> bit)) != 0) flags |= static_cast<std::uint8_t>(1u << bit);
    }
    return flags;
}

PropertyValue application_data(const ByteBuffer& buffer) {
    return V::ApplicationData{{buffer.span().begin(), buffer.span().end()}};
}

/// The time delay of the five algorithms whose parameters carry one.
std::optional<std::uint32_t> parameter_time_delay(const BACnetEventParameter& parameters) {
    return std::visit(
        [](const auto& kind) -> std::optional<std::uint32_t> {
            // Chosen at compile time by the presence of a member named time_delay, so a new
            // alternative that has one is picked up without a change here.
            if constexpr (requires { kind.time_delay; }) {
                return kind.time_delay;
            } else {
                return std::nullopt;
            }
        },
        parameters.choice);
}

/// The parameters an enrollment starts with: its event type's choice with
/// every field zero or empty (a setpoint reference unconfigured), NONE for
/// the NONE algorithm, and the opaque kind for the types without a record
/// of their own.
BACnetEventParameter initial_event_parameters(EventType event_type) {
    switch (event_type.value) {
        case EventType::CHANGE_OF_BITSTRING.value:
            return {BACnetEventParameter::ChangeOfBitstring{}};
        case EventType::CHANGE_OF_STATE.value:
            return {BACnetEventParameter::ChangeOfState{}};
        case EventType::CHANGE_OF_VALUE.value:
            return {BACnetEventParameter::ChangeOfValue{}};
        case EventType::FLOATING_LIMIT.value: {
            BACnetEventParameter::FloatingLimit limit;
            limit.setpoint_reference = {
                {ObjectType::EVENT_ENROLLMENT, unconfigured_instance}, P::PRESENT_VALUE, {}, {}};
            return {limit};
        }
        case EventType::OUT_OF_RANGE.value:
            return {BACnetEventParameter::OutOfRange{}};
        case EventType::NONE.value:
            // The tag matters later: is_reportable treats an opaque kind with any tag but 255 as
            // needing a fault algorithm, so the tag used here and the one in the default case lead
            // to different answers.
            return {BACnetEventParameter::Opaque{static_cast<std::uint8_t>(EventType::NONE.value), {}}};
        default:
            return {BACnetEventParameter::Opaque{255, {}}};
    }
}

}  // namespace

EventEnrollmentObject::EventEnrollmentObject(ObjectIdentifier identifier, std::string name, EventType event_type)
    : TableObject(identifier, std::move(name), event_enrollment_properties, TableOptions{.publish_metadata = true}),
      event_type_(event_type),
      event_parameters_{initial_event_parameters(event_type)} {
    // These three rows are not marked computed, so their starting values go into the table's store
    // rather than into members.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::NOTIFY_TYPE, V::Enumerated{0});  // ALARM
    store(P::NOTIFICATION_CLASS, V::Unsigned{0});
}

Result<EventEnrollmentObject> EventEnrollmentObject::create(std::uint32_t instance, std::string name,
                                                            EventType event_type) {
    // An instance that ObjectIdentifier refuses comes back as an error before any object is
    // constructed.
    auto identifier = ObjectIdentifier::create(ObjectType::EVENT_ENROLLMENT, instance);
    if (!identifier) return fail(identifier.error());
    return EventEnrollmentObject(*identifier, std::move(name), event_type);
}

// An enrollment needs a property reference in every case. Extended parameters, and opaque ones
// with a tag other than 255, also need fault parameters of the status flags or out of range kind.
// Parameters written as an OctetString are stored with tag 255, so for them the reference alone is
// enough.
bool EventEnrollmentObject::is_reportable() const {
    if (!object_property_reference_) return false;
    const auto* opaque = event_parameters_.as<BACnetEventParameter::Opaque>();
    const bool needs_fault_algorithm =
        event_parameters_.as<BACnetEventParameter::Extended>() != nullptr || (opaque != nullptr && opaque->tag != 255);
    if (!needs_fault_algorithm) return true;
    return fault_parameters_ && (fault_parameters_->as<FaultStatusFlags>() != nullptr ||
                                 fault_parameters_->as<FaultOutOfRange>() != nullptr);
}

// Guard shared by the internal setters. It keeps them from putting event data back after a write
// has switched detection off and reset it.
Result<void> EventEnrollmentObject::require_detection_enabled() const {
    if (!event_detection_enable_) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    return {};
}

// ---- Reads ----

Result<PropertyValue> EventEnrollmentObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::EVENT_TYPE.value:
            return PropertyValue(V::Enumerated{event_type_.value});
        case P::EVENT_PARAMETERS.value: {
            ByteBuffer buffer;
            // The octets are produced anew on each read, so they follow event_parameters_ with no
            // cached copy to keep in step.
            if (auto encoded = encode_event_parameter(buffer, event_parameters_); !encoded) {
                return fail(std::move(encoded.error()));
            }
            return application_data(buffer);
        }
        case P::OBJECT_PROPERTY_REFERENCE.value:
            return device_object_property_reference_value(object_property_reference_, ObjectType::EVENT_ENROLLMENT);
        case P::EVENT_STATE.value:
            return PropertyValue(V::Enumerated{event_state_.value});
        case P::EVENT_ENABLE.value:
            return transition_bits_value(event_enable_);
        case P::ACKED_TRANSITIONS.value:
            return transition_bits_value(acked_transitions_);
        case P::EVENT_DETECTION_ENABLE.value:
            return PropertyValue(V::Boolean{event_detection_enable_});
        case P::EVENT_TIME_STAMPS.value:
            return *history_.read(P::EVENT_TIME_STAMPS, index);
        case P::FAULT_TYPE.value: {
            // The alternatives are in the order of the FaultType numbers.
            const std::size_t kind = fault_parameters_ ? fault_parameters_->choice.index() : 0;
            // Without fault parameters the index is 0, in line with the FaultNone that
            // Fault_Parameters serves in that case.
            return PropertyValue(V::Enumerated{static_cast<std::uint32_t>(kind)});
        }
        case P::FAULT_PARAMETERS.value: {
            ByteBuffer buffer;
            // Stands in for absent parameters, so a Null write reads back as the encoding of
            // FaultNone, not as Null.
            const FaultParameters none{FaultNone{}};
            if (auto encoded = encode_fault_parameters(buffer, fault_parameters_ ? *fault_parameters_ : none);
                !encoded) {
                return fail(std::move(encoded.error()));
            }
            return application_data(buffer);
        }
        case P::TIME_DELAY_NORMAL.value: {
            // A written value wins, then the delay inside the event parameters, then 0. With a
            // parameter delay of 30 and nothing written this reads 30; after a write of 5 it reads
            // 5, whatever delay the parameters later carry.
            const std::uint32_t delay =
                time_delay_normal_ ? *time_delay_normal_ : parameter_time_delay(event_parameters_).value_or(0);
            return PropertyValue(V::Unsigned{delay});
        }
        case P::STATUS_FLAGS.value:
            // The first flag is set in every state but NORMAL, FAULT included. The second follows
            // the stored reliability, not the event state, so the two can differ. The last two are
            // constant.
            return status_flags_value(event_state_ != EventState::NORMAL,
                                      reliability_ != Reliability::NO_FAULT_DETECTED, false, false);
        case P::RELIABILITY.value:
            return PropertyValue(V::Enumerated{reliability_.value});
        default:
            return TableObject::read_computed(spec, index);
    }
}

// ---- Writes ----

Result<void> EventEnrollmentObject::write_property(PropertyIdentifier property, ArrayIndex index,
                                                   PropertyValue value, Priority priority) {
    (void)priority;
    // These two take several value forms, more than the single kind in their table row, so they
    // are handled before the table's own write path. As a result check_value does not see them
    // from here, and each writer has to do all its own checking.
    if (property == P::EVENT_PARAMETERS) return write_event_parameters(value);
    if (property == P::FAULT_PARAMETERS) return write_fault_parameters(value);
    return TableObject::write_property(property, index, std::move(value), std::nullopt);
}

// Nothing is stored until the new value has been decoded and encoded again, so a refused write
// leaves the old parameters and the evaluation state as they were.
Result<void> EventEnrollmentObject::write_event_parameters(const PropertyValue& value) {
    auto decoded = [&]() -> Result<BACnetEventParameter> {
        if (const auto* octets = value.as<V::OctetString>()) {
            // The octets are kept as they came, without decoding. Tag 255 marks them as the
            // general opaque kind, the same one the constructor uses for event types without a
            // record.
            return BACnetEventParameter{BACnetEventParameter::Opaque{255, octets->value}};
        }
        if (const auto* data = value.as<V::ApplicationData>()) {
            TagReader reader(data->octets);
            auto parameter = decode_event_parameter(reader);
            if (!parameter) return fail(std::move(parameter.error()));
            // The value must be exactly one parameter production. Without this test, extra octets
            // after a valid one would be dropped silently and the write would still succeed.
            if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "Event_Parameters: trailing octets"));
            return std::move(*parameter);
        }
        return BACnetEventParameter::decode(value);
    }();
    // The decoder's detailed error is replaced here, so each failed form gives the writer the same
    // error code.
    if (!decoded) return refused(ErrorCode::INVALID_DATA_TYPE);
    // Parameters that cannot be encoded again could not be read back.
    ByteBuffer check;
    if (auto encoded = encode_event_parameter(check, *decoded); !encoded) return refused(ErrorCode::INVALID_DATA_TYPE);
    event_parameters_ = std::move(*decoded);
    // Progress gathered under the old parameters, whatever its stage, does not carry over to the
    // new ones.
    eval_state_ = {};
    return {};
}

Result<void> EventEnrollmentObject::write_fault_parameters(const PropertyValue& value) {
    // Null removes the parameters altogether. Fault_Type then reads 0, and an enrollment that
    // depends on a fault algorithm is no longer reportable.
    if (value.kind() == Kind::Null) {
        fault_parameters_.reset();
        return {};
    }
    auto decoded = [&]() -> Result<FaultParameters> {
        if (const auto* data = value.as<V::ApplicationData>()) {
            TagReader reader(data->octets);
            auto parameters = decode_fault_parameters(reader);
            if (!parameters) return fail(std::move(parameters.error()));
            // As with the event parameters, octets left over after one complete production refuse
            // the whole write.
            if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "Fault_Parameters: trailing octets"));
            return std::move(*parameters);
        }
        return FaultParameters::decode_property_value(value);
    }();
    if (!decoded) return refused(ErrorCode::INVALID_DATA_TYPE);
    fault_parameters_ = std::move(*decoded);
    return {};
}

Result<void> EventEnrollmentObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                                const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::EVENT_ENABLE.value:
            return check_transition_bits(value);
        case P::NOTIFY_TYPE.value:
            // Accepts 0 to 2 and refuses 3 and above.
            if (value.as<V::Enumerated>()->value > highest_notify_type) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        case P::NOTIFICATION_CLASS.value:
        case P::TIME_DELAY_NORMAL.value:
            // The value type is wider than 32 bits, and write_computed narrows Time_Delay_Normal
            // with a plain cast. Without this limit 4294967296 would be stored as 0.
            if (value.as<V::Unsigned>()->value > max_u32) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        default:
            return {};
    }
}

Result<void> EventEnrollmentObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                   Priority priority) {
    switch (spec.property.value) {
        case P::EVENT_ENABLE.value:
            // Replaces all three bits at once; a transition left out of the written value becomes
            // disabled.
            event_enable_ = transition_bits_of(value);
            return {};
        case P::TIME_DELAY_NORMAL.value:
            time_delay_normal_ = static_cast<std::uint32_t>(value.as<V::Unsigned>()->value);
            // A changed delay starts evaluation afresh, so a countdown begun under the old value
            // is not continued.
            eval_state_ = {};
            return {};
        case P::EVENT_DETECTION_ENABLE.value:
            event_detection_enable_ = value.as<V::Boolean>()->value;
            // Switching off returns the object to a quiet start: NORMAL, all transitions
            // acknowledged, no history and no evaluation progress. Switching on changes the flag
            // alone. Parameters, reliability and the evaluation source are kept either way.
            if (!event_detection_enable_) {
                event_state_ = EventState::NORMAL;
                acked_transitions_ = all_transition_bits;
                history_.reset();
                eval_state_ = {};
            }
            return {};
        default:
            return TableObject::write_computed(spec, index, std::move(value), priority);
    }
}

bool EventEnrollmentObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    // An unknown property has no row and so counts as not writable. The answer comes from the
    // table's access column, not from the current state of the object.
    return spec != nullptr && spec->access == PropertyMetadata::writable;
}

// ---- Rollback ----

std::unique_ptr<WritePropertyRollback> EventEnrollmentObject::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    (void)index;
    // Other properties get no token. When a write gains a new side effect on members, this list,
    // the token and the restore switch have to change together.
    if (property != P::EVENT_PARAMETERS && property != P::EVENT_DETECTION_ENABLE &&
        property != P::TIME_DELAY_NORMAL && property != P::FAULT_PARAMETERS) {
        return nullptr;
    }
    // Copies every member that any of the four writes could touch, and records the property so
    // that the restore can pick among them. It has to be taken before the write, or it would save
    // the new values.
    auto token = std::make_unique<EventEnrollmentWriteRollback>();
    token->property = property;
    token->event_parameters = event_parameters_;
    token->fault_parameters = fault_parameters_;
    token->time_delay_normal = time_delay_normal_;
    token->event_detection_enable = event_detection_enable_;
    token->event_state = event_state_;
    token->acked_transitions = acked_transitions_;
    token->history = history_;
    token->eval_state = eval_state_;
    token->eval_source = eval_source_;
    return token;
}

Result<void> EventEnrollmentObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    auto rollback = WritePropertyRollback::downcast<EventEnrollmentWriteRollback>(std::move(token));
    // A token of another type is refused here, before any member has been changed.
    if (!rollback) return fail(std::move(rollback.error()));
    EventEnrollmentWriteRollback& saved = **rollback;
    // Only what the captured property's write can change goes back.
    switch (saved.property.value) {
        case P::EVENT_PARAMETERS.value:
            event_parameters_ = std::move(saved.event_parameters);
            break;
        case P::FAULT_PARAMETERS.value:
            fault_parameters_ = std::move(saved.fault_parameters);
            break;
        case P::TIME_DELAY_NORMAL.value:
            time_delay_normal_ = saved.time_delay_normal;
            break;
        // Event_Detection_Enable is the one captured property without a case of its own. Switching
        // detection off resets several members, so they all go back together.
        default:
            event_detection_enable_ = saved.event_detection_enable;
            event_state_ = saved.event_state;
            acked_transitions_ = saved.acked_transitions;
            history_ = std::move(saved.history);
            eval_source_ = std::move(saved.eval_source);
            break;
    }
    // Goes back for each captured property, because writes to the parameters, the delay or the
    // detection flag may have cleared it.
    eval_state_ = std::move(saved.eval_state);
    return {};
}

// ---- Event reporting ----

std::optional<EnrollmentSummaryCapability> EventEnrollmentObject::enrollment_summary() const {
    // Without this test an enrollment that has no reference, or lacks the fault algorithm it
    // needs, would still appear in summaries.
    if (!is_reportable()) return std::nullopt;
    return EnrollmentSummaryCapability{event_type_, history_.last_transition};
}

EventCommitResult EventEnrollmentObject::commit_event_transition(EventTransitionCommit record) {
    // The commit works on copies. If it fails partway the members still hold the old state,
    // acknowledged bits and history; on success all three are replaced together.
    EventState state = event_state_;
    std::uint8_t acked = acked_transitions_;
    EventHistory history = history_;
    if (auto committed = EventTransitionState::commit(state, acked, history, std::move(record)); !committed) {
        return committed;
    }
    event_state_ = state;
    acked_transitions_ = acked;
    history_ = std::move(history);
    return {};
}

EventCommitResult EventEnrollmentObject::commit_event_enrollment_reliability(EventReliabilityCommit record) {
    EventState state = event_state_;
    std::uint8_t acked = acked_transitions_;
    EventHistory history = history_;
    // A record without a transition changes the reliability alone, and the copies are written back
    // unaltered. With one, the reliability is stored only after the transition has been committed,
    // so a failure leaves both as they were.
    if (record.transition) {
        if (auto committed = EventTransitionState::commit(state, acked, history, std::move(*record.transition));
            !committed) {
            return committed;
        }
    }
    reliability_ = record.reliability;
    event_state_ = state;
    acked_transitions_ = acked;
    history_ = std::move(history);
    return {};
}

Result<void> EventEnrollmentObject::acknowledge_alarm(std::uint8_t acknowledged_transitions) {
    if (!event_detection_enable_) return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
    // Acknowledging only adds bits: transitions already acknowledged stay so, and bits outside
    // all_transition_bits are dropped.
    acked_transitions_ |= static_cast<std::uint8_t>(acknowledged_transitions & all_transition_bits);
    return {};
}

Result<AlarmAcknowledgement> EventEnrollmentObject::acknowledge(EventState acknowledged_state,
                                                                const BACnetTimeStamp& timestamp) {
    // Stricter than acknowledge_alarm, which asks only for detection to be enabled. The history
    // needs the state and time stamp to find the transition that is being acknowledged.
    if (!event_detection_enable_ || !is_reportable()) return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
    return history_.acknowledge_correlated_detailed(acked_transitions_, acknowledged_state, timestamp);
}

Result<void> EventEnrollmentObject::set_event_state_internal(EventState state) {
    // NORMAL is accepted even with detection off, since it is the state that switching off leaves
    // behind. Any other state is refused then.
    if (state != EventState::NORMAL) {
        if (auto enabled = require_detection_enabled(); !enabled) return enabled;
    }
    event_state_ = state;
    return {};
}

Result<void> EventEnrollmentObject::set_enrollment_eval_state(std::optional<EventEnrollmentEvalState> state) {
    if (auto enabled = require_detection_enabled(); !enabled) return enabled;
    // An empty argument means a fresh evaluation state, not that the current one is kept.
    eval_state_ = state ? std::move(*state) : EventEnrollmentEvalState{};
    return {};
}

Result<void> EventEnrollmentObject::set_enrollment_eval_source(std::optional<EnrollmentEvalSource> source) {
    if (auto enabled = require_detection_enabled(); !enabled) return enabled;
    // An empty source clears the stored one. Switching detection off does not, so the source stays
    // until it is replaced here or by a rollback.
    eval_source_ = source;
    return {};
}

Result<void> EventEnrollmentObject::set_acked_transitions_internal(std::uint8_t acked_transitions) {
    // The short form can only add acknowledged bits; clearing them takes the two-argument form
    // with false.
    return set_acked_transitions_internal(acked_transitions, true);
}

Result<void> EventEnrollmentObject::set_acked_transitions_internal(std::uint8_t transitions, bool set) {
    if (auto enabled = require_detection_enabled(); !enabled) return enabled;
    // Masking first keeps stray bits out in both directions. With 0b101 acknowledged, setting
    // 0b010 gives 0b111, while clearing 0b001 gives 0b100; bits not named in transitions keep
    // their value.
    const auto bits = static_cast<std::uint8_t>(transitions & all_transition_bits);
    acked_transitions_ = set ? static_cast<std::uint8_t>(acked_transitions_ | bits)
                             : static_cast<std::uint8_t>(acked_transitions_ & ~bits);
    return {};
}

}  // namespace bacnet
