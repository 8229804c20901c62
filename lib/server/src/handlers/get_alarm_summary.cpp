/*
 * Lists the objects whose event state is not NORMAL and whose notify type is alarm, each with its
 * state and acknowledged transitions. It walks the whole database, and an object that cannot be
 * read properly fails the entire request rather than being left out of the answer.
 */
#include "handlers/alarm_queries.hpp"

#include "bacnet/objects/event_transition.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "handlers.hpp"

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view alarm_summary_failed = "GetAlarmSummary projection failed";

}  // namespace

Result<void> handle_get_alarm_summary(const ObjectDatabase& database, ByteBuffer& ack) {
    GetAlarmSummaryAck summary;
    for (const auto& entry : database.iter_objects()) {
        const BACnetObject& object = entry.second;
        const auto listed = object.property_list();
        // An object that lacks one of the three properties takes no part, which is no error. Past
        // this point a failed read is one.
        if (!lists(listed, P::EVENT_STATE) || !lists(listed, P::NOTIFY_TYPE) || !lists(listed, P::ACKED_TRANSITIONS)) {
            continue;
        }
        const ObjectIdentifier own = object.object_identifier();
        const auto failed = [&](std::string_view reason) {
            return fail(operational_problem(alarm_summary_failed, own, reason));
        };
        auto enabled = event_detection_enabled(object, listed);
        if (!enabled) return failed(enabled.error());
        if (!*enabled) continue;
        auto state = read_enumerated(object, P::EVENT_STATE);
        if (!state) return failed(state.error());
        // The tests run in this order on purpose of cost and errors alike: an object in NORMAL is
        // passed over before its Notify_Type and Acked_Transitions are read, so a problem with
        // those does not fail the request.
        if (EventState{*state} == EventState::NORMAL) continue;
        auto notify_type = read_enumerated(object, P::NOTIFY_TYPE);
        if (!notify_type) return failed(notify_type.error());
        if (*notify_type != notify_type_alarm) continue;
        auto acked = read_required(object, P::ACKED_TRANSITIONS);
        if (!acked) return failed(acked.error());
        // Makes sure the value is a well-formed BitString before the entry below dereferences it
        // as one.
        if (!canonical_transition_set(*acked)) {
            return failed("Acked_Transitions is not a canonical three-bit BitString");
        }
        summary.entries.push_back({own, EventState{*state}, *acked->as<V::BitString>()});
    }
    // Encoded into a buffer of its own, so `ack` gains nothing when encoding fails.
    ByteBuffer encoded;
    if (auto written = GetAlarmSummaryAck::encode(summary, encoded); !written) return written;
    ack.append(encoded.span());
    return {};
}

// GetAlarmSummary has no parameters, so the request octets are accepted but not looked at.
Result<void> read_alarm_summary(const ObjectDatabase& database, std::span<const std::uint8_t>, ByteBuffer& ack) {
    return handle_get_alarm_summary(database, ack);
}

}  // namespace bacnet
