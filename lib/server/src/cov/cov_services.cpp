/*
 * Turns the three kinds of change-of-value subscription request into entries of a
 * CovSubscriptionTable, or into removals from it. A request is first sorted into cancellation or
 * subscription; a cancellation goes straight to the table, while a subscription is checked against
 * the ObjectDatabase, then for room, and stored last. The handlers return the subscriptions they
 * stored, and subscribed_reply queues those as initial notifications behind the answer. The size
 * limit is kept here, so a new path to the table's subscribe has to test for room first. Expiry is
 * reckoned from the `now` the caller passes in, so one request is judged at one instant.
 */
#include "handlers/cov.hpp"

#include "bacnet/objects/object.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "handlers/handlers.hpp"

#include <chrono>
#include <map>
#include <tuple>
#include <utility>

namespace bacnet {
namespace {

using Instant = CovSubscriptionTable::Instant;
using P = PropertyIdentifier;

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error no_room() { return Error::protocol(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT); }

// Lifetime 0, like none, never ends.
std::optional<Instant> expiry(std::optional<std::uint32_t> lifetime, Instant now) {
    if (!lifetime || *lifetime == 0) return std::nullopt;
    // With nanosecond ticks in 64 bits the longest lifetime, 4294967295 s, comes to about 4.3e18
    // ticks, below the limit of about 9.2e18.
    return now + std::chrono::seconds(*lifetime);
}

// The object to subscribe to: present and reporting COV.
struct CovObject {
    // Both refer to the same object inside the database and own nothing, so a CovObject must not
    // be kept beyond the request or a change to the database.
    const BACnetObject& object;
    const CovReporter& reporter;
};

// The two failures stay apart: an identifier the database does not hold gives UNKNOWN_OBJECT, an
// object without the CovReporter interface gives OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED.
Result<CovObject> cov_object(const ObjectDatabase& database, ObjectIdentifier id) {
    const BACnetObject* object = database.get(id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    const auto* reporter = object->as<CovReporter>();
    if (reporter == nullptr) return fail(object_error(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED));
    return CovObject{*object, *reporter};
}

// The property must read with the requested index (its value is not kept)
// and be one the object notifies.
Result<void> check_cov_property(const CovObject& target, const PropertyReference& reference) {
    const BACnetObject& object = target.object;
    // Reading comes before the COV test so that a property the object lacks is answered as unknown
    // rather than as one it does not notify. The read's own error is dropped: a failed read, one
    // with an unusable index included, becomes one of the two codes below.
    if (!object.read_property(reference.property_id, reference.array_index)) {
        // A Life Safety Zone has a Tracking_Value, just none it notifies.
        const bool zone_tracking = object.object_identifier().object_type == ObjectType::LIFE_SAFETY_ZONE &&
                                   reference.property_id == P::TRACKING_VALUE;
        return fail(property_error(zone_tracking ? ErrorCode::NOT_COV_PROPERTY : ErrorCode::UNKNOWN_PROPERTY));
    }
    // Only the property identifier is asked about here; the index has already been judged by the
    // read above.
    if (!target.reporter.supports_cov_property(reference.property_id)) {
        return fail(property_error(ErrorCode::NOT_COV_PROPERTY));
    }
    return {};
}

// A full table takes only renewals. Subscriptions that have lapsed hold no
// room: they go first, rather than wait for the purge while a subscriber is
// refused.
bool has_room(CovSubscriptionTable& table, const CovSubscription& subscription, Instant now) {
    // Captures by reference, so the second call sees the table as the purge left it. A key already
    // stored counts as fitting because subscribe replaces that entry and the size stays the same.
    const auto fits = [&] {
        return table.size() < max_cov_subscriptions ||
               table.contains(subscription.subscriber_mac, subscription.routed_source,
                              subscription.subscriber_process_identifier, subscription.monitored_object,
                              subscription.monitored_property);
    };
    if (fits()) return true;
    // Scans the whole table, hence only when the first test failed. With a full table holding one
    // lapsed entry, a new key fails the first test, the purge frees one place and the second test
    // passes.
    table.purge_expired(now);
    return fits();
}

// Fills in what SubscribeCOV and SubscribeCOVProperty share. The property, index and increment
// stay absent, which is already the finished form for SubscribeCOV; the property handler adds them
// afterwards. `cov_multiple` stays false, so the context operations of the table pass these
// entries over.
CovSubscription single_subscription(std::span<const std::uint8_t> subscriber_mac,
                                    const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                                    ObjectIdentifier object, std::optional<bool> issue_confirmed_notifications,
                                    std::optional<std::uint32_t> lifetime, Instant now) {
    CovSubscription subscription;
    subscription.subscriber_mac.assign(subscriber_mac.begin(), subscriber_mac.end());
    subscription.routed_source = routed_source;
    subscription.subscriber_process_identifier = process_identifier;
    subscription.monitored_object = object;
    // Both callers have already taken "no flag and no lifetime" as a cancellation, so an absent
    // flag here means that a lifetime came alone; it subscribes for unconfirmed notifications.
    subscription.issue_confirmed_notifications = issue_confirmed_notifications.value_or(false);
    subscription.expires_at = expiry(lifetime, now);
    return subscription;
}

// The room test has to precede subscribe, which would insert past the limit without complaint. On
// refusal no subscription is added, though lapsed ones may have been purged.
Result<std::vector<CovSubscription>> store(CovSubscriptionTable& table, CovSubscription subscription, Instant now) {
    if (!has_room(table, subscription, now)) return fail(no_room());
    // Passed as a copy on purpose: the same subscription is moved into the result on the next
    // line, and moving it here would hand the caller an emptied one.
    table.subscribe(subscription);
    return std::vector<CovSubscription>{std::move(subscription)};
}

// A single timestamped reference under any object is enough to make the whole request depend on
// the device clock.
bool any_timestamped(const SubscribeCOVPropertyMultipleRequest& request) {
    for (const auto& spec : request.specs) {
        for (const auto& reference : spec.cov_references) {
            if (reference.timestamped) return true;
        }
    }
    return false;
}

// False both when the database has no clock frame and when its frame is not a valid actual date
// and time.
bool device_clock_valid(const ObjectDatabase& database) {
    const auto frame = database.clock_frame();
    return frame && frame->is_valid_actual_datetime();
}

// Works from the table alone and never asks the database, so subscriptions on an object that no
// longer exists can still be cancelled. Finding nothing to remove is not an error, and the empty
// result means that no initial notification follows.
Result<std::vector<CovSubscription>> cancel_cov_property_multiple(CovSubscriptionTable& table,
                                                                  std::span<const std::uint8_t> subscriber_mac,
                                                                  const std::optional<NpduAddress>& routed_source,
                                                                  const SubscribeCOVPropertyMultipleRequest& request) {
    const auto process = request.subscriber_process_identifier;
    const bool confirmed = request.issue_confirmed_notifications;
    // No specs at all cancels the whole context. A spec that names an object but lists no
    // references is different: it removes nothing.
    if (request.specs.empty()) {
        table.unsubscribe_cov_multiple_context(subscriber_mac, routed_source, process, confirmed);
    }
    for (const auto& spec : request.specs) {
        for (const auto& reference : spec.cov_references) {
            // The array index of the reference plays no part, since the table holds one entry per
            // property whatever its index.
            table.unsubscribe_cov_multiple_property_at(subscriber_mac, routed_source, process, confirmed,
                                                       spec.monitored_object_identifier,
                                                       reference.monitored_property.property_id);
        }
    }
    return std::vector<CovSubscription>{};
}

// Of several references to one object and property, the last one stands,
// at its own place.
std::vector<CovSubscription> last_of_each(std::vector<CovSubscription> subscriptions) {
    using Target = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    const auto target = [](const CovSubscription& subscription) {
        // Matches the object and property parts of the table's key; the subscriber is the same for
        // the whole list. The index is left out as in the key, so references to elements 1 and 2
        // of one property count as the same target. The property must be set, which holds for
        // lists built from SubscribeCOVPropertyMultiple.
        return Target{subscription.monitored_object.object_type.value, subscription.monitored_object.instance,
                      subscription.monitored_property->value};
    };
    std::map<Target, std::size_t> last;
    // Later positions overwrite earlier ones. For references A, B, A the map ends as A=2, B=1, and
    // the loop below keeps positions 1 and 2, giving B, A.
    for (std::size_t i = 0; i < subscriptions.size(); ++i) last[target(subscriptions[i])] = i;
    if (last.size() == subscriptions.size()) return subscriptions;
    std::vector<CovSubscription> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
        // The target is read before the element is moved from, and each element is visited once,
        // so no moved-from subscription is looked at.
        if (last[target(subscriptions[i])] == i) kept.push_back(std::move(subscriptions[i]));
    }
    return kept;
}

}  // namespace

Result<std::vector<CovSubscription>> handle_subscribe_cov_with_initial_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, std::span<const std::uint8_t> request, Instant now) {
    auto decoded = SubscribeCOVRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    const auto process = decoded->subscriber_process_identifier;
    const auto object_id = decoded->monitored_object_identifier;
    // Tests whether the fields are present, not their values: a flag sent as false still
    // subscribes, and without a lifetime it does so without end.
    if (!decoded->issue_confirmed_notifications && !decoded->lifetime) {
        // Whether an entry went is ignored, so cancelling twice succeeds twice. It runs before the
        // object lookup, so a vanished object does not block it.
        table.unsubscribe_at(subscriber_mac, routed_source, process, object_id);
        return std::vector<CovSubscription>{};
    }
    if (auto object = cov_object(database, object_id); !object) return fail(std::move(object.error()));
    return store(table, single_subscription(subscriber_mac, routed_source, process, object_id,
                                            decoded->issue_confirmed_notifications, decoded->lifetime, now),
                 now);
}

Result<std::vector<CovSubscription>> handle_subscribe_cov_property_with_initial_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, std::span<const std::uint8_t> request, Instant now) {
    auto decoded = SubscribeCOVPropertyRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    const auto process = decoded->subscriber_process_identifier;
    const auto object_id = decoded->monitored_object_identifier;
    const auto& reference = decoded->monitored_property;
    if (!decoded->issue_confirmed_notifications && !decoded->lifetime) {
        table.unsubscribe_property_at(subscriber_mac, routed_source, process, object_id, reference.property_id);
        return std::vector<CovSubscription>{};
    }
    // The object has to be resolved before the property check, which reads through the references
    // found here.
    auto object = cov_object(database, object_id);
    if (!object) return fail(std::move(object.error()));
    if (auto checked = check_cov_property(*object, reference); !checked) return fail(std::move(checked.error()));
    CovSubscription subscription = single_subscription(subscriber_mac, routed_source, process, object_id,
                                                       decoded->issue_confirmed_notifications, decoded->lifetime, now);
    // Makes the property part of the key, so this entry stands beside a SubscribeCOV entry of the
    // same process on the same object instead of replacing it.
    subscription.monitored_property = reference.property_id;
    subscription.array_index = reference.array_index;
    subscription.cov_increment = decoded->cov_increment;
    return store(table, std::move(subscription), now);
}

Result<std::vector<CovSubscription>> handle_subscribe_cov_property_multiple_request_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, const SubscribeCOVPropertyMultipleRequest& request,
    Instant now) {
    const COVTimingFault timing = cov_timing_fault(request.lifetime, request.max_notification_delay);
    // Has to come before the lifetime test below, or a request with a notification delay but no
    // lifetime would pass for a cancellation.
    if (timing == COVTimingFault::OneFieldOnly) return fail(Error::reject(RejectReason::INCONSISTENT_PARAMETERS));
    if (!request.lifetime) return cancel_cov_property_multiple(table, subscriber_mac, routed_source, request);

    // Everything is checked before the table changes.
    if (any_timestamped(request) && !device_clock_valid(database)) {
        return fail(services_error(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED));
    }
    // The remaining timing faults are reported after the clock check, so a request that fails both
    // is answered with the clock's error.
    if (timing != COVTimingFault::None) {
        return fail(services_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    // Computed once, so that the new entries and the refreshed ones of the context lapse together.
    // The lifetime is present here because its absence returned above.
    const Instant expires_at = now + std::chrono::seconds(*request.lifetime);

    std::vector<CovSubscription> subscriptions;
    // Builds a local list first: one bad object or property refuses the request as a whole, with
    // none of its references stored. With no specs the list stays empty and the request merely
    // renews the context's lifetime.
    for (const auto& spec : request.specs) {
        auto object = cov_object(database, spec.monitored_object_identifier);
        if (!object) return fail(std::move(object.error()));
        for (const auto& reference : spec.cov_references) {
            if (auto checked = check_cov_property(*object, reference.monitored_property); !checked) {
                return fail(std::move(checked.error()));
            }
            CovSubscription subscription;
            subscription.subscriber_mac.assign(subscriber_mac.begin(), subscriber_mac.end());
            subscription.routed_source = routed_source;
            subscription.subscriber_process_identifier = request.subscriber_process_identifier;
            subscription.monitored_object = spec.monitored_object_identifier;
            subscription.monitored_property = reference.monitored_property.property_id;
            subscription.array_index = reference.monitored_property.array_index;
            subscription.issue_confirmed_notifications = request.issue_confirmed_notifications;
            subscription.expires_at = expires_at;
            subscription.cov_increment = reference.cov_increment;
            // Puts the entry into the context that cancel and refresh act on. The mark is not part
            // of the key, so storing it replaces a SubscribeCOVProperty entry of the same
            // subscriber, object and property.
            subscription.cov_multiple = true;
            subscription.timestamped = reference.timestamped;
            subscriptions.push_back(std::move(subscription));
        }
    }
    // Has to precede the count below, where two references to one new property would otherwise
    // count as two entries.
    subscriptions = last_of_each(std::move(subscriptions));

    // The kept subscriptions have distinct keys: those not yet stored are
    // the new ones. Lapsed subscriptions go first when they would be in the
    // way.
    const auto fits = [&] {
        // With one free place, three subscriptions of which two are stored give new_keys 1 and
        // fit; with two new ones they do not. It is counted afresh after the purge because a
        // lapsed entry of this very request may have gone: the size drops by one and new_keys
        // rises by one.
        std::size_t new_keys = 0;
        for (const auto& subscription : subscriptions) {
            if (!table.contains(subscriber_mac, routed_source, subscription.subscriber_process_identifier,
                                subscription.monitored_object, subscription.monitored_property)) {
                ++new_keys;
            }
        }
        return table.size() + new_keys <= max_cov_subscriptions;
    };
    if (!fits()) {
        table.purge_expired(now);
        if (!fits()) return fail(no_room());
    }

    // Reaches the context's entries this request does not name, which would otherwise keep their
    // old expiry. It waits until room is certain, so a refused request extends nothing.
    table.refresh_cov_multiple_context_lifetime(subscriber_mac, routed_source, request.subscriber_process_identifier,
                                                request.issue_confirmed_notifications, expires_at);
    for (const auto& subscription : subscriptions) table.subscribe(subscription);
    return subscriptions;
}

// A refused result becomes the error reply. Otherwise the stored subscriptions are queued on the
// call: those of one SubscribeCOVPropertyMultiple as a single group marked true, the others as
// groups of one marked false. Three references in one multiple request thus make one group of
// three.
Apdu subscribed_reply(ConfirmedServiceCall& call, Result<std::vector<CovSubscription>> subscribed, bool multiple) {
    if (!subscribed) return call.refusal(subscribed.error());
    if (multiple) {
        // Cancellations and pure renewals come back empty and must not queue an empty group.
        if (!subscribed->empty()) call.follow_ups.initial_cov_notifications.push_back({std::move(*subscribed), true});
    } else {
        for (auto& subscription : *subscribed) {
            call.follow_ups.initial_cov_notifications.push_back({{std::move(subscription)}, false});
        }
    }
    return call.success();
}

}  // namespace bacnet
