/*
 * Answers the GetEventInformation, GetAlarmSummary and GetEnrollmentSummary requests by walking
 * the object database and projecting participating objects into summary entries. Read helpers turn
 * a property into a typed value or a reason text, projection functions combine those values, and
 * the handlers select entries, encode them and append the result to the caller's buffer. Objects
 * that take no part are skipped, but a failed projection ends the whole request with a logged
 * reason. No state is kept between requests: a GetEventInformation answer cut to its size budget
 * is continued by a new request naming the last object received, which relies on a fixed object
 * order.
 */
#include "bacnet/server/handlers/alarm_queries.hpp"

#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/log.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/server/confirmed_response.hpp"
#include "bacnet/services/event_notification.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "bacnet/services/get_event_information.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view target = "bacnet_server::alarm_queries";

constexpr std::string_view event_information_failed = "GetEventInformation projection failed";
constexpr std::string_view alarm_summary_failed = "GetAlarmSummary projection failed";
constexpr std::string_view enrollment_summary_failed = "GetEnrollmentSummary projection failed";

/// The acknowledgment filter of GetEnrollmentSummary.
enum class AcknowledgmentFilter : std::uint32_t { All = 0, Acked = 1, NotAcked = 2 };

/// Why an object could not be projected; it fails the whole request.
using Reason = std::string;
// The error side is text for the log, unlike Result, whose error becomes the reply. The handlers
// turn one into the other through operational_problem, so a Reason never reaches the requester.
template <class T>
using Projected = std::expected<T, Reason>;

/// The warning of a failed projection, and the error the request gets.
Error operational_problem(std::string_view message, ObjectIdentifier object, std::string_view reason) {
    BACNET_LOG(warn, target, message, ("object_identifier", object), ("reason", reason));
    // The same class and code are returned whatever the reason, so the log line is the only place
    // that tells which object and property failed.
    return Error::protocol(ErrorClass::DEVICE.value, ErrorCode::OPERATIONAL_PROBLEM.value);
}

std::string property_label(PropertyIdentifier property) {
    const std::string_view name = property.name();
    // A property without a known name is shown by its number, so the reason text still identifies
    // it.
    return name.empty() ? std::to_string(property.value) : std::string(name);
}

bool lists(const std::vector<PropertyIdentifier>& properties, PropertyIdentifier property) {
    return std::ranges::find(properties, property) != properties.end();
}

// The whole property; a refused read is a projection failure.
Projected<V> read_required(const BACnetObject& object, PropertyIdentifier property) {
    auto value = object.read_property(property, std::nullopt);
    if (!value) {
        return std::unexpected(
            fmt::format("required property {} is unreadable: {}", property_label(property), value.error()));
    }
    // The value is moved out of the local result because returning *value plainly would copy it,
    // lists and strings included.
    return std::move(*value);
}

Projected<std::uint32_t> read_enumerated(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* enumerated = value->as<V::Enumerated>();
    if (enumerated == nullptr) {
        return std::unexpected(fmt::format("required property {} is not Enumerated", property_label(property)));
    }
    // The raw number is passed on without a range check; callers that need an EventState wrap it
    // themselves.
    return enumerated->value;
}

Projected<std::uint32_t> read_unsigned_u32(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* number = value->as<V::Unsigned>();
    if (number == nullptr) {
        return std::unexpected(fmt::format("required property {} is not Unsigned", property_label(property)));
    }
    // This check must come before the cast below: 4294967296 would otherwise be cut to 0 and be
    // taken for notification class 0.
    if (number->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("required property {} exceeds Unsigned32", property_label(property)));
    }
    return static_cast<std::uint32_t>(number->value);
}

// One data octet, five unused bits, and those bits zero: the three flags as
// a transition set (bit 0 to-offnormal, bit 1 to-fault, bit 2 to-normal),
// read from the octet's most significant bit down.
std::optional<std::uint8_t> canonical_transition_set(const V& value) {
    const auto* bits = value.as<V::BitString>();
    // The size test has to precede the look at data[0], since an empty bit string has no first
    // octet. With five unused bits 0xA0 is accepted, while 0xA1 is refused because an unused bit
    // is set.
    if (bits == nullptr || bits->unused_bits != 5 || bits->data.size() != 1 || (bits->data[0] & 0x1F) != 0) {
        return std::nullopt;
    }
    const std::uint8_t octet = bits->data[0];
    std::uint8_t set = 0;
    // The first flag of a bit string is the octet's top bit, whereas the set counts from the
    // lowest, so the order is reversed flag by flag. For example, 0xA0 has the first and third
    // flags on and gives bits 0 and 2, the value 5.
    if ((octet & 0x80) != 0) set |= transition_bit(EventTransition::ToOffnormal);
    if ((octet & 0x40) != 0) set |= transition_bit(EventTransition::ToFault);
    if ((octet & 0x20) != 0) set |= transition_bit(EventTransition::ToNormal);
    return set;
}

Projected<std::uint8_t> read_transition_bits(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = canonical_transition_set(*value)) return *set;
    return std::unexpected(
        fmt::format("required property {} is not a canonical three-bit BitString", property_label(property)));
}

// Whether the object takes part: true unless it has an Event_Detection_Enable
// that reads false.
Projected<bool> event_detection_enabled(const BACnetObject& object, const std::vector<PropertyIdentifier>& listed) {
    // A missing property means enabled, but one that is listed and then cannot be read, or is not
    // Boolean, is a failure and not a default.
    if (!lists(listed, P::EVENT_DETECTION_ENABLE)) return true;
    auto value = read_required(object, P::EVENT_DETECTION_ENABLE);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* enabled = value->as<V::Boolean>();
    if (enabled == nullptr) return std::unexpected(Reason("Event_Detection_Enable is not Boolean"));
    return enabled->value;
}

// --- GetEventInformation ---------------------------------------------------

// Objects order by type × 2^22 + instance as an unsigned 32-bit number.
std::uint32_t order_key(ObjectIdentifier object) noexcept {
    // The instance fills the low 22 bits, so the type decides first and the instance breaks ties.
    // Type 8 with instance 5 gives 33554432 + 5 = 33554437, which sorts below type 9 with instance
    // 0.
    return static_cast<std::uint32_t>(object.object_type.value << 22) + object.instance;
}

constexpr std::array<std::string_view, 3> transition_labels{"TO_OFFNORMAL", "TO_FAULT", "TO_NORMAL"};

// A raw BACnetTimeStamp filling the element exactly, or an Unsigned that
// stands for a sequence number.
std::optional<BACnetTimeStamp> event_time_stamp(const V& element) {
    if (const auto* raw = element.as<V::ApplicationData>()) {
        return decode_exactly(raw->octets, decode_timestamp_choice);
    }
    // The bound makes the narrowing below lossless: 65535 is kept, while 65536 gives no timestamp
    // and so fails the projection instead of wrapping to 0.
    if (const auto* number = element.as<V::Unsigned>(); number != nullptr && number->value <= 0xFFFF) {
        return BACnetTimeStamp{static_cast<std::uint16_t>(number->value)};
    }
    return std::nullopt;
}

Projected<std::array<BACnetTimeStamp, 3>> read_event_time_stamps(const BACnetObject& object) {
    auto value = read_required(object, P::EVENT_TIME_STAMPS);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* list = value->as<V::List>();
    if (list == nullptr) return std::unexpected(Reason("Event_Time_Stamps is not a three-item List"));
    // The exact count is required before the loop indexes items 0 to 2. The position in the list
    // decides which transition a stamp belongs to, in the order of transition_labels.
    if (list->items.size() != 3) {
        return std::unexpected(Reason("Event_Time_Stamps does not contain exactly three items"));
    }
    std::array<BACnetTimeStamp, 3> stamps;
    for (std::size_t i = 0; i < 3; ++i) {
        auto stamp = event_time_stamp(list->items[i]);
        if (!stamp) return std::unexpected(fmt::format("invalid {} event timestamp", transition_labels[i]));
        stamps[i] = *stamp;
    }
    return stamps;
}

Projected<std::uint32_t> read_priority_coordinate(std::string_view label, const V& value) {
    const auto* number = value.as<V::Unsigned>();
    if (number == nullptr) return std::unexpected(fmt::format("Notification Class {} Priority is not Unsigned", label));
    // 255 is accepted and 256 refused. The comparison is made on the full value, before it is
    // narrowed.
    if (number->value > 255) return std::unexpected(fmt::format("Notification Class {} Priority exceeds 255", label));
    return static_cast<std::uint32_t>(number->value);
}

// The priorities of the one Notification Class object whose Notification_Class
// property holds `number`; those that do not answer it readably are passed by.
Projected<std::array<std::uint32_t, 3>> read_notification_class_priorities(const ObjectDatabase& database,
                                                                           std::uint32_t number) {
    const BACnetObject* match = nullptr;
    // The loop goes on after the first match so that a second object claiming the same number is
    // noticed. Two matches are an error, because the priorities would otherwise depend on which
    // object came first.
    for (const ObjectIdentifier candidate : database.find_by_type(ObjectType::NOTIFICATION_CLASS)) {
        const BACnetObject* object = database.get(candidate);
        if (object == nullptr) continue;
        auto value = object->read_property(P::NOTIFICATION_CLASS, std::nullopt);
        if (!value) continue;
        const auto* class_number = value->as<V::Unsigned>();
        // The comparison uses the unnarrowed value, so a stored number too large for 32 bits can't
        // match by truncation.
        if (class_number == nullptr || class_number->value != number) continue;
        if (match != nullptr) {
            return std::unexpected(fmt::format("multiple Notification Class objects match {}", number));
        }
        match = object;
    }
    if (match == nullptr) return std::unexpected(fmt::format("no Notification Class object matches {}", number));

    // Priority is read from the matching object only, after the scan, so a bad Priority in some
    // other Notification Class has no effect on this request.
    auto value = read_required(*match, P::PRIORITY);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* list = value->as<V::List>();
    if (list == nullptr) return std::unexpected(Reason("Notification Class Priority is not a three-item List"));
    if (list->items.size() != 3) {
        return std::unexpected(Reason("Notification Class Priority does not contain exactly three items"));
    }
    std::array<std::uint32_t, 3> priorities{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto priority = read_priority_coordinate(transition_labels[i], list->items[i]);
        if (!priority) return std::unexpected(std::move(priority.error()));
        priorities[i] = *priority;
    }
    return priorities;
}

// These six together decide whether an object reports events. One missing from the property list
// means the object is silently left out; one that is listed but unreadable fails the request, so
// both cases must stay distinct.
constexpr std::array<PropertyIdentifier, 6> event_reporting_properties{
    P::EVENT_STATE, P::ACKED_TRANSITIONS, P::EVENT_TIME_STAMPS, P::NOTIFY_TYPE, P::EVENT_ENABLE,
    P::NOTIFICATION_CLASS};

// The summary of an event-reporting object, none for any other object or
// one whose event detection is off. Every property is read, whether or not
// the summary will be listed.
Projected<std::optional<EventSummary>> project_event_summary(const ObjectDatabase& database,
                                                             const BACnetObject& object) {
    const auto listed = object.property_list();
    for (const PropertyIdentifier property : event_reporting_properties) {
        if (!lists(listed, property)) return std::nullopt;
    }
    EventSummary summary;
    summary.object_id = object.object_identifier();
    // Detection is tested before the other properties are read, so an object with detection off
    // can't fail the request through a malformed state or timestamp.
    auto enabled = event_detection_enabled(object, listed);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return std::nullopt;

    auto state = read_enumerated(object, P::EVENT_STATE);
    if (!state) return std::unexpected(std::move(state.error()));
    summary.event_state = EventState{*state};
    auto acked = read_transition_bits(object, P::ACKED_TRANSITIONS);
    if (!acked) return std::unexpected(std::move(acked.error()));
    summary.acknowledged_transitions = *acked;
    auto stamps = read_event_time_stamps(object);
    if (!stamps) return std::unexpected(std::move(stamps.error()));
    summary.event_time_stamps = *stamps;
    auto notify_type = read_enumerated(object, P::NOTIFY_TYPE);
    if (!notify_type) return std::unexpected(std::move(notify_type.error()));
    summary.notify_type = *notify_type;
    auto enable = read_transition_bits(object, P::EVENT_ENABLE);
    if (!enable) return std::unexpected(std::move(enable.error()));
    summary.event_enable = *enable;
    auto class_number = read_unsigned_u32(object, P::NOTIFICATION_CLASS);
    if (!class_number) return std::unexpected(std::move(class_number.error()));
    // The class is resolved even for an object that is normal and fully acknowledged. A class
    // number that no Notification Class object holds therefore fails the request although the
    // object itself would not have been listed.
    auto priorities = read_notification_class_priorities(database, *class_number);
    if (!priorities) return std::unexpected(std::move(priorities.error()));
    summary.event_priorities = *priorities;
    return summary;
}

// Encodes into a buffer of its own, so that summaries_within can measure a trial answer and the
// handler can append a finished one without touching the reply early.
Result<ByteBuffer> encode_event_information(std::span<const EventSummary> summaries, bool more_events) {
    GetEventInformationAck ack{{summaries.begin(), summaries.end()}, more_events};
    ByteBuffer buffer;
    if (auto encoded = GetEventInformationAck::encode(ack, buffer); !encoded) return fail(std::move(encoded.error()));
    return buffer;
}

// How many summaries, from the front, the answer carries within `budget`:
// all when they fit; else the most whose encoding with more-events set fits,
// never fewer than one.
Result<std::size_t> summaries_within(std::span<const EventSummary> summaries, std::size_t budget) {
    // The full list is tried first, with more-events false, because that is how it would be sent.
    // The list must not be empty: the search below starts from size() - 1, which would wrap
    // around. The handler checks this before calling.
    auto whole = encode_event_information(summaries, false);
    if (!whole) return fail(std::move(whole.error()));
    if (whole->size() <= budget || summaries.size() == 1) return summaries.size();
    std::size_t lo = 0;
    std::size_t hi = summaries.size() - 1;
    // Binary search for the largest prefix that fits, relying on the encoding growing with the
    // number of summaries. With five summaries of which two fit, lo and hi start at 0 and 4; mid 2
    // fits and raises lo to 2, mid 3 is too large and lowers hi to 2, and the loop ends with 2.
    while (lo < hi) {
        // The midpoint is rounded up because lo moves to mid itself. Rounded down, lo 2 and hi 3
        // would give mid 2 again and the loop would never end. Rounding up also means a trial has
        // at least one summary.
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        auto trial = encode_event_information(summaries.first(mid), true);
        if (!trial) return fail(std::move(trial.error()));
        if (trial->size() > budget) {
            hi = mid - 1;
        } else {
            lo = mid;
        }
    }
    // lo stays 0 when not even one summary fits. One is still returned, although it exceeds the
    // budget, because an empty answer with more-events set would give the client no object
    // identifier to continue from.
    return std::max<std::size_t>(lo, 1);
}

// --- GetEnrollmentSummary ----------------------------------------------------

bool event_state_passes(EnrollmentSummaryEventStateFilter filter, EventState state) noexcept {
    using F = EnrollmentSummaryEventStateFilter;
    if (filter == F::OFFNORMAL) return state == EventState::OFFNORMAL;
    if (filter == F::FAULT) return state == EventState::FAULT;
    if (filter == F::NORMAL) return state == EventState::NORMAL;
    if (filter == F::ALL) return true;
    // Active covers every state other than NORMAL, so FAULT passes here as well as under its own
    // filter.
    if (filter == F::ACTIVE) return state != EventState::NORMAL;
    // A filter value that is none of the five above lets no object through.
    return false;
}

bool acknowledgment_passes(std::uint32_t filter, std::uint8_t acked) noexcept {
    // A single unacknowledged transition is enough to count as not acknowledged: the set 6, which
    // lacks to-offnormal, passes NotAcked and not Acked.
    const bool all_acked = acked == all_transition_bits;
    switch (static_cast<AcknowledgmentFilter>(filter)) {
        case AcknowledgmentFilter::Acked:
            return all_acked;
        case AcknowledgmentFilter::NotAcked:
            return !all_acked;
        case AcknowledgmentFilter::All:
            break;
    }
    // Reached by All and also by a number outside the three named values, which matches no case
    // and so filters nothing.
    return true;
}

// Only entry goes into the answer. The other two fields carry what passes_filters needs to know
// but the entry has no place for.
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
    // The capability decides participation here, not the property list as in the other two
    // services. It also supplies the event type and the last transition used below.
    const auto capability = object.enrollment_summary_capability_internal();
    if (!capability) return std::nullopt;
    const auto listed = object.property_list();
    auto enabled = event_detection_enabled(object, listed);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return std::nullopt;

    auto state_value = read_required(object, P::EVENT_STATE);
    if (!state_value) return std::unexpected(std::move(state_value.error()));
    const auto* state = state_value->as<V::Enumerated>();
    if (state == nullptr) return std::unexpected(Reason("Event_State is not Enumerated"));
    auto acked_value = read_required(object, P::ACKED_TRANSITIONS);
    if (!acked_value) return std::unexpected(std::move(acked_value.error()));
    const auto acked = canonical_transition_set(*acked_value);
    if (!acked) return std::unexpected(Reason("Acked_Transitions is not a canonical three-bit BitString"));

    EventTransition transition = EventTransition::ToNormal;
    // A last_transition above ToNormal means that no transition has been committed. ToNormal then
    // stands in when the priority is looked up, which is accepted only while the state is NORMAL
    // and all three transitions are acknowledged.
    if (capability->last_transition <= static_cast<std::uint8_t>(EventTransition::ToNormal)) {
        transition = static_cast<EventTransition>(capability->last_transition);
    } else if (EventState{state->value} != EventState::NORMAL || *acked != all_transition_bits) {
        // Nothing committed yet: the object must still be as it started.
        return std::unexpected(Reason("no committed transition and initial event invariants are inconsistent"));
    }

    auto class_value = read_required(object, P::NOTIFICATION_CLASS);
    if (!class_value) return std::unexpected(std::move(class_value.error()));
    const auto* class_number = class_value->as<V::Unsigned>();
    if (class_number == nullptr) return std::unexpected(Reason("Notification_Class is not Unsigned32"));
    // Tested before the cast below, so that an oversized number is reported and not looked up as a
    // different class.
    if (class_number->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Reason("Notification_Class exceeds Unsigned32"));
    }
    const auto number = static_cast<std::uint32_t>(class_number->value);
    // The class lookup yields the priority for this one transition and also tests the recipient
    // filter, since both depend on the Notification Class. A recipient that doesn't match is only
    // recorded here; passes_filters drops the entry later.
    const auto resolved = resolve_enrollment_summary_class_internal(database, number, transition, recipient);
    if (!resolved) {
        return std::unexpected(fmt::format("Notification Class {} projection failed: {}", number,
                                           projection_error_text(resolved.error())));
    }
    return EnrollmentProjection{
        {object.object_identifier(), capability->event_type, EventState{state->value}, resolved->priority, number},
        *acked,
        resolved->recipient_matches};
}

// All conditions must hold, and an optional filter that the request left out puts no restriction
// on the entry. This runs on a completed projection, so filters can hide an entry but can't
// prevent a projection failure.
bool passes_filters(const GetEnrollmentSummaryRequest& request, const EnrollmentProjection& projection) noexcept {
    const EnrollmentSummaryEntry& entry = projection.entry;
    if (!acknowledgment_passes(request.acknowledgment_filter, projection.acked)) return false;
    if (!projection.recipient_matches) return false;
    if (request.event_state_filter && !event_state_passes(*request.event_state_filter, entry.event_state)) {
        return false;
    }
    if (request.event_type_filter && *request.event_type_filter != entry.event_type) return false;
    // Both ends of the range are included: with a minimum of 10 and a maximum of 20, priorities 10
    // and 20 pass while 9 and 21 do not.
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

std::size_t unsegmented_complex_ack_service_budget(std::uint8_t invoke_id, std::uint8_t service_choice,
                                                   std::uint16_t limit) {
    // No service data is put in, so the encoded size is that of the header alone and what remains
    // of the limit is available to the service.
    ComplexAck header;
    header.invoke_id = invoke_id;
    header.service_choice = service_choice;
    ByteBuffer encoded;
    // An unsegmented header is type, invoke identifier and service choice.
    const std::size_t header_length = encode_apdu(encoded, header) ? encoded.size() : 3;
    // With a three-octet header a limit of 480 leaves 477. A limit of 3 or less gives 0, where a
    // plain subtraction would wrap to a huge budget.
    return limit > header_length ? limit - header_length : 0;
}

std::optional<std::size_t> get_event_information_budget(Segmentation configured, std::uint32_t configured_max_apdu,
                                                        const ConfirmedRequest& request) {
    // No value means that the answer need not be cut, because it may be segmented. This differs
    // from a budget of 0, which still applies and cuts the answer to one summary.
    if (segmented_reply_allowed(configured, request.segmented_response_accepted)) return std::nullopt;
    return unsegmented_complex_ack_service_budget(request.invoke_id, request.service_choice,
                                                  response_limit(request.max_apdu_length, configured_max_apdu));
}

Result<void> handle_get_event_information_with_budget(const ObjectDatabase& database,
                                                      std::span<const std::uint8_t> request, ByteBuffer& ack,
                                                      std::optional<std::size_t> budget) {
    auto decoded = GetEventInformationRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));

    std::vector<ObjectIdentifier> identifiers = database.list_objects();
    // Sorting by the same key that the continuation test uses is what makes paging work:
    // everything after the last object of one answer has a larger key and is picked up by the next
    // request.
    std::ranges::sort(identifiers, {}, order_key);
    std::vector<EventSummary> summaries;
    for (const ObjectIdentifier identifier : identifiers) {
        // Keys are compared instead of searching for the named object, so continuation still works
        // if that object has since been deleted. Objects passed over here are not projected and
        // can't fail a later page.
        if (decoded->last_received_object_identifier &&
            order_key(identifier) <= order_key(*decoded->last_received_object_identifier)) {
            continue;
        }
        const BACnetObject* object = database.get(identifier);
        if (object == nullptr) continue;
        auto summary = project_event_summary(database, *object);
        if (!summary) {
            return fail(operational_problem(event_information_failed, object->object_identifier(), summary.error()));
        }
        if (!*summary) continue;
        // An object back at NORMAL stays listed until all its transitions are acknowledged; only
        // one that is both normal and fully acknowledged is left out.
        if ((*summary)->event_state != EventState::NORMAL ||
            (*summary)->acknowledged_transitions != all_transition_bits) {
            summaries.push_back(std::move(**summary));
        }
    }

    std::size_t count = summaries.size();
    // Cutting takes place after all remaining objects have been projected, so a bad object fails
    // the request even if its summary would have landed on a later page. The empty check upholds
    // the precondition of summaries_within.
    if (budget && !summaries.empty()) {
        auto within = summaries_within(summaries, *budget);
        if (!within) return fail(std::move(within.error()));
        count = *within;
    }
    // More-events is set exactly when summaries were held back: 2 of 5 sets it, 5 of 5 does not.
    auto answer = encode_event_information(std::span(summaries).first(count), count < summaries.size());
    if (!answer) return fail(std::move(answer.error()));
    // Appending is the last step, so a failure at an earlier point leaves the caller's buffer as
    // it was.
    ack.append(answer->span());
    return {};
}

Result<void> handle_get_alarm_summary(const ObjectDatabase& database, ByteBuffer& ack) {
    GetAlarmSummaryAck summary;
    // Entries follow the database's own iteration order. This service takes no continuation point
    // and no budget here, so no sorting is needed.
    for (const auto& entry : database.iter_objects()) {
        const BACnetObject& object = entry.second;
        const auto listed = object.property_list();
        // Only the three properties used below are required, so an object lacking, for example,
        // Event_Time_Stamps can appear here while GetEventInformation leaves it out.
        if (!lists(listed, P::EVENT_STATE) || !lists(listed, P::NOTIFY_TYPE) || !lists(listed, P::ACKED_TRANSITIONS)) {
            continue;
        }
        const ObjectIdentifier own = object.object_identifier();
        // Ties each failure to the current object's identifier, so that the returns below need to
        // give only the reason.
        const auto failed = [&](std::string_view reason) {
            return fail(operational_problem(alarm_summary_failed, own, reason));
        };
        auto enabled = event_detection_enabled(object, listed);
        if (!enabled) return failed(enabled.error());
        if (!*enabled) continue;
        auto state = read_enumerated(object, P::EVENT_STATE);
        if (!state) return failed(state.error());
        // Normal objects are dropped before the remaining reads, so an unreadable Notify_Type or
        // Acked_Transitions matters only for an object that is not NORMAL. Moving the reads up
        // would make more requests fail.
        if (EventState{*state} == EventState::NORMAL) continue;
        auto notify_type = read_enumerated(object, P::NOTIFY_TYPE);
        if (!notify_type) return failed(notify_type.error());
        if (*notify_type != notify_type_alarm) continue;
        auto acked = read_required(object, P::ACKED_TRANSITIONS);
        if (!acked) return failed(acked.error());
        if (!canonical_transition_set(*acked)) {
            return failed("Acked_Transitions is not a canonical three-bit BitString");
        }
        // The check above serves only as validation, since the answer carries the bit string
        // itself and not the transition set. It also guarantees that as() returns a non-null
        // pointer here.
        summary.entries.push_back({own, EventState{*state}, *acked->as<V::BitString>()});
    }
    // Encoding goes to a local buffer first, so a failed or partial encoding never ends up in ack.
    ByteBuffer encoded;
    if (auto written = GetAlarmSummaryAck::encode(summary, encoded); !written) return written;
    ack.append(encoded.span());
    return {};
}

Result<void> handle_get_enrollment_summary(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                           ByteBuffer& ack) {
    auto decoded = GetEnrollmentSummaryRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    // Stays empty when the request has no enrollment filter. It is handed to the projection,
    // because matching a recipient needs the Notification Class that is looked up there.
    std::optional<RecipientFilter> recipient;
    if (decoded->enrollment_filter) {
        recipient = RecipientFilter{decoded->enrollment_filter->recipient,
                                    decoded->enrollment_filter->process_identifier};
    }

    GetEnrollmentSummaryAck summary;
    for (const auto& entry : database.iter_objects()) {
        const BACnetObject& object = entry.second;
        auto projection = project_enrollment(database, object, recipient);
        // Checked before the filters, so an object that the request's filters would have excluded
        // can still fail it.
        if (!projection) {
            return fail(operational_problem(enrollment_summary_failed, object.object_identifier(), projection.error()));
        }
        // The result has two layers: the outer one was tested above for failure, and *projection
        // now tests whether the object takes part at all. Only then may it be dereferenced again
        // for the filters.
        if (*projection && passes_filters(*decoded, **projection)) summary.entries.push_back((*projection)->entry);
    }
    ByteBuffer encoded;
    if (auto written = GetEnrollmentSummaryAck::encode(summary, encoded); !written) return written;
    ack.append(encoded.span());
    return {};
}

}  // namespace bacnet
