/*
 * Finds which reportable properties of a life safety point or zone a write altered, and notifies
 * the subscriptions concerned. The caller captures values before the write and calls changes
 * afterwards, which reads the same properties again and compares them. The changes then go to the
 * coroutines at the end, which choose subscriptions and hand them to the general COV senders. A
 * snapshot taken after the write finds no difference, so the capture must come first.
 */
#include "bacnet/server/life_safety_cov.hpp"

#include "cov/cov_notifications.hpp"
#include "bacnet/server/cov_subscriptions.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/write_property.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace bacnet {

namespace {

using boost::asio::awaitable;
using P = PropertyIdentifier;

// A property missing from these lists is not captured, so a change to it goes unnoticed here.
// Tracking_Value is listed for points but not for zones.
constexpr std::array point_cov_properties{P::PRESENT_VALUE, P::TRACKING_VALUE, P::SILENCED, P::OPERATION_EXPECTED,
                                          P::STATUS_FLAGS};
constexpr std::array zone_cov_properties{P::PRESENT_VALUE, P::SILENCED, P::OPERATION_EXPECTED, P::STATUS_FLAGS};

bool contains(std::span<const PropertyIdentifier> properties, PropertyIdentifier property) {
    return std::ranges::find(properties, property) != properties.end();
}

// Whether the change concerns the subscription: every subscription of the
// object when Status_Flags changed, else those monitoring a changed
// property.
bool due(const CovSubscription& subscription, std::span<const PropertyIdentifier> changed, bool status_flags) {
    // A subscription that names no property counts as monitoring Present_Value. If Silenced alone
    // changed, such a subscription is skipped and one naming Silenced is due.
    return status_flags || contains(changed, subscription.monitored_property.value_or(P::PRESENT_VALUE));
}

}  // namespace

// The spans refer to constants that live as long as the program, so a caller may keep them. An
// empty span marks a type that is not handled here.
std::span<const PropertyIdentifier> life_safety_cov_properties(ObjectType type) noexcept {
    if (type == ObjectType::LIFE_SAFETY_POINT) return point_cov_properties;
    if (type == ObjectType::LIFE_SAFETY_ZONE) return zone_cov_properties;
    return {};
}

// Returns an empty set for another object type or an object not in the database, so callers can
// pass in any identifier without checking it first.
LifeSafetyCovSnapshots LifeSafetyCovSnapshots::capture_oid(const ObjectDatabase& database, ObjectIdentifier object) {
    LifeSafetyCovSnapshots snapshots;
    const auto properties = life_safety_cov_properties(object.object_type);
    if (properties.empty()) return snapshots;
    const BACnetObject* found = database.get(object);
    if (found == nullptr) return snapshots;
    ObjectSnapshot snapshot{object, {}};
    for (const PropertyIdentifier property : properties) {
        // A property that cannot be read is left out of the snapshot, and changes therefore never
        // compares it.
        if (auto value = found->read_property(property, std::nullopt)) {
            snapshot.values.emplace_back(property, std::move(*value));
        }
    }
    snapshots.snapshots_.push_back(std::move(snapshot));
    return snapshots;
}

LifeSafetyCovSnapshots LifeSafetyCovSnapshots::capture_write_property(const ObjectDatabase& database,
                                                                      std::span<const std::uint8_t> request) {
    auto decoded = WritePropertyRequest::decode(request);
    // The request is decoded here merely to learn its target; one that does not decode gives an
    // empty set, not an error.
    if (!decoded) return {};
    return capture_oid(database, decoded->object_id);
}

LifeSafetyCovSnapshots LifeSafetyCovSnapshots::capture_oids(const ObjectDatabase& database,
                                                            std::span<const ObjectIdentifier> objects) {
    LifeSafetyCovSnapshots snapshots;
    for (const ObjectIdentifier object : objects) snapshots.capture_before_write(database, object);
    return snapshots;
}

void LifeSafetyCovSnapshots::capture_before_write(const ObjectDatabase& database, ObjectIdentifier object) {
    // The first capture wins. When one request writes an object twice, the values kept are those
    // from before the first write, so Silenced going false, true, false counts as unchanged.
    if (holds(object)) return;
    auto captured = capture_oid(database, object);
    for (auto& snapshot : captured.snapshots_) snapshots_.push_back(std::move(snapshot));
}

// Results follow the order of capture, not that of written, and an identifier repeated in written
// still yields a single change. An object deleted since the capture is passed over.
std::vector<LifeSafetyCovChange> LifeSafetyCovSnapshots::changes(const ObjectDatabase& database,
                                                                 std::span<const ObjectIdentifier> written) const {
    std::vector<LifeSafetyCovChange> changes;
    for (const ObjectSnapshot& snapshot : snapshots_) {
        if (std::ranges::find(written, snapshot.object) == written.end()) continue;
        const BACnetObject* object = database.get(snapshot.object);
        if (object == nullptr) continue;
        LifeSafetyCovChange change{snapshot.object, {}};
        for (const auto& [property, before] : snapshot.values) {
            const auto now = object->read_property(property, std::nullopt);
            // A property that was readable before but is not now does not count as changed.
            if (now && !(*now == before)) change.changed_properties.push_back(property);
        }
        if (!change.changed_properties.empty()) changes.push_back(std::move(change));
    }
    return changes;
}

bool LifeSafetyCovSnapshots::holds(ObjectIdentifier object) const noexcept {
    return std::ranges::any_of(snapshots_, [object](const ObjectSnapshot& snapshot) {
        return snapshot.object == object;
    });
}

awaitable<void> fire_life_safety_cov_notifications(ServerState& state, LifeSafetyCovChange change) {
    if (state.communication->state() != CommunicationState::Enable || change.changed_properties.empty()) co_return;
    const bool status_flags = contains(change.changed_properties, P::STATUS_FLAGS);
    // The subscriptions are copied because the lookup yields pointers, and the table may change
    // while a co_await below is suspended.
    std::vector<CovSubscription> single;
    std::vector<CovSubscription> multiple;
    {
        for (const CovSubscription* subscription :
             state.cov_subscriptions.subscriptions_for(change.object, std::chrono::steady_clock::now())) {
            if (!due(*subscription, change.changed_properties, status_flags)) continue;
            (subscription->cov_multiple ? multiple : single).push_back(*subscription);
        }
    }
    if (!single.empty()) {
        co_await fire_cov_notifications_for_subscriptions(state, change.object, nullptr, std::move(single));
    }
    if (!multiple.empty()) {
        co_await fire_cov_notification_multiple_for_subscriptions(state, CovChangedObject{change.object, nullptr},
                                                                  std::move(multiple));
    }
}

// The vectors are taken by value so that they live in the coroutine frame across its suspensions.
// The general notifications for the written objects finish before the first life safety one
// starts.
awaitable<void> fire_post_write_cov_notifications(ServerState& state, std::vector<ObjectIdentifier> written,
                                                  std::vector<LifeSafetyCovChange> changes) {
    for (const ObjectIdentifier object : written) co_await fire_cov_notifications(state, object);
    for (LifeSafetyCovChange& change : changes) co_await fire_life_safety_cov_notifications(state, std::move(change));
}

}  // namespace bacnet
