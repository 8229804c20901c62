/*
 * Decides whether an enrollment's monitored value calls for an event transition and holds that
 * transition back for its delay. run_event_algorithm_step drives a pass: it fingerprints the
 * configuration, picks the eval function for the parameter kind, and turns the outcome into a
 * pending entry, a fired transition or nothing. The eval functions change no state; they return an
 * AlgorithmOutcome, and the step alone writes the pending transition, last value and last alarm
 * value into the working state. Since delays are counted in calls, the step must run once per
 * pass, on the state left by the previous one.
 */
#include "events/event_algorithms.hpp"

#include "bacnet/objects/event_detection.hpp"
#include "bacnet/objects/event_transition.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using Kind = AlgorithmOutcomeKind;

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

/// 64-bit FNV-1a, fed in pieces.
class Fnv1a {
public:
    void add(std::uint8_t octet) noexcept {
        // XOR before multiply is what makes this FNV-1a; swapping the two lines gives plain FNV-1
        // and different hashes.
        hash_ ^= octet;
        hash_ *= fnv_prime;
    }
    void add(std::span<const std::uint8_t> octets) noexcept {
        for (const std::uint8_t octet : octets) add(octet);
    }
    // Feeds sizeof(T) octets, lowest first, whatever the host byte order. The width of T is part
    // of the hash: a 32-bit 1 and a 64-bit 1 hash differently, so callers cast to a fixed type.
    template <class T>
    void add_le(T value) noexcept {
        for (std::size_t i = 0; i < sizeof(T); ++i) add(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void add_be(std::uint32_t value) noexcept {
        for (int shift = 24; shift >= 0; shift -= 8) add(static_cast<std::uint8_t>(value >> shift));
    }
    std::uint64_t value() const noexcept { return hash_; }

private:
    std::uint64_t hash_ = fnv_offset_basis;
};

/// Octet `i`, 0 past the end.
std::uint8_t octet_at(std::span<const std::uint8_t> octets, std::size_t i) noexcept {
    return i < octets.size() ? octets[i] : std::uint8_t{0};
}

// Kind stays at its default, NoTransition; the target repeats the current state so that the
// outcome is complete.
AlgorithmOutcome no_transition(EventState state) {
    AlgorithmOutcome outcome;
    outcome.target_state = state;
    return outcome;
}

AlgorithmOutcome transition(EventState target, std::uint64_t pending_key = 0) {
    AlgorithmOutcome outcome;
    outcome.kind = Kind::Transition;
    outcome.target_state = target;
    outcome.pending_key = pending_key;
    return outcome;
}

/// A transition when `target` differs from `state`.
AlgorithmOutcome toward(EventState state, EventState target) {
    return target == state ? no_transition(state) : transition(target);
}

// Compares only the bits set in the mask, over `length` octets. Octets missing from a shorter
// operand read as 0, so {0xA0} equals {0xA0, 0x00} under mask {0xFF, 0xFF}, and octets beyond the
// mask cannot make a difference.
bool masked_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  std::span<const std::uint8_t> mask, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t m = octet_at(mask, i);
        if ((octet_at(a, i) & m) != (octet_at(b, i) & m)) return false;
    }
    return true;
}

// A zero or negative increment would let even an unchanged value count as a change, since a
// difference of 0 already reaches it.
bool usable_increment(float increment) noexcept { return std::isfinite(increment) && increment > 0.0f; }

// ---- Change of state ----

/// The kind code of the observed state key.
enum class StateKeyKind : std::uint64_t { Boolean = 0, Signed = 1, Unsigned = 2, Enumerated = 3 };

// Puts the kind above the low 32 bits, so equal numbers of different kinds get different keys:
// Unsigned 5 gives 0x200000005 and Enumerated 5 gives 0x300000005.
std::uint64_t state_key(StateKeyKind kind, std::uint64_t value) noexcept {
    return value | (static_cast<std::uint64_t>(kind) << 32);
}

// Unsigned alarm values share the Enumerated alternative with the real enumerations and are told
// apart only by their tag.
bool is_unsigned_entry(const BACnetPropertyStates& entry) noexcept {
    const auto* enumerated = entry.as<BACnetPropertyStates::Enumerated>();
    return enumerated != nullptr && enumerated->tag == PropertyStateTag::unsigned_value;
}

/// Whether the value is one of the alarm values, with its state key; none
/// for a value of a kind no alarm value can name.
std::optional<std::pair<bool, std::uint64_t>> match_alarm_values(const PropertyValue& value,
                                                                 std::span<const BACnetPropertyStates> entries) {
    using S = BACnetPropertyStates;
    if (const auto* b = value.as<V::Boolean>()) {
        const bool match = std::ranges::any_of(entries, [&](const S& entry) {
            const auto* candidate = entry.as<S::Boolean>();
            return candidate != nullptr && candidate->value == b->value;
        });
        return std::pair{match, state_key(StateKeyKind::Boolean, b->value ? 1 : 0)};
    }
    if (const auto* u = value.as<V::Unsigned>()) {
        const bool match = std::ranges::any_of(entries, [&](const S& entry) {
            // The tag test comes first because it also proves that the Enumerated pointer is not
            // null.
            return is_unsigned_entry(entry) && entry.as<S::Enumerated>()->value == u->value;
        });
        return std::pair{match, state_key(StateKeyKind::Unsigned, u->value)};
    }
    if (const auto* i = value.as<V::Signed>()) {
        const bool match = std::ranges::any_of(entries, [&](const S& entry) {
            const auto* candidate = entry.as<S::Integer>();
            return candidate != nullptr && candidate->value == i->value;
        });
        // Goes through 32 bits first: sign extension of a negative value would overwrite the kind
        // bits. With the cast, -1 gives 0x1FFFFFFFF.
        return std::pair{match, state_key(StateKeyKind::Signed, static_cast<std::uint32_t>(i->value))};
    }
    if (const auto* e = value.as<V::Enumerated>()) {
        const bool match = std::ranges::any_of(entries, [&](const S& entry) {
            // Skips the entries that the three branches above handle; otherwise an alarm value of
            // Unsigned 3 could match an Enumerated 3. The remaining entries are compared by number
            // alone, whichever enumeration they name.
            if (entry.as<S::Boolean>() != nullptr || entry.as<S::Integer>() != nullptr || is_unsigned_entry(entry)) {
                return false;
            }
            return as_u32(entry) == e->value;
        });
        return std::pair{match, state_key(StateKeyKind::Enumerated, e->value)};
    }
    return std::nullopt;
}

// The two keys serve different ends: `key` is remembered as the last alarm value when the
// transition fires, while `pending_key` decides whether a waiting transition is still the same
// one.
AlgorithmOutcome to_offnormal_with_alarm_value(std::uint64_t key, std::uint64_t pending_key) {
    AlgorithmOutcome outcome = transition(EventState::OFFNORMAL, pending_key);
    outcome.kind = Kind::TransitionWithAlarmValue;
    outcome.alarm_value = key;
    return outcome;
}

// ---- Change of value ----

AlgorithmOutcome change_reported(const PropertyValue& value) {
    AlgorithmOutcome outcome = transition(EventState::NORMAL);
    outcome.captured_value = value;
    return outcome;
}

// Sets the starting point for later comparisons without reporting anything; the step stores it
// although no transition takes place.
AlgorithmOutcome reference_only(const PropertyValue& value) {
    AlgorithmOutcome outcome = no_transition(EventState::NORMAL);
    outcome.reference_value = value;
    return outcome;
}

// ---- Legacy block ----

std::optional<std::uint32_t> le_u32(std::span<const std::uint8_t> block, std::size_t offset) noexcept {
    // The offset is tested first so that the subtraction cannot wrap around.
    if (block.size() < offset || block.size() - offset < 4) return std::nullopt;
    return boost::endian::load_little_u32(block.data() + offset);
}

std::optional<float> le_f32(std::span<const std::uint8_t> block, std::size_t offset) noexcept {
    const auto bits = le_u32(block, offset);
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
}

/// OFFNORMAL or NORMAL by the block, or none when the block is too short.
std::optional<EventState> legacy_bitstring(std::span<const std::uint8_t> value, std::span<const std::uint8_t> block) {
    // Layout: a 32-bit count n, n mask octets, n alarm octets. The size test works in 64 bits so
    // that a huge n cannot wrap past it. Example: n = 1, mask 0xF0, alarm 0xA0; the value 0xA5
    // differs only in masked-out bits, so the result is OFFNORMAL, while 0xB5 gives NORMAL. Value
    // octets beyond n are ignored.
    const auto n = le_u32(block, 0);
    if (!n || block.size() - 4 < 2 * static_cast<std::uint64_t>(*n)) return std::nullopt;
    const auto mask = block.subspan(4, *n);
    const auto alarm = block.subspan(4 + *n, *n);
    for (std::size_t i = 0; i < *n; ++i) {
        if (((octet_at(value, i) ^ alarm[i]) & mask[i]) != 0) return EventState::NORMAL;
    }
    return EventState::OFFNORMAL;
}

std::optional<EventState> legacy_state(std::uint32_t value, std::span<const std::uint8_t> block) {
    // Layout: a 32-bit count n, then n alarm values of 32 bits each. The size test covers all the
    // entries, which is why the loop may dereference le_u32 unchecked. A count of 0 matches
    // nothing and gives NORMAL.
    const auto n = le_u32(block, 0);
    if (!n || block.size() - 4 < 4 * static_cast<std::uint64_t>(*n)) return std::nullopt;
    for (std::size_t i = 0; i < *n; ++i) {
        if (*le_u32(block, 4 + 4 * i) == value) return EventState::OFFNORMAL;
    }
    return EventState::NORMAL;
}

/// A legacy change-of-state value: Enumerated, or Unsigned below 2^32.
std::optional<std::uint32_t> legacy_state_value(const PropertyValue& value) noexcept {
    if (const auto* e = value.as<V::Enumerated>()) return e->value;
    if (const auto* u = value.as<V::Unsigned>(); u != nullptr && u->value <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(u->value);
    }
    return std::nullopt;
}

std::uint8_t transition_bit_to(EventState target) noexcept { return transition_bit(transition_to(target)); }

}  // namespace

bool is_invalid_index_error(const Error& error) noexcept {
    return error.is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY) ||
           error.is_protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_ARRAY_INDEX) ||
           error.is_protocol(ErrorClass::PROPERTY, ErrorCode::PROPERTY_IS_NOT_AN_ARRAY);
}

// Conversion to single precision rounds large numbers: an Unsigned 16777217 becomes 16777216, so
// limits and increments cannot tell such neighbours apart.
std::optional<float> numeric_as_f32(const PropertyValue& value) noexcept {
    if (const auto* u = value.as<V::Unsigned>()) return static_cast<float>(u->value);
    if (const auto* s = value.as<V::Signed>()) return static_cast<float>(s->value);
    if (const auto* r = value.as<V::Real>()) return r->value;
    if (const auto* d = value.as<V::Double>()) return static_cast<float>(d->value);
    return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> extract_bitstring(const PropertyValue& value) noexcept {
    // The span points into `value` and is usable only as long as that value lives. The number of
    // unused bits is not passed on.
    if (const auto* bits = value.as<V::BitString>()) return std::span<const std::uint8_t>(bits->data);
    return std::nullopt;
}

EventState limit_target(EventState state, float value, float high, float low, float deadband) noexcept {
    // The analog objects' out-of-range rule with both limits enabled; from a
    // state other than the three limit states it judges as from NORMAL,
    // where the intrinsic detector would keep the state.
    OutOfRangeDetector detector;
    detector.high_limit = high;
    detector.low_limit = low;
    detector.deadband = deadband;
    detector.high_limit_enable = true;
    detector.low_limit_enable = true;
    // FAULT and other states are judged as NORMAL, so no deadband applies when leaving them.
    detector.event_state =
        state == EventState::HIGH_LIMIT || state == EventState::LOW_LIMIT ? state : EventState::NORMAL;
    return detector.target(value);
}

AlgorithmOutcome eval_change_of_bitstring_struct(EventState state, std::span<const std::uint8_t> value,
                                                 const EventParameterChangeOfBitstring& parameters) {
    const std::span<const std::uint8_t> mask = parameters.bitmask.data;
    // Covers value octets beyond the mask too, but these are masked with 0 and always compare
    // equal. An alarm value matches on its masked bits alone.
    const std::size_t length = std::max(mask.size(), value.size());
    const bool match = std::ranges::any_of(parameters.list_of_bitstring_values, [&](const V::BitString& alarm) {
        return masked_equal(value, alarm.data, mask, length);
    });
    // The state already agrees with the value in these two cases. From a state other than NORMAL
    // and OFFNORMAL neither test applies, so a transition always results, to OFFNORMAL on a match
    // and to NORMAL otherwise.
    if (state == EventState::NORMAL && !match) return no_transition(state);
    if (state == EventState::OFFNORMAL && match) return no_transition(state);
    if (!match) return transition(EventState::NORMAL);
    // Hashes the masked value into the pending key. If the value moves to a different matching
    // pattern during the delay, the key changes and the step starts the delay again; a change in
    // unmasked bits does not.
    Fnv1a key;
    for (std::size_t i = 0; i < mask.size(); ++i) key.add(static_cast<std::uint8_t>(octet_at(value, i) & mask[i]));
    return transition(EventState::OFFNORMAL, key.value());
}

std::optional<AlgorithmOutcome> eval_change_of_state_struct(EventState state, const PropertyValue& value,
                                                            const EventParameterChangeOfState& parameters,
                                                            std::optional<std::uint64_t> last_alarm_value) {
    const auto observed = match_alarm_values(value, parameters.list_of_values);
    if (!observed) return std::nullopt;
    const auto [match, key] = *observed;
    if (state == EventState::NORMAL) {
        return match ? to_offnormal_with_alarm_value(key, 0) : no_transition(state);
    }
    if (state == EventState::OFFNORMAL) {
        if (!match) return transition(EventState::NORMAL);
        // A move from one alarm value to another is a new OFFNORMAL transition out of OFFNORMAL.
        // Its pending key is the state key, so a further move restarts the delay. Coming from
        // another state the key is 0, and moving between alarm values does not restart it. Without
        // a remembered alarm value nothing is reported here.
        if (last_alarm_value && *last_alarm_value != key) return to_offnormal_with_alarm_value(key, key);
        return no_transition(state);
    }
    return match ? to_offnormal_with_alarm_value(key, 0) : transition(EventState::NORMAL);
}

std::optional<AlgorithmOutcome> eval_change_of_value_struct(EventState state, const PropertyValue& value,
                                                            const EventParameterChangeOfValue& parameters,
                                                            const std::optional<PropertyValue>& reference) {
    if (const auto* increment = std::get_if<float>(&parameters.cov_criteria)) {
        const auto v = numeric_as_f32(value);
        if (!v) return std::nullopt;
        // Outside NORMAL the value is reported whatever its distance from the reference, which
        // brings the enrollment back to NORMAL.
        if (state != EventState::NORMAL) return change_reported(value);
        // A stored reference that is not a number, for instance after the criterion was switched
        // from bitmask to increment, counts as missing and is replaced.
        const auto r = reference ? numeric_as_f32(*reference) : std::nullopt;
        if (!r) return reference_only(value);
        // The difference is absolute and the bound inclusive: with reference 20 and increment 0.5,
        // both 19.5 and 20.5 are reported. A NaN on either side fails the comparison and reports
        // nothing.
        if (usable_increment(*increment) && std::fabs(*v - *r) >= *increment) return change_reported(value);
        return no_transition(state);
    }
    const auto& mask = std::get<V::BitString>(parameters.cov_criteria).data;
    const auto v = extract_bitstring(value);
    if (!v) return std::nullopt;
    if (state != EventState::NORMAL) return change_reported(value);
    const auto r = reference ? extract_bitstring(*reference) : std::nullopt;
    if (!r) return reference_only(value);
    // Only the bits in the mask count, so a mask of length 0 never reports a change while in
    // NORMAL.
    if (!masked_equal(*v, *r, mask, mask.size())) return change_reported(value);
    return no_transition(state);
}

AlgorithmOutcome eval_floating_limit_struct(EventState state, float value, float setpoint,
                                            const EventParameterFloatingLimit& parameters) {
    // The limits move with the setpoint: setpoint 20 with differences 5 and 3 gives a high limit
    // of 25 and a low limit of 17.
    const float high = setpoint + parameters.high_diff_limit;
    const float low = setpoint - parameters.low_diff_limit;
    return toward(state, limit_target(state, value, high, low, parameters.deadband));
}

AlgorithmOutcome eval_out_of_range_struct(EventState state, float value, const EventParameterOutOfRange& parameters) {
    return toward(state,
                  limit_target(state, value, parameters.high_limit, parameters.low_limit, parameters.deadband));
}

AlgorithmOutcome eval_legacy_le_arm(EventState state, EventType event_type, const PropertyValue& value,
                                    std::span<const std::uint8_t> block) {
    switch (event_type.value) {
        case EventType::CHANGE_OF_BITSTRING.value: {
            const auto bits = extract_bitstring(value);
            if (!bits) return no_transition(state);
            // A block too short for its count is judged as NORMAL, so an enrollment that is
            // OFFNORMAL would leave that state.
            return toward(state, legacy_bitstring(*bits, block).value_or(EventState::NORMAL));
        }
        case EventType::CHANGE_OF_STATE.value: {
            const auto observed = legacy_state_value(value);
            if (!observed) return no_transition(state);
            return toward(state, legacy_state(*observed, block).value_or(EventState::NORMAL));
        }
        case EventType::CHANGE_OF_VALUE.value: {
            const auto v = numeric_as_f32(value);
            if (!v) return no_transition(state);
            const auto increment = le_f32(block, 0);
            // This form keeps no reference: the magnitude of the value itself is compared with the
            // increment. With increment 5, a value of -6 gives OFFNORMAL and 4 gives NORMAL.
            const bool changed = increment && usable_increment(*increment) && std::fabs(*v) >= *increment;
            return toward(state, changed ? EventState::OFFNORMAL : EventState::NORMAL);
        }
        case EventType::FLOATING_LIMIT.value: {
            const auto v = numeric_as_f32(value);
            // Four floats at offsets 0, 4, 8 and 12: setpoint, high difference, low difference,
            // deadband. The size test here is what permits the unchecked dereferences below.
            if (!v || block.size() < 16) return no_transition(state);
            EventParameterFloatingLimit parameters;
            const float setpoint = *le_f32(block, 0);
            parameters.high_diff_limit = *le_f32(block, 4);
            parameters.low_diff_limit = *le_f32(block, 8);
            parameters.deadband = *le_f32(block, 12);
            return eval_floating_limit_struct(state, *v, setpoint, parameters);
        }
        case EventType::OUT_OF_RANGE.value: {
            const auto v = numeric_as_f32(value);
            // Three floats: high limit, low limit, deadband. As above, the size test guards the
            // dereferences.
            if (!v || block.size() < 12) return no_transition(state);
            EventParameterOutOfRange parameters;
            parameters.high_limit = *le_f32(block, 0);
            parameters.low_limit = *le_f32(block, 4);
            parameters.deadband = *le_f32(block, 8);
            return eval_out_of_range_struct(state, *v, parameters);
        }
        default:
            return no_transition(state);
    }
}

Result<std::uint64_t> params_fingerprint(const BACnetEventParameter& parameters, std::uint32_t time_delay_normal,
                                         EventType event_type, const BACnetDeviceObjectPropertyReference& reference) {
    ByteBuffer encoded;
    // Encoding can fail, and without a fingerprint the step cannot tell whether a pending
    // transition still fits, so the error is handed up.
    if (auto written = encode_event_parameter(encoded, parameters); !written) return fail(std::move(written.error()));
    Fnv1a hash;
    hash.add(encoded.span());
    hash.add_le(static_cast<std::uint64_t>(time_delay_normal));
    hash.add_le(static_cast<std::uint32_t>(event_type.value));
    hash.add_be(reference.object_identifier.to_wire());
    hash.add_le(static_cast<std::uint32_t>(reference.property_identifier.value));
    // The presence flag keeps a missing index apart from index 0, since both feed 0 as the value.
    hash.add(static_cast<std::uint8_t>(reference.property_array_index ? 1 : 0));
    hash.add_le(reference.property_array_index.value_or(0));
    return hash.value();
}

std::uint32_t delay_ticks(std::uint32_t delay_secs, std::uint64_t period_secs) noexcept {
    // A period of 0 is raised to 1 to avoid dividing by zero. Adding period - 1 rounds up: 25 s
    // with a 10 s period gives (25 + 9) / 10 = 3 passes, and 20 s gives 2. A delay above 0 thus
    // lasts at least one pass.
    const std::uint64_t period = std::max<std::uint64_t>(period_secs, 1);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(delay_secs) + period - 1) / period;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t read_time_delay_normal(const BACnetObject& enrollment) {
    const auto value = enrollment.read_property(P::TIME_DELAY_NORMAL, std::nullopt);
    if (!value) return 0;
    const auto* delay = value->as<V::Unsigned>();
    if (delay == nullptr) return 0;
    // Capped rather than truncated: a plain cast would turn 2^32 into 0, which means no delay.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(delay->value, std::numeric_limits<std::uint32_t>::max()));
}

SetpointReading read_setpoint(const ObjectDatabase& database, const BACnetDeviceObjectPropertyReference& setpoint) {
    using Status = SetpointReading::Status;
    // A reference that names a device is not resolved, and the local database is not consulted for
    // it.
    if (setpoint.device_identifier) return {Status::ObservationGap};
    const BACnetObject* object = database.get(setpoint.object_identifier);
    if (object == nullptr) return {Status::ObservationGap};
    const auto& index = setpoint.property_array_index;
    // An index on a property that is not an array is a configuration error, found before the read.
    // After a failed read, only an index error on an indexed reference is Invalid; other failures
    // count as a gap in observation.
    if (index && !object->is_array_property(setpoint.property_identifier)) return {Status::Invalid};
    const auto value = object->read_property(setpoint.property_identifier, index);
    if (!value) {
        return {index && is_invalid_index_error(value.error()) ? Status::Invalid : Status::ObservationGap};
    }
    if (const auto number = numeric_as_f32(*value)) return {Status::Value, *number};
    return {Status::Invalid};
}

CapturedStatusFlags capture_status_flags(const BACnetObject& object) {
    const auto value = object.read_property(P::STATUS_FLAGS, std::nullopt);
    if (!value) return {1, 0};
    const auto* bits = value->as<V::BitString>();
    // Four flags fill one octet from the top and leave 4 unused bits. 0x90 gives flags 9, in-alarm
    // and out-of-service. If the low four bits are not 0, as in 0x91, the status is 2 but the
    // flags are still returned.
    if (bits == nullptr || bits->data.size() != 1 || bits->unused_bits != 4) return {2, 0};
    const std::uint8_t octet = bits->data[0];
    return {static_cast<std::uint8_t>((octet & 0x0F) == 0 ? 0 : 2), static_cast<std::uint8_t>(octet >> 4)};
}

EventAlgorithmStep run_event_algorithm_step(EventEnrollmentEvalState& state, bool has_state,
                                            const EventAlgorithmInput& input, const ObjectDatabase& database,
                                            const AckRequiredForTransition& ack_required) {
    using Refusal = EventAlgorithmStep::Refusal;
    EventAlgorithmStep step;
    const auto refuse = [&step](Refusal refusal) {
        step.refusal = refusal;
        return step;
    };

    const auto fingerprint =
        params_fingerprint(input.parameters, input.time_delay_normal, input.event_type, input.reference);
    if (!fingerprint) return refuse(Refusal::PendingCancellation);
    // A pending transition belongs to the configuration it was started under. After a change it is
    // dropped here, before the evaluation, so the delay starts again from its full length. The
    // drop is marked for storing even if the step refuses later on.
    if (state.pending && state.pending->fingerprint != *fingerprint) {
        state.pending.reset();
        step.store_state = has_state;
    }

    // The algorithm of the parameter kind; none means the step stops with
    // nothing further queued.
    const EventState current = input.event_state;
    const PropertyValue& value = input.monitored_value;
    std::uint32_t time_delay = 0;
    std::optional<float> setpoint;
    std::optional<AlgorithmOutcome> outcome;
    Refusal refusal = Refusal::None;
    std::visit(
        [&](const auto& parameters) {
            using T = std::remove_cvref_t<decltype(parameters)>;
            if constexpr (std::is_same_v<T, EventParameterChangeOfBitstring>) {
                time_delay = parameters.time_delay;
                if (const auto bits = extract_bitstring(value)) {
                    outcome = eval_change_of_bitstring_struct(current, *bits, parameters);
                } else {
                    refusal = Refusal::PendingCancellation;
                }
            } else if constexpr (std::is_same_v<T, EventParameterChangeOfState>) {
                time_delay = parameters.time_delay;
                outcome = eval_change_of_state_struct(current, value, parameters, state.last_alarm_value);
                if (!outcome) refusal = Refusal::PendingCancellation;
            } else if constexpr (std::is_same_v<T, EventParameterChangeOfValue>) {
                time_delay = parameters.time_delay;
                outcome = eval_change_of_value_struct(current, value, parameters, state.last_value);
                if (!outcome) refusal = Refusal::PendingCancellation;
            } else if constexpr (std::is_same_v<T, EventParameterFloatingLimit>) {
                time_delay = parameters.time_delay;
                const auto number = numeric_as_f32(value);
                if (!number) {
                    refusal = Refusal::PendingCancellation;
                    return;
                }
                const SetpointReading reading = read_setpoint(database, parameters.setpoint_reference);
                if (reading.status == SetpointReading::Status::Invalid) {
                    refusal = Refusal::PendingCancellation;
                } else if (reading.status == SetpointReading::Status::ObservationGap) {
                    refusal = Refusal::ObservationGap;
                } else {
                    setpoint = reading.value;
                    outcome = eval_floating_limit_struct(current, *number, reading.value, parameters);
                }
            } else if constexpr (std::is_same_v<T, EventParameterOutOfRange>) {
                time_delay = parameters.time_delay;
                if (const auto number = numeric_as_f32(value)) {
                    outcome = eval_out_of_range_struct(current, *number, parameters);
                } else {
                    refusal = Refusal::PendingCancellation;
                }
            } else if constexpr (std::is_same_v<T, EventParameterOpaque>) {
                // Only tag 255 holds the legacy block. Its time_delay stays 0, so only a return to
                // NORMAL can be held back, and a setpoint inside the block is not copied to
                // `setpoint`.
                if (parameters.tag == 255) outcome = eval_legacy_le_arm(current, input.event_type, value, parameters.body);
            }
        },
        input.parameters.choice);
    if (refusal != Refusal::None) return refuse(refusal);
    // Reached for parameter kinds without an algorithm here. A pending transition with a matching
    // fingerprint is left as it is.
    if (!outcome) return step;

    bool changed = false;
    if (outcome->reference_value) {
        // Compared before the move below overwrites the old value.
        changed = state.last_value != outcome->reference_value;
        state.last_value = std::move(outcome->reference_value);
    }

    if (!outcome->is_transition()) {
        // The condition went away during the delay, so the wait is cancelled; if it comes back, it
        // has to last the full delay again.
        if (state.pending) {
            state.pending.reset();
            step.store_state = step.store_state || has_state;
        } else if (has_state && changed) {
            step.store_state = true;
        }
        return step;
    }

    const EventState target = outcome->target_state;
    const std::uint32_t delay = target == EventState::NORMAL ? input.time_delay_normal : time_delay;
    if (delay != 0) {
        auto& pending = state.pending;
        // The wait goes on only for the same target and the same key; anything else starts a new
        // one. With 3 ticks, the first pass stores 3, the next two leave 2 and 1, and the third
        // following pass finds 1 and fires.
        if (pending && pending->target_state == target.value && pending->pending_key == outcome->pending_key) {
            const std::uint32_t remaining = pending->remaining_ticks;
            pending->remaining_ticks = remaining > 0 ? remaining - 1 : 0;
            if (remaining > 1) {
                step.store_state = step.store_state || has_state;
                return step;
            }
            pending.reset();
            // Removing the pending entry is itself a change to be stored, even if the values below
            // stay the same.
            changed = true;
        } else {
            pending = EventEnrollmentPendingTransition{outcome->pending_key, *fingerprint, target.value,
                                                       delay_ticks(delay, input.period_secs)};
            step.store_state = step.store_state || has_state;
            return step;
        }
    }

    // Firing.
    if (outcome->captured_value) {
        // The comparison must come before the assignment, or `changed` would miss the new value.
        // The same holds for the alarm value below.
        changed = changed || state.last_value != outcome->captured_value;
        state.last_value = outcome->captured_value;
    }
    if (outcome->kind == Kind::TransitionWithAlarmValue) {
        changed = changed || state.last_alarm_value != outcome->alarm_value;
        state.last_alarm_value = outcome->alarm_value;
    }
    if (has_state && changed) step.store_state = true;

    const std::uint8_t bit = transition_bit_to(target);
    const BACnetObject* monitored = database.get(input.reference.object_identifier);
    // FiredTransition holds its own parameters and value, so it can outlive the references in
    // `input`. Distribution only sets a flag: a transition whose Event_Enable bit is off still
    // fires. An empty ack_required function means no acknowledgement is needed.
    step.fired = FiredTransition{
        .parameters = input.parameters,
        .monitored_value = value,
        .setpoint = setpoint,
        .reference_index = input.reference.property_array_index,
        .reference_object = input.reference.object_identifier,
        .reference_property = input.reference.property_identifier,
        .status_flags = monitored != nullptr ? capture_status_flags(*monitored) : CapturedStatusFlags{1, 0},
        .monitored = input.reference.object_identifier,
        .event_type = input.event_type,
        .from = current,
        .to = target,
        .distribute = (input.event_enable & bit) != 0,
        .ack_required = ack_required ? ack_required(bit) : false,
    };
    return step;
}

}  // namespace bacnet
