/*
 * Keeps the latest event transitions of an object and lets them be acknowledged.
 * EventTransitionState::commit fills one slot per kind of transition with the time stamp and the
 * states before and after, and sets or clears that kind's acknowledgement bit.
 * acknowledge_correlated_detailed later finds the slot from the acknowledged state and sets the
 * bit when state and time stamp agree with what commit stored. A new commit of the same kind
 * overwrites the slot, so an older transition of that kind can no longer be acknowledged.
 */
#include "bacnet/objects/event_history.hpp"

#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/common.hpp"

namespace bacnet {

namespace {

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }

std::size_t slot_of(EventTransition transition) { return static_cast<std::size_t>(transition); }

// Relies on the BACnet numbering, in which NORMAL is 0, FAULT is 1 and the off-normal states
// follow.
bool is_offnormal(EventState state) { return state.value > EventState::FAULT.value; }

}  // namespace

PropertyValue timestamp_value(const BACnetTimeStamp& timestamp) {
    ByteBuffer buffer;
    encode_timestamp_choice(buffer, timestamp);
    return PropertyValue::ApplicationData{{buffer.span().begin(), buffer.span().end()}};
}

// Bit 0 of the mask becomes the first, most significant bit of the octet: 0b011 gives 0xC0, with 5
// bits unused.
PropertyValue transition_bits_value(std::uint8_t bits) {
    std::uint8_t octet = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if ((bits & (1u << bit)) != 0) octet |= static_cast<std::uint8_t>(0x80u >> bit);
    }
    return PropertyValue::BitString{5, {octet}};
}

std::optional<Result<PropertyValue>> EventHistory::read(PropertyIdentifier property,
                                                        std::optional<std::uint32_t> index) const {
    if (property == PropertyIdentifier::EVENT_MESSAGE_TEXTS) {
        return read_array(message_texts.size(), index,
                          [&](std::size_t i) { return PropertyValue(PropertyValue::CharacterString{message_texts[i]}); });
    }
    if (property == PropertyIdentifier::EVENT_TIME_STAMPS) {
        return read_array(timestamps.size(), index, [&](std::size_t i) { return timestamp_value(timestamps[i]); });
    }
    // An empty optional means the property is not part of the history; it is not an error.
    return std::nullopt;
}

void EventHistory::reset() { *this = EventHistory{}; }

Result<AlarmAcknowledgement> EventHistory::acknowledge_correlated_detailed(std::uint8_t& acked_transitions,
                                                                           EventState acknowledged_state,
                                                                           const BACnetTimeStamp& timestamp) {
    const EventTransition transition = transition_to(acknowledged_state);
    const std::size_t slot = slot_of(transition);
    const auto recorded = to_states[slot];
    // The slot is empty until a transition of this kind is committed, so no time stamp could
    // match.
    if (!recorded) return fail(services_error(ErrorCode::INVALID_TIME_STAMP));
    // A plain OFFNORMAL also acknowledges a more specific recorded state such as HIGH_LIMIT, but
    // HIGH_LIMIT does not acknowledge a recorded OFFNORMAL.
    const bool matches = *recorded == acknowledged_state ||
                         (transition == EventTransition::ToOffnormal && acknowledged_state == EventState::OFFNORMAL &&
                          is_offnormal(*recorded));
    if (!matches) return fail(services_error(ErrorCode::INVALID_EVENT_STATE));
    // The variant's own comparison: the same choice with the same value.
    if (!(timestamps[slot] == timestamp)) return fail(services_error(ErrorCode::INVALID_TIME_STAMP));
    // Setting a bit that is already set changes nothing, so a repeated acknowledgement succeeds as
    // well.
    acked_transitions |= transition_bit(transition);
    return AlarmAcknowledgement{from_states[slot], *recorded};
}

EventCommitResult EventTransitionState::commit(EventState& event_state, std::uint8_t& acked_transitions,
                                               EventHistory& history, EventTransitionCommit record) {
    using E = EventTransitionCommitError;
    // Both checks come before the first assignment, so a refused record leaves state, bits and
    // history as they were.
    if (transition_to(record.target_state) != record.transition) {
        return std::unexpected(E{E::CoordinateTargetMismatch{record.transition, record.target_state}});
    }
    if (event_state != record.expected_state) {
        return std::unexpected(E{E::CurrentStateMismatch{record.expected_state, event_state}});
    }
    const std::size_t slot = slot_of(record.transition);
    // Must be read before event_state is overwritten, or from_states would hold the target state.
    const EventState previous = event_state;
    event_state = record.target_state;
    const std::uint8_t bit = transition_bit(record.transition);
    acked_transitions = record.ack_required ? static_cast<std::uint8_t>(acked_transitions & ~bit)
                                            : static_cast<std::uint8_t>(acked_transitions | bit);
    history.timestamps[slot] = record.timestamp;
    history.from_states[slot] = previous;
    history.to_states[slot] = record.target_state;
    // Without a text in the record, the slot keeps the one it had.
    if (record.message_text) history.message_texts[slot] = std::move(*record.message_text);
    history.last_transition = static_cast<std::uint8_t>(record.transition);
    return {};
}

}  // namespace bacnet
