// Intrinsic reporting: evaluation and commit with no wait in between,
// delivery after.
#include "events/intrinsic_reporting.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "events/event_payloads.hpp"
#include "events/event_timestamps.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

constexpr std::string_view intrinsic_reporting_target = "bacnet_server::event_notifications";

/// The object's Notification_Class; 0 when it is not an Unsigned class
/// number.
std::uint32_t notification_class_of(const BACnetObject& object) {
    const auto value = object.read_property(PropertyIdentifier::NOTIFICATION_CLASS, std::nullopt);
    if (!value) return 0;
    const auto* number = value->as<PropertyValue::Unsigned>();
    // The range test has to come before the cast, which would otherwise wrap: 4294967297 would
    // turn into class 1.
    if (number == nullptr || number->value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(number->value);
}

/// The transition an evaluation or a tick proposed, made ready for delivery
/// (committed first when the object takes commits); none when there is
/// nothing to send.
std::optional<ResolvedIntrinsicTransition> resolve_proposal(ObjectDatabase& database, ObjectIdentifier object,
                                                            bool commits, const EventStateChange& proposal) {
    // An object that takes no commits has no stored text or time stamp to read back here, so its
    // proposal goes on in the plain form, with just the two states and the event type.
    if (!commits) {
        if (!proposal.notify) return std::nullopt;
        return ResolvedIntrinsicTransition{
            ResolvedIntrinsicTransition::Plain{proposal.from, proposal.to, proposal.event_type}};
    }
    // The commit runs before the notify flag is looked at. A transition that is not to be sent
    // therefore still changes the object and still uses up its sequence number, if it was staged
    // with one.
    auto committed = commit_intrinsic_transition(database, object, proposal);
    // A transition whose Event_Enable bit is clear is kept in the object but
    // not sent; neither is one whose event values were rejected.
    if (!committed || !proposal.notify) return std::nullopt;
    // The get cannot throw, because commit_intrinsic_transition builds no other form than
    // Committed.
    if (!std::get<ResolvedIntrinsicTransition::Committed>(committed->form).event_values) return std::nullopt;
    return committed;
}

}  // namespace

std::string intrinsic_event_message_text(ObjectIdentifier object, const EventStateChange& transition) {
    return fmt::format("{}: {} -> {}", object, transition.from, transition.to);
}

std::optional<ResolvedIntrinsicTransition> commit_intrinsic_transition(ObjectDatabase& database,
                                                                       ObjectIdentifier object,
                                                                       const EventStateChange& transition) {
    // The target state alone selects the transition. The same index then serves the
    // acknowledgement lookup, the commit and the history read-back, so all three speak of the same
    // transition.
    const EventTransition index = transition_to(transition.to);
    const BACnetObject* found = database.get(object);
    if (found == nullptr) return std::nullopt;
    // This is settled before the commit because the commit record carries it into the object. The
    // same value later goes into the notification, so the object and its recipients agree on
    // whether an acknowledgement is due.
    const bool ack_required =
        resolve_transition_priority_ack(database, notification_class_of(*found), index).ack_required;

    // The stamp must be known for the commit, but its number may be used up only if the commit
    // succeeds. With the counter at 7, an accepted commit is stamped 7 and leaves 8, while a
    // refused one leaves 7 for the next transition. A co_await between here and the confirmation
    // would let the counter move and break this.
    const StagedEventTimestamp staged = stage_event_timestamp(database);
    std::string message_text = intrinsic_event_message_text(object, transition);

    // The first lookup gave a const object, which is enough for reading the class. The commit
    // needs a mutable one, and this pointer is used again for the history read-back.
    BACnetObject* target_object = database.get_mut(object);
    EventReporter* reporter = target_object != nullptr ? target_object->as<EventReporter>() : nullptr;
    if (reporter == nullptr) return std::nullopt;
    const EventCommitResult committed = reporter->commit_event_transition(EventTransitionCommit{
        .message_text = message_text,
        .expected_state = transition.from,
        .target_state = transition.to,
        .timestamp = staged.timestamp,
        .ack_required = ack_required,
        .transition = index,
    });
    if (!committed) {
        // The reserved sequence number, if any, stays free.
        BACNET_LOG(debug, intrinsic_reporting_target, "Intrinsic transition commit rejected", ("oid", object),
                   ("error", committed.error().text()));
        return std::nullopt;
    }

    (void)confirm_event_timestamp(database, staged);
    // The text and the time stamp are read back from the object, not taken from the locals above,
    // so the notification carries what the object stored. When this read fails the commit stands
    // and the number is used; just the notification is dropped.
    auto history = read_committed_history_snapshot(*target_object, index, false);
    if (!history) {
        BACNET_LOG(debug, intrinsic_reporting_target,
                   "Committed intrinsic history projection rejected; suppressing distribution",
                   ("oid", object), ("coordinate", transition_name(index)));
        return std::nullopt;
    }

    // Anything to or from FAULT is a change of reliability to the recipients.
    const EventType event_type = transition.from == EventState::FAULT || transition.to == EventState::FAULT
                                     ? EventType::CHANGE_OF_RELIABILITY
                                     : transition.event_type;
    // The projection runs after the commit and uses the event type chosen above. A transition from
    // HIGH_LIMIT to FAULT thus asks for the values of CHANGE_OF_RELIABILITY, not those of the
    // object's own event type.
    std::optional<CommittedNotificationPayload> event_values;
    if (const BACnetObject* current = database.get(object)) {
        event_values = project_intrinsic_payload(*current, transition.from, transition.to, event_type);
    }
    if (!event_values) {
        BACNET_LOG(debug, intrinsic_reporting_target,
                   "Committed intrinsic Event Values projection rejected; suppressing distribution",
                   ("oid", object), ("event_type", event_type));
    }

    // A result is returned even without event values, since the commit has taken place;
    // resolve_proposal then decides that there is nothing to send. The clock state comes from the
    // staging, as the confirmation returns the stamp alone.
    return ResolvedIntrinsicTransition{ResolvedIntrinsicTransition::Committed{
        .stamp = EventStamp{std::move(history->message_text), std::move(history->time_stamp), staged.clock},
        .event_values = std::move(event_values),
        .from_state = transition.from,
        .to_state = transition.to,
        .event_type = event_type,
        .ack_required = ack_required,
    }};
}

boost::asio::awaitable<void> fire_event_notifications_with_bindings(ServerState& state, ObjectIdentifier object) {
    // Declared outside the block so that the object pointers end with the block. None of them is
    // held across the send below, during which other work on the strand may change the database.
    std::optional<ResolvedIntrinsicTransition> ready;
    {
        BACnetObject* object_found = state.database.get_mut(object);
        IntrinsicReporter* found = object_found != nullptr ? object_found->as<IntrinsicReporter>() : nullptr;
        if (found == nullptr) co_return;
        const bool commits = found->supports_intrinsic_transition_commit();
        const auto proposal = found->evaluate_intrinsic_reporting();
        if (!proposal) co_return;
        ready = resolve_proposal(state.database, object, commits, *proposal);
    }
    if (!ready) co_return;
    co_await build_and_send_event_notification_with_bindings(state, object, EventDeliveryTransition{std::move(*ready)});
}

boost::asio::awaitable<void> tick_intrinsic_reporting(ServerState& state) {
    // The proposals of all objects are gathered before the first send. If sending were part of the
    // first loop, a slow delivery would hold up the time delays of the objects after it, and the
    // database could change in the middle of the pass.
    std::vector<std::pair<ObjectIdentifier, ResolvedIntrinsicTransition>> ready;
    {
        for (const ObjectIdentifier object : state.database.list_objects()) {
            BACnetObject* object_found = state.database.get_mut(object);
            // An object that has gone or does not report intrinsically is skipped, and the pass
            // goes on with the next one.
            IntrinsicReporter* found = object_found != nullptr ? object_found->as<IntrinsicReporter>() : nullptr;
            if (found == nullptr) continue;
            const bool commits = found->supports_intrinsic_transition_commit();
            const auto proposal = found->tick_intrinsic_reporting();
            if (!proposal) continue;
            if (auto resolved = resolve_proposal(state.database, object, commits, *proposal)) {
                ready.emplace_back(object, std::move(*resolved));
            }
        }
    }
    // Deliveries go out one after another in visiting order. An entry names its object by
    // identifier and owns its transition, so it holds no pointer that could dangle if the object
    // is deleted during an earlier wait.
    for (auto& [object, transition] : ready) {
        co_await build_and_send_event_notification_with_bindings(state, object,
                                                                 EventDeliveryTransition{std::move(transition)});
    }
}

}  // namespace bacnet
