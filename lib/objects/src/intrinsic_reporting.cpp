/*
 * Maps the event-reporting and limit properties of an object onto its detector and reporting
 * state. The read and write functions return an empty optional for a property they do not handle,
 * so a caller can try one after the other and then its own properties. Written values are checked
 * for type and range before being stored. commit_event_transition records a transition and then
 * tells the detector, while disable_event_detection returns both to their initial event state.
 */
#include "bacnet/objects/intrinsic_reporting.hpp"

#include <cmath>
#include <limits>

namespace bacnet {

namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

// On success the pointer refers into value itself, so it must not outlive the value.
template <class A>
Result<const A*> expect(const PropertyValue& value) {
    const auto* alternative = value.as<A>();
    if (alternative == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    return alternative;
}

Result<std::uint32_t> expect_unsigned32(const PropertyValue& value) {
    auto number = expect<V::Unsigned>(value);
    if (!number) return fail(number.error());
    // PropertyValue carries unsigned numbers wider than 32 bits; without this check the cast would
    // silently drop the upper bits, and 4294967296 would be stored as 0.
    if ((*number)->value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return static_cast<std::uint32_t>((*number)->value);
}

/// The leading `count` bits of a one-octet BitString with 8 - `count` unused
/// bits, first bit as bit 0.
Result<std::uint8_t> expect_flag_bits(const PropertyValue& value, unsigned count) {
    auto bits = expect<V::BitString>(value);
    if (!bits) return fail(bits.error());
    // The length must match exactly: three flags need one octet with 5 unused bits, two flags need
    // 6. The size is tested first, so data[0] exists when it is read below.
    if ((*bits)->data.size() != 1 || (*bits)->unused_bits != 8 - count) {
        return fail(property_error(ErrorCode::INVALID_DATA_ENCODING));
    }
    std::uint8_t flags = 0;
    for (unsigned bit = 0; bit < count; ++bit) {
        // Reverses the bit order, as the inverse of transition_bits_value: for three flags the
        // octet 0xA0 becomes 0b101. The unused bits are not looked at.
        if (((*bits)->data[0] & (0x80u >> bit)) != 0) flags |= static_cast<std::uint8_t>(1u << bit);
    }
    return flags;
}

Result<float> expect_finite_real(const PropertyValue& value) {
    auto real = expect<V::Real>(value);
    if (!real) return fail(real.error());
    // Refuses NaN and the infinities. Limits and deadband are compared with measured values, and a
    // comparison with NaN is false.
    if (!std::isfinite((*real)->value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return (*real)->value;
}

/// Stores the accepted value, or passes the refusal on.
template <class T, class Store>
Result<void> then_store(Result<T> accepted, Store&& store) {
    if (!accepted) return fail(accepted.error());
    store(*accepted);
    return {};
}

}  // namespace

std::optional<Result<PropertyValue>> read_event_reporting_property(const DetectorState& detector,
                                                                   const EventReporting& reporting,
                                                                   PropertyIdentifier property,
                                                                   std::optional<std::uint32_t> index) {
    switch (property.value) {
        case P::EVENT_STATE.value:
            return PropertyValue(V::Enumerated{detector.event_state.value});
        case P::EVENT_DETECTION_ENABLE.value:
            return PropertyValue(V::Boolean{reporting.event_detection_enable});
        case P::EVENT_ENABLE.value:
            return transition_bits_value(detector.event_enable);
        case P::NOTIFY_TYPE.value:
            return PropertyValue(V::Enumerated{reporting.notify_type});
        case P::NOTIFICATION_CLASS.value:
            return PropertyValue(V::Unsigned{reporting.notification_class});
        case P::TIME_DELAY.value:
            return PropertyValue(V::Unsigned{detector.time_delay});
        case P::TIME_DELAY_NORMAL.value:
            return PropertyValue(V::Unsigned{detector.time_delay_normal_value()});
        case P::ACKED_TRANSITIONS.value:
            return transition_bits_value(reporting.acked_transitions);
        default:
            // Event_Time_Stamps and Event_Message_Texts are answered by the history, the only
            // place here where the index matters. It returns an empty optional for any other
            // property.
            return reporting.history.read(property, index);
    }
}

std::optional<Result<void>> write_event_reporting_property(DetectorState& detector, EventReporting& reporting,
                                                           PropertyIdentifier property, const PropertyValue& value) {
    switch (property.value) {
        case P::EVENT_DETECTION_ENABLE.value: {
            auto flag = expect<V::Boolean>(value);
            if (!flag) return Result<void>(fail(flag.error()));
            reporting.event_detection_enable = (*flag)->value;
            // Turning detection off also wipes the event state and history. Turning it on only
            // sets the flag, and detection goes on from the cleared state.
            if (!(*flag)->value) disable_event_detection(detector, reporting);
            return Result<void>();
        }
        case P::EVENT_ENABLE.value:
            // Three bits, one for each transition, in the same order as in Acked_Transitions.
            return then_store(expect_flag_bits(value, 3), [&](std::uint8_t bits) { detector.event_enable = bits; });
        case P::NOTIFY_TYPE.value: {
            auto type = expect<V::Enumerated>(value);
            if (!type) return Result<void>(fail(type.error()));
            // The BACnet notify types run from 0 to 2.
            if ((*type)->value > 2) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            reporting.notify_type = (*type)->value;
            return Result<void>();
        }
        case P::NOTIFICATION_CLASS.value:
            return then_store(expect_unsigned32(value), [&](std::uint32_t n) { reporting.notification_class = n; });
        case P::TIME_DELAY.value:
            return then_store(expect_unsigned32(value), [&](std::uint32_t n) { detector.time_delay = n; });
        case P::TIME_DELAY_NORMAL.value:
            return then_store(expect_unsigned32(value), [&](std::uint32_t n) { detector.time_delay_normal = n; });
        // These follow from committed transitions and acknowledgements. They are refused
        // explicitly, since an empty optional would tell the caller that the property is not
        // handled here.
        case P::EVENT_STATE.value:
        case P::ACKED_TRANSITIONS.value:
        case P::EVENT_TIME_STAMPS.value:
        case P::EVENT_MESSAGE_TEXTS.value:
            return refused(ErrorCode::WRITE_ACCESS_DENIED);
        default:
            return std::nullopt;
    }
}

std::optional<Result<PropertyValue>> read_detector_property(const OutOfRangeDetector& detector,
                                                            PropertyIdentifier property) {
    switch (property.value) {
        case P::HIGH_LIMIT.value:
            return PropertyValue(V::Real{detector.high_limit});
        case P::LOW_LIMIT.value:
            return PropertyValue(V::Real{detector.low_limit});
        case P::DEADBAND.value:
            return PropertyValue(V::Real{detector.deadband});
        case P::LIMIT_ENABLE.value: {
            // The first bit is the low limit and the second the high limit: low alone gives 0x80,
            // both give 0xC0, with 6 bits unused.
            const std::uint8_t octet = static_cast<std::uint8_t>((detector.low_limit_enable ? 0x80u : 0u) |
                                                                 (detector.high_limit_enable ? 0x40u : 0u));
            return PropertyValue(V::BitString{6, {octet}});
        }
        default:
            return std::nullopt;
    }
}

std::optional<Result<void>> write_detector_property(OutOfRangeDetector& detector, PropertyIdentifier property,
                                                    const PropertyValue& value) {
    switch (property.value) {
        case P::HIGH_LIMIT.value:
            return then_store(expect_finite_real(value), [&](float x) { detector.high_limit = x; });
        case P::LOW_LIMIT.value:
            return then_store(expect_finite_real(value), [&](float x) { detector.low_limit = x; });
        case P::DEADBAND.value: {
            auto x = expect_finite_real(value);
            if (!x) return Result<void>(fail(x.error()));
            // Infinite values and NaN have been refused above, so this leaves finite values from
            // zero upwards.
            if (*x < 0.0f) return refused(ErrorCode::VALUE_OUT_OF_RANGE);  // -0.0 passes
            detector.deadband = *x;
            return Result<void>();
        }
        case P::LIMIT_ENABLE.value:
            return then_store(expect_flag_bits(value, 2), [&](std::uint8_t bits) {
                // expect_flag_bits has turned the first bit into bit 0, so 0x80 on the wire
                // arrives as 0x01 and enables the low limit.
                detector.low_limit_enable = (bits & 0x01u) != 0;
                detector.high_limit_enable = (bits & 0x02u) != 0;
            });
        default:
            return std::nullopt;
    }
}

// Commits a transition into the reporting state first and informs the detector only if that
// succeeded. A refused record therefore changes neither of them.
EventCommitResult commit_event_transition(DetectorState& detector, EventReporting& reporting,
                                          EventTransitionCommit record, Reliability reliability) {
    // Copied out because the record is moved into commit and must not be read afterwards.
    const EventState target = record.target_state;
    // commit updates this local copy, not the detector's field; the detector learns the target
    // through committed, together with the reliability.
    EventState state = detector.event_state;
    if (auto committed = EventTransitionState::commit(state, reporting.acked_transitions, reporting.history,
                                                      std::move(record));
        !committed) {
        return committed;
    }
    detector.committed(target, reliability);
    return {};
}

// Leaves event_detection_enable alone, which the caller sets. A write that ends up here is undone
// by the EventDetection rollback token, so anything more that is cleared here must also be saved
// and restored there.
void disable_event_detection(DetectorState& detector, EventReporting& reporting) {
    detector.event_state = EventState::NORMAL;
    // All transitions count as acknowledged, so nothing is left waiting for an acknowledgement
    // once its history is gone.
    reporting.acked_transitions = all_transition_bits;
    detector.clear_detection();
    reporting.history.reset();
}

}  // namespace bacnet
