/*
 * Answers which event-reporting objects match a peer's filters, with their state, event type,
 * priority and notification class. `project_enrollment` gathers one object's entry together with
 * the facts the filters need, and `passes_filters` then decides whether it is listed. The
 * projection has three outcomes: an entry, nothing for an object that takes no part, or a reason
 * that fails the whole request. Because it comes before the filters, an unreadable object fails
 * the request even if a filter would have dropped it.
 */
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "handlers/alarm_queries.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "handlers.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view enrollment_summary_failed = "GetEnrollmentSummary projection failed";

/// The acknowledgment filter of GetEnrollmentSummary.
enum class AcknowledgmentFilter : std::uint32_t { All = 0, Acked = 1, NotAcked = 2 };

// ACTIVE admits whatever is not NORMAL, FAULT included, while OFFNORMAL, FAULT and NORMAL each
// admit just the state of that name. A filter value outside the five admits nothing.
bool event_state_passes(EnrollmentSummaryEventStateFilter filter, EventState state) noexcept {
    using F = EnrollmentSummaryEventStateFilter;
    if (filter == F::OFFNORMAL) return state == EventState::OFFNORMAL;
    if (filter == F::FAULT) return state == EventState::FAULT;
    if (filter == F::NORMAL) return state == EventState::NORMAL;
    if (filter == F::ALL) return true;
    if (filter == F::ACTIVE) return state != EventState::NORMAL;
    return false;
}

// Acked needs all transition bits set; a single clear bit makes the object NotAcked. A number
// outside the three filters behaves like All, as the switch falls through to the final return.
bool acknowledgment_passes(std::uint32_t filter, std::uint8_t acked) noexcept {
    const bool all_acked = acked == all_transition_bits;
    switch (static_cast<AcknowledgmentFilter>(filter)) {
        case AcknowledgmentFilter::Acked:
            return all_acked;
        case AcknowledgmentFilter::NotAcked:
            return !all_acked;
        case AcknowledgmentFilter::All:
            break;
    }
    return true;
}

// The entry as it goes into the answer, plus two facts that are tested by the filters but not
// sent: the acknowledged transition bits and whether the recipient filter matched.
struct EnrollmentProjection {
    EnrollmentSummaryEntry entry;
    std::uint8_t acked = 0;
    bool recipient_matches = true;
};

// The entry of an object that takes part, with what the filters test; none
// for one that takes no part or whose event detection is off.
Projected<std::optional<EnrollmentProjection>> project_enrollment(const ObjectDatabase& database,
                                                                  const BACnetObject& object,
                                                                  const std::optional<RecipientFilter>& recipient) {
    // Takes part only if the object is an event reporter and also offers an enrollment summary.
    // Both misses are plain absences, not errors.
    const auto* reporter = object.as<EventReporter>();
    if (reporter == nullptr) return std::nullopt;
    const auto capability = reporter->enrollment_summary();
    if (!capability) return std::nullopt;
    const auto listed = object.property_list();
    auto enabled = event_detection_enabled(object, listed);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return std::nullopt;

    auto state_value = read_required(object, P::EVENT_STATE);
    if (!state_value) return std::unexpected(std::move(state_value.error()));
    const auto* state = state_value->as<V::Enumerated>();
    if (state == nullptr) return std::unexpected(ProjectionReason("Event_State is not Enumerated"));
    auto acked_value = read_required(object, P::ACKED_TRANSITIONS);
    if (!acked_value) return std::unexpected(std::move(acked_value.error()));
    const auto acked = canonical_transition_set(*acked_value);
    if (!acked) return std::unexpected(ProjectionReason("Acked_Transitions is not a canonical three-bit BitString"));

    // The transition is passed on when the notification class is resolved. A `last_transition`
    // above ToNormal's number means none has been committed; ToNormal then stands in, provided the
    // state is NORMAL and all transitions are acknowledged.
    EventTransition transition = EventTransition::ToNormal;
    if (capability->last_transition <= static_cast<std::uint8_t>(EventTransition::ToNormal)) {
        transition = static_cast<EventTransition>(capability->last_transition);
    } else if (EventState{state->value} != EventState::NORMAL || *acked != all_transition_bits) {
        // Nothing committed yet: the object must still be as it started.
        return std::unexpected(ProjectionReason("no committed transition and initial event invariants are inconsistent"));
    }

    auto class_value = read_required(object, P::NOTIFICATION_CLASS);
    if (!class_value) return std::unexpected(std::move(class_value.error()));
    const auto* class_number = class_value->as<V::Unsigned>();
    if (class_number == nullptr) return std::unexpected(ProjectionReason("Notification_Class is not Unsigned32"));
    // Must come before the narrowing cast: 4294967296 would otherwise turn into 0 and pick a
    // different notification class.
    if (class_number->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ProjectionReason("Notification_Class exceeds Unsigned32"));
    }
    const auto number = static_cast<std::uint32_t>(class_number->value);
    auto resolved = resolve_enrollment_summary_class_internal(database, number, transition, recipient);
    if (!resolved && resolved.error() == EnrollmentSummaryClassProjectionError::MissingInstance) {
        // Reported without its class, as its own notifications go: at the
        // lowest priority, enrolled with no recipient.
        resolved = EnrollmentSummaryClassProjection{priority_without_class, !recipient};
    }
    if (!resolved) {
        return std::unexpected(fmt::format("Notification Class {} projection failed: {}", number,
                                           projection_error_text(resolved.error())));
    }
    // The entry keeps the class number the object names, even when no such class exists.
    return EnrollmentProjection{
        {object.object_identifier(), capability->event_type, EventState{state->value}, resolved->priority, number},
        *acked,
        resolved->recipient_matches};
}

// An entry must pass all the filters, and an optional one the request leaves out does not restrict
// anything. The acknowledgment filter is not optional and is tested each time.
bool passes_filters(const GetEnrollmentSummaryRequest& request, const EnrollmentProjection& projection) noexcept {
    const EnrollmentSummaryEntry& entry = projection.entry;
    if (!acknowledgment_passes(request.acknowledgment_filter, projection.acked)) return false;
    if (!projection.recipient_matches) return false;
    if (request.event_state_filter && !event_state_passes(*request.event_state_filter, entry.event_state)) {
        return false;
    }
    if (request.event_type_filter && *request.event_type_filter != entry.event_type) return false;
    // Both bounds are inclusive: with a range of 10 to 20, priorities 10 and 20 are kept and 21 is
    // dropped.
    if (request.priority_filter && (entry.priority < request.priority_filter->min_priority ||
                                    entry.priority > request.priority_filter->max_priority)) {
        return false;
    }
    if (request.notification_class_filter && *request.notification_class_filter != entry.notification_class) {
        return false;
    }
    return true;
}

}  // namespace

Result<void> handle_get_enrollment_summary(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                           ByteBuffer& ack) {
    auto decoded = GetEnrollmentSummaryRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    std::optional<RecipientFilter> recipient;
    // Left empty when the request has no enrollment filter, which `project_enrollment` reads as no
    // restriction by recipient.
    if (decoded->enrollment_filter) {
        recipient = RecipientFilter{decoded->enrollment_filter->recipient,
                                    decoded->enrollment_filter->process_identifier};
    }

    GetEnrollmentSummaryAck summary;
    for (const auto& entry : database.iter_objects()) {
        const BACnetObject& object = entry.second;
        auto projection = project_enrollment(database, object, recipient);
        if (!projection) {
            return fail(operational_problem(enrollment_summary_failed, object.object_identifier(), projection.error()));
        }
        // The first test asks whether the object takes part at all, and must precede the second
        // dereference, which reaches the projection itself.
        if (*projection && passes_filters(*decoded, **projection)) summary.entries.push_back((*projection)->entry);
    }
    // A buffer of its own keeps a partly encoded list out of `ack` if encoding fails.
    ByteBuffer encoded;
    if (auto written = GetEnrollmentSummaryAck::encode(summary, encoded); !written) return written;
    ack.append(encoded.span());
    return {};
}

}  // namespace bacnet
