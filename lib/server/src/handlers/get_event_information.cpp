/*
 * Answers GetEventInformation by walking the database in object order, turning each
 * event-reporting object past the client's last received one into a summary, and keeping those
 * that are not normal or still await an acknowledgement. The priorities in a summary come from the
 * matching Notification Class object. When the reply may not be segmented, a budget in octets is
 * worked out first and the list is cut from its end to fit, with more-events set so that the
 * client can ask again from the last object it got. A failed read travels up as a text reason and
 * fails the whole request.
 */
#include "handlers/alarm_queries.hpp"

#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "transactions/confirmed_response.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/event_notification.hpp"
#include "bacnet/services/get_event_information.hpp"
#include "handlers.hpp"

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

constexpr std::size_t ack_buffer_capacity = 512;

using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view event_information_failed = "GetEventInformation projection failed";

// Objects order by type × 2^22 + instance as an unsigned 32-bit number.
std::uint32_t order_key(ObjectIdentifier object) noexcept {
    // Type 0 instance 7 gives 7 and type 1 instance 0 gives 4194304, so every instance of one type
    // sorts before the next type. Sorting and the continuation check share this key; if they
    // differed, a client paging through the events could miss objects or get them twice.
    return static_cast<std::uint32_t>(object.object_type.value << 22) + object.instance;
}

// The index is the transition's place in both Event_Time_Stamps and Priority, so the order here
// must match those lists or an error names the wrong transition.
constexpr std::array<std::string_view, 3> transition_labels{"TO_OFFNORMAL", "TO_FAULT", "TO_NORMAL"};

// A raw BACnetTimeStamp filling the element exactly, or an Unsigned that
// stands for a sequence number.
std::optional<BACnetTimeStamp> event_time_stamp(const V& element) {
    if (const auto* raw = element.as<V::ApplicationData>()) {
        return decode_exactly(raw->octets, decode_timestamp_choice);
    }
    // The bound keeps the narrowing to 16 bits lossless: 65535 is taken as a sequence number,
    // while 65536 falls through and makes the timestamp invalid instead of wrapping to 0.
    if (const auto* number = element.as<V::Unsigned>(); number != nullptr && number->value <= 0xFFFF) {
        return BACnetTimeStamp{static_cast<std::uint16_t>(number->value)};
    }
    return std::nullopt;
}

Projected<std::array<BACnetTimeStamp, 3>> read_event_time_stamps(const BACnetObject& object) {
    auto value = read_required(object, P::EVENT_TIME_STAMPS);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* list = value->as<V::List>();
    if (list == nullptr) return std::unexpected(ProjectionReason("Event_Time_Stamps is not a three-item List"));
    // The count is checked before the loop, which indexes the list without further tests.
    if (list->items.size() != 3) {
        return std::unexpected(ProjectionReason("Event_Time_Stamps does not contain exactly three items"));
    }
    std::array<BACnetTimeStamp, 3> stamps;
    for (std::size_t i = 0; i < 3; ++i) {
        // One bad element discards all three stamps; a bad second item, for instance, is reported
        // as "invalid TO_FAULT event timestamp".
        auto stamp = event_time_stamp(list->items[i]);
        if (!stamp) return std::unexpected(fmt::format("invalid {} event timestamp", transition_labels[i]));
        stamps[i] = *stamp;
    }
    return stamps;
}

Projected<std::uint32_t> read_priority_coordinate(std::string_view label, const V& value) {
    const auto* number = value.as<V::Unsigned>();
    if (number == nullptr) return std::unexpected(fmt::format("Notification Class {} Priority is not Unsigned", label));
    // Checked on the full value before the cast, so a large number cannot be cut down to one that
    // looks valid.
    if (number->value > 255) return std::unexpected(fmt::format("Notification Class {} Priority exceeds 255", label));
    return static_cast<std::uint32_t>(number->value);
}

// The priorities of the one Notification Class object whose Notification_Class
// property holds `number`; those that do not answer it readably are passed by.
// Without such an object the object is still reported, with the lowest
// priority its own notifications carry: one object's missing class does not
// hide the events of the others.
Projected<std::array<std::uint32_t, 3>> read_notification_class_priorities(const ObjectDatabase& database,
                                                                           std::uint32_t number) {
    const BACnetObject* match = nullptr;
    for (const ObjectIdentifier candidate : database.find_by_type(ObjectType::NOTIFICATION_CLASS)) {
        const BACnetObject* object = database.get(candidate);
        if (object == nullptr) continue;
        auto value = object->read_property(P::NOTIFICATION_CLASS, std::nullopt);
        // While the class is being searched for, a candidate that fails to read is skipped. Once
        // one has matched, a failure to read its Priority is an error instead.
        if (!value) continue;
        const auto* class_number = value->as<V::Unsigned>();
        if (class_number == nullptr || class_number->value != number) continue;
        // The scan goes on after the first match so that a second one is noticed. Two objects
        // claiming the same class number fail the read, since choosing either would make the
        // priorities depend on the search order.
        if (match != nullptr) {
            return std::unexpected(fmt::format("multiple Notification Class objects match {}", number));
        }
        match = object;
    }
    if (match == nullptr) {
        return std::array<std::uint32_t, 3>{priority_without_class, priority_without_class, priority_without_class};
    }

    auto value = read_required(*match, P::PRIORITY);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* list = value->as<V::List>();
    if (list == nullptr) return std::unexpected(ProjectionReason("Notification Class Priority is not a three-item List"));
    if (list->items.size() != 3) {
        return std::unexpected(ProjectionReason("Notification Class Priority does not contain exactly three items"));
    }
    std::array<std::uint32_t, 3> priorities{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The first bad item ends the read, so a caller gets three checked priorities or a reason,
        // not a partly filled array.
        auto priority = read_priority_coordinate(transition_labels[i], list->items[i]);
        if (!priority) return std::unexpected(std::move(priority.error()));
        priorities[i] = *priority;
    }
    return priorities;
}

constexpr std::array<PropertyIdentifier, 6> event_reporting_properties{
    P::EVENT_STATE, P::ACKED_TRANSITIONS, P::EVENT_TIME_STAMPS, P::NOTIFY_TYPE, P::EVENT_ENABLE,
    P::NOTIFICATION_CLASS};

// The summary of an event-reporting object, none for any other object or
// one whose event detection is off. Every property is read, whether or not
// the summary will be listed.
Projected<std::optional<EventSummary>> project_event_summary(const ObjectDatabase& database,
                                                             const BACnetObject& object) {
    const auto listed = object.property_list();
    // All six properties must be listed. An object lacking even one is treated as not reporting
    // events, which is no error; a property that is listed but cannot be read is one.
    for (const PropertyIdentifier property : event_reporting_properties) {
        if (!lists(listed, property)) return std::nullopt;
    }
    EventSummary summary;
    summary.object_id = object.object_identifier();
    auto enabled = event_detection_enabled(object, listed);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    // Decided before the remaining reads, so an object with detection off cannot fail the request
    // through a bad timestamp or class number.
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
    // The object holds just the class number; the priorities have to be looked up through the
    // database, which is why this function takes it as well as the object.
    auto priorities = read_notification_class_priorities(database, *class_number);
    if (!priorities) return std::unexpected(std::move(priorities.error()));
    summary.event_priorities = *priorities;
    return summary;
}

Result<ByteBuffer> encode_event_information(std::span<const EventSummary> summaries, bool more_events) {
    // The acknowledgement gets its own copy of the summaries, so trial encodings of shorter
    // prefixes leave the caller's list as it was. Trials and the final answer go through this one
    // function, which keeps the measured size equal to the size sent.
    GetEventInformationAck ack{{summaries.begin(), summaries.end()}, more_events};
    ByteBuffer buffer;
    if (auto encoded = GetEventInformationAck::encode(ack, buffer); !encoded) return fail(std::move(encoded.error()));
    return buffer;
}

// How many summaries, from the front, the answer carries within `budget`:
// all when they fit; else the most whose encoding with more-events set fits,
// never fewer than one.
Result<std::size_t> summaries_within(std::span<const EventSummary> summaries, std::size_t budget) {
    auto whole = encode_event_information(summaries, false);
    if (!whole) return fail(std::move(whole.error()));
    // A single summary is returned even when it is over the budget, as there is nothing left to
    // cut.
    if (whole->size() <= budget || summaries.size() == 1) return summaries.size();
    std::size_t lo = 0;
    // The full list is known not to fit, so the search starts one below it. It relies on the
    // encoding growing with each summary added. With five summaries of which three fit, it tries 2
    // (fits), 3 (fits) and 4 (too large), and ends with lo and hi both at 3.
    std::size_t hi = summaries.size() - 1;
    while (lo < hi) {
        // Rounds up so that the range shrinks at every step. With lo 2 and hi 3, rounding down
        // would give 2 again, and `lo = mid` would loop forever.
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        auto trial = encode_event_information(summaries.first(mid), true);
        if (!trial) return fail(std::move(trial.error()));
        if (trial->size() > budget) {
            hi = mid - 1;
        } else {
            lo = mid;
        }
    }
    // lo stays 0 when not even one summary fits. One is still sent, because an empty list with
    // more-events set would give the client no new object to continue from.
    return std::max<std::size_t>(lo, 1);
}

}  // namespace

std::size_t unsegmented_complex_ack_service_budget(std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                                                   std::uint16_t limit) {
    ComplexAck header;
    header.invoke_id = invoke_id;
    header.service_choice = service_choice;
    // The header is encoded just to learn its length; the octets are dropped.
    ByteBuffer encoded;
    // An unsegmented header is type, invoke identifier and service choice.
    const std::size_t header_length = encode_apdu(encoded, header) ? encoded.size() : 3;
    // With a 3-octet header, a limit of 480 leaves 477 octets for the service data. The test stops
    // a limit at or below the header length from wrapping the unsigned subtraction to a huge
    // budget.
    return limit > header_length ? limit - header_length : 0;
}

std::optional<std::size_t> get_event_information_budget(Segmentation configured, std::uint32_t configured_max_apdu,
                                                        const ConfirmedRequest& request) {
    // No value means no trimming, which differs from a budget of 0: that one still trims, down to
    // a single summary.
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
    // The order has to be settled before the filter below, since a trimmed answer is continued by
    // key: whatever was cut must sort after the last summary sent.
    std::ranges::sort(identifiers, {}, order_key);
    std::vector<EventSummary> summaries;
    for (const ObjectIdentifier identifier : identifiers) {
        // The last received object is compared by key and not looked up, so the client can
        // continue even if that object has since been deleted. Skipping comes before projection,
        // so objects already passed cannot fail a later request.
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
        // An object back in NORMAL is still listed while one of its transitions is unacknowledged;
        // it drops out once both conditions are met.
        if ((*summary)->event_state != EventState::NORMAL ||
            (*summary)->acknowledged_transitions != all_transition_bits) {
            summaries.push_back(std::move(**summary));
        }
    }

    std::size_t count = summaries.size();
    // The empty list must not reach summaries_within, where `size() - 1` would wrap. It is encoded
    // below as an empty answer with more-events false.
    if (budget && !summaries.empty()) {
        auto within = summaries_within(summaries, *budget);
        if (!within) return fail(std::move(within.error()));
        count = *within;
    }
    auto answer = encode_event_information(std::span(summaries).first(count), count < summaries.size());
    if (!answer) return fail(std::move(answer.error()));
    // Appended as the last step, so a failure anywhere above leaves `ack` as the caller passed it.
    ack.append(answer->span());
    return {};
}

// Trimmed to one unsegmented Complex-ACK when the reply may not be
// segmented.
boost::asio::awaitable<Apdu> serve_get_event_information(ConfirmedServiceCall& call) {
    const ServerConfig& config = call.state.config;
    const auto budget =
        get_event_information_budget(config.segmentation_supported, config.max_apdu_length, call.request);
    ByteBuffer ack(ack_buffer_capacity);
    if (auto result = handle_get_event_information_with_budget(call.state.database, call.data(), ack, budget);
        !result) {
        co_return call.refusal(result.error());
    }
    co_return call.success(ack);
}

}  // namespace bacnet
