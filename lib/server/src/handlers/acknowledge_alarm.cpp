/*
 * Applies an acknowledgement to the object that reported the event and works out whether others
 * should be told of it. The object's reporter accepts or refuses the request, and its answer
 * becomes an outcome holding the states, the event type and a decision. An outcome decided as Send
 * turns into a notification, which is placed in the call's follow-ups and not sent here, so the
 * reply does not wait for its delivery.
 */
#include "handlers/alarm_acknowledgement.hpp"

#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/object.hpp"
#include "transactions/confirmed_response.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/acknowledge_alarm.hpp"
#include "handlers.hpp"

#include <utility>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using Decision = AcknowledgmentNotificationDecision;

// Whether the object notifies the acknowledged transition, from its
// Event_Enable; undetermined when the object takes no part in event
// reporting or its Event_Enable does not read as a transition set.
Decision notification_decision(const BACnetObject& object, EventState to_state,
                               const std::optional<EnrollmentSummaryCapability>& capability) {
    if (!capability) return Decision::Undetermined;
    const auto event_enable = object.read_property(P::EVENT_ENABLE, std::nullopt);
    if (!event_enable) return Decision::Undetermined;
    const auto bits = canonical_transition_bits(*event_enable);
    if (!bits) return Decision::Undetermined;
    return (*bits & transition_bit(transition_to(to_state))) != 0 ? Decision::Send : Decision::DoNotSend;
}

}  // namespace

std::optional<std::uint8_t> canonical_transition_bits(const PropertyValue& value) noexcept {
    const auto* bits = value.as<PropertyValue::BitString>();
    // Three flags in one octet leave five unused bits, and these must be zero. 0xA0 is accepted,
    // while 0xA1 is refused, as is a string of another length.
    if (bits == nullptr || bits->unused_bits != 5 || bits->data.size() != 1 || (bits->data[0] & 0x1F) != 0) {
        return std::nullopt;
    }
    std::uint8_t transitions = 0;
    for (unsigned transition = 0; transition < 3; ++transition) {
        // The order of the bits is mirrored: the first flag is the highest bit of the octet but
        // the lowest of the result. 0x80 gives 1, 0x20 gives 4 and 0xC0 gives 3.
        if ((bits->data[0] & (0x80u >> transition)) != 0) transitions |= static_cast<std::uint8_t>(1u << transition);
    }
    return transitions;
}

Result<AcknowledgeAlarmOutcome> handle_acknowledge_alarm(ObjectDatabase& database,
                                                         std::span<const std::uint8_t> data) {
    auto request = AcknowledgeAlarmRequest::decode(data);
    if (!request) return fail(request.error());
    BACnetObject* object = database.get_mut(request->event_object_identifier);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    EventReporter* reporter = object->as<EventReporter>();
    if (reporter == nullptr) return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
    auto acknowledged = reporter->acknowledge(request->event_state_acknowledged, request->timestamp);
    // A refusal by the reporter goes to the client as it is; from here on the acknowledgement has
    // been accepted and the rest just describes it.
    if (!acknowledged) return fail(acknowledged.error());

    AcknowledgeAlarmOutcome outcome;
    outcome.event_object = request->event_object_identifier;
    outcome.to_state = acknowledged->acknowledged_state;
    // Without the earlier state a notification could not be filled in, so the outcome returns with
    // its decision as initialised. The request still counts as a success.
    if (!acknowledged->from_state) return outcome;
    outcome.from_state = *acknowledged->from_state;
    const auto capability = reporter->enrollment_summary();
    outcome.decision = notification_decision(*object, outcome.to_state, capability);
    // FAULT on either side overrides the object's own event type. Intrinsic commits follow the
    // same rule, so the acknowledgement is announced under the same type as the transition it
    // answers.
    if (outcome.to_state == EventState::FAULT || outcome.from_state == EventState::FAULT) {
        outcome.event_type = EventType::CHANGE_OF_RELIABILITY;
    } else if (capability) {
        outcome.event_type = capability->event_type;
    }
    return outcome;
}

std::optional<NotificationTransition> acknowledgment_notification(const AcknowledgeAlarmOutcome& outcome) {
    // Undetermined is handled like DoNotSend: a notification needs a positive decision.
    if (outcome.decision != Decision::Send) return std::nullopt;
    // The stamp is left empty, so the time stamp of the acknowledged transition is not passed off
    // as that of the acknowledgement. The notification itself asks for no acknowledgement, which
    // would otherwise call for another in turn.
    return NotificationTransition{.stamp = std::nullopt,
                                  .event_values = std::nullopt,
                                  .from_state = outcome.from_state,
                                  .to_state = outcome.to_state,
                                  .event_type = outcome.event_type,
                                  .is_ack_notification = true,
                                  .ack_required = false};
}

boost::asio::awaitable<Apdu> serve_acknowledge_alarm(ConfirmedServiceCall& call) {
    Result<AcknowledgeAlarmOutcome> outcome;
    {
        outcome = handle_acknowledge_alarm(call.state.database, call.data());
    }
    if (!outcome) co_return call.refusal(outcome.error());
    if (auto notification = acknowledgment_notification(*outcome)) {
        // This is reached only after a successful acknowledgement, so a refused request leaves no
        // follow-up behind.
        call.follow_ups.acknowledgment_notification.emplace(outcome->event_object, std::move(*notification));
    }
    co_return call.success();
}

}  // namespace bacnet
