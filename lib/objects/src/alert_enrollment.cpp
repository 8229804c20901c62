/*
 * Serves an enrollment object's properties from two places: plain rows live in the base table, and
 * rows marked computed are built on demand from members. Event state, acknowledged transitions and
 * time stamps form one group governed by the detection switch: while it is off, reads show a quiet
 * state and the internal setters refuse changes that would contradict it. A write of the switch
 * resets that group, so a rollback token saves the switch and the group together. Value checks
 * come before the computed writes, which dereference the value without testing it again.
 */
#include "bacnet/objects/event_enrollment.hpp"

#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List; Property_List itself is published in the
// metadata only.
constexpr PropertySpec alert_enrollment_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    // The object on whose behalf alerts are reported.
    {P::PRESENT_VALUE, Kind::ObjectIdentifier},
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::EVENT_DETECTION_ENABLE, Kind::Boolean, W, Shape::Scalar, Q, no_group, computed},
    {P::NOTIFICATION_CLASS, Kind::Unsigned, W},
    {P::EVENT_ENABLE, Kind::BitString, W, Shape::Scalar, Q, no_group, computed},
    {P::ACKED_TRANSITIONS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::NOTIFY_TYPE, Kind::Enumerated, W},
    {P::EVENT_TIME_STAMPS, Kind::ApplicationData, R, Shape::Array, Q, no_group, computed},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed},
};

constexpr std::uint32_t highest_notify_type = 1;  // ALARM, EVENT

}  // namespace

// Seeds the writable and source rows of the base table. Rows marked computed get no seed here,
// because read_computed builds them from members.
AlertEnrollmentObject::AlertEnrollmentObject(ObjectIdentifier identifier, std::string name,
                                             ObjectIdentifier initial_source)
    : TableObject(identifier, std::move(name), alert_enrollment_properties, TableOptions{.publish_metadata = true}) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, initial_source);
    store(P::NOTIFICATION_CLASS, V::Unsigned{0});
    store(P::NOTIFY_TYPE, V::Enumerated{0});  // ALARM
}

Result<AlertEnrollmentObject> AlertEnrollmentObject::create(std::uint32_t instance, std::string name,
                                                            ObjectIdentifier initial_source) {
    auto identifier = ObjectIdentifier::create(ObjectType::ALERT_ENROLLMENT, instance);
    if (!identifier) return fail(identifier.error());
    return AlertEnrollmentObject(*identifier, std::move(name), initial_source);
}

Result<PropertyValue> AlertEnrollmentObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // While event detection is disabled the object shows a quiet state
    // whatever it holds.
    switch (spec.property.value) {
        case P::EVENT_STATE.value:
            // The stored state is masked here rather than trusted to be NORMAL, so the answer
            // depends on the switch alone.
            return PropertyValue(
                V::Enumerated{event_detection_enable_ ? event_state_.value : EventState::NORMAL.value});
        case P::EVENT_DETECTION_ENABLE.value:
            return PropertyValue(V::Boolean{event_detection_enable_});
        case P::EVENT_ENABLE.value:
            return transition_bits_value(event_enable_);
        case P::ACKED_TRANSITIONS.value:
            return transition_bits_value(event_detection_enable_ ? acked_transitions_ : all_transition_bits);
        case P::EVENT_TIME_STAMPS.value:
            // A default-constructed history supplies the empty stamps, in the same array shape and
            // with the same index handling as the real one. Both dereferences rely on the history
            // answering this property.
            if (!event_detection_enable_) return *EventHistory{}.read(P::EVENT_TIME_STAMPS, index);
            return *history_.read(P::EVENT_TIME_STAMPS, index);
        default:
            return TableObject::read_computed(spec, index);
    }
}

// Tests only what goes beyond the row's kind. The as<>() results are dereferenced unchecked, so
// the value must already be of the kind its row declares.
Result<void> AlertEnrollmentObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                                const PropertyValue& value) const {
    (void)index;
    switch (spec.property.value) {
        case P::EVENT_ENABLE.value: {
            const auto* bits = value.as<V::BitString>();
            // Three transition flags fill one octet with 8 - 3 = 5 unused bits; other lengths are
            // refused, which also guarantees the octet that write_computed reads with front().
            if (bits->unused_bits != 5 || bits->data.size() != 1) return refused(ErrorCode::INVALID_DATA_ENCODING);
            return {};
        }
        case P::NOTIFY_TYPE.value:
            if (value.as<V::Enumerated>()->value > highest_notify_type) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            return {};
        case P::NOTIFICATION_CLASS.value:
            // The Unsigned value can be wider than 32 bits, so 4294967295 passes and 4294967296 is
            // refused.
            if (value.as<V::Unsigned>()->value > std::numeric_limits<std::uint32_t>::max()) {
                return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            }
            return {};
        default:
            return {};
    }
}

Result<void> AlertEnrollmentObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                                   Priority priority) {
    switch (spec.property.value) {
        case P::EVENT_ENABLE.value: {
            const std::uint8_t octet = value.as<V::BitString>()->data.front();
            std::uint8_t flags = 0;
            // The encoded bit string starts at the most significant bit while the flags start at
            // the least, so the order is mirrored: octet 0xA0 has bits 0 and 2 set and gives flags
            // 1 + 4 = 5.
            for (unsigned bit = 0; bit < 3; ++bit) {
                if ((octet & (0x80u >> bit)) != 0) flags |= static_cast<std::uint8_t>(1u << bit);
            }
            event_enable_ = flags;
            return {};
        }
        case P::EVENT_DETECTION_ENABLE.value: {
            const bool enable = value.as<V::Boolean>()->value;
            // Only writing true over true skips the reset. Turning detection off clears the group,
            // and turning it on starts from a clean one, while a repeated enable keeps the current
            // alarm and its stamps.
            if (!(enable && event_detection_enable_)) {
                event_state_ = EventState::NORMAL;
                acked_transitions_ = all_transition_bits;
                history_.reset();
            }
            event_detection_enable_ = enable;
            return {};
        }
        default:
            return TableObject::write_computed(spec, index, std::move(value), priority);
    }
}

// An unknown property has no row and counts as not writable.
bool AlertEnrollmentObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access == PropertyMetadata::writable;
}

std::unique_ptr<WritePropertyRollback> AlertEnrollmentObject::capture_write_property_rollback(
    PropertyIdentifier property, ArrayIndex index) const {
    (void)index;
    // Only this write changes several members at once. Other properties get a null token, so a
    // caller must expect one.
    if (property != P::EVENT_DETECTION_ENABLE) return nullptr;
    auto token = std::make_unique<AlertEnrollmentWriteRollback>();
    token->event_detection_enable = event_detection_enable_;
    token->event_state = event_state_;
    token->acked_transitions = acked_transitions_;
    token->history = history_;
    return token;
}

Result<void> AlertEnrollmentObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    auto rollback = WritePropertyRollback::downcast<AlertEnrollmentWriteRollback>(std::move(token));
    // A token of another type is refused before any member is touched.
    if (!rollback) return fail(std::move(rollback.error()));
    AlertEnrollmentWriteRollback& saved = **rollback;
    // The members are set directly; going through write_computed could reset the very state being
    // restored.
    event_detection_enable_ = saved.event_detection_enable;
    event_state_ = saved.event_state;
    acked_transitions_ = saved.acked_transitions;
    history_ = std::move(saved.history);
    return {};
}

Result<void> AlertEnrollmentObject::set_event_state_internal(EventState state) {
    // NORMAL is accepted even while detection is off, since it agrees with what read_computed
    // shows then.
    if (state != EventState::NORMAL && !event_detection_enable_) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    event_state_ = state;
    return {};
}

Result<void> AlertEnrollmentObject::set_acked_transitions_internal(std::uint8_t acked_transitions) {
    return set_acked_transitions_internal(acked_transitions, true);
}

Result<void> AlertEnrollmentObject::set_acked_transitions_internal(std::uint8_t transitions, bool set) {
    if (!event_detection_enable_) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    // Bits outside the known transitions are dropped rather than refused.
    const auto bits = static_cast<std::uint8_t>(transitions & all_transition_bits);
    // With 0b111 held and 0b001 given, set = false leaves 0b110. The casts undo the promotion to
    // int. Clearing the to-normal bit has no lasting effect, as the statement below sets it again.
    acked_transitions_ = set ? static_cast<std::uint8_t>(acked_transitions_ | bits)
                             : static_cast<std::uint8_t>(acked_transitions_ & ~bits);
    // An alert needs no acknowledgement of its return to normal.
    acked_transitions_ |= transition_bit(EventTransition::ToNormal);
    return {};
}

}  // namespace bacnet
