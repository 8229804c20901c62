// Change-of-value reporting for Life Safety Points and Zones after a write.
//
// A write to such an object can change more than the property written
// (Present_Value, Tracking_Value, Silenced, Operation_Expected,
// Status_Flags), so the writer photographs those properties before the
// write and compares them afterwards, with no wait in between; the
// subscribers of what changed are notified after.
//
//     auto snapshots = LifeSafetyCovSnapshots::capture_oid(database, object);
//     ... write ...
//     auto changes = snapshots.changes(database, std::span(&object, 1));
//     co_await fire_post_write_cov_notifications(state, written, changes);
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace bacnet {

struct ServerState;

/// Life Safety Points and Zones, whose notifications follow the properties
/// a write changed.
constexpr bool is_life_safety_type(ObjectType type) noexcept {
    return type == ObjectType::LIFE_SAFETY_POINT || type == ObjectType::LIFE_SAFETY_ZONE;
}

/// The properties whose changes a Life Safety object of `type` reports, in
/// reporting order; empty for every other type.
std::span<const PropertyIdentifier> life_safety_cov_properties(ObjectType type) noexcept;

/// What one object's reported properties held before a write: those whose
/// read succeeded, in reporting order.
struct ObjectSnapshot {
    ObjectIdentifier object;
    std::vector<std::pair<PropertyIdentifier, PropertyValue>> values;

    friend bool operator==(const ObjectSnapshot&, const ObjectSnapshot&) = default;
};

/// The reported properties of one object that a write changed, in reporting
/// order; never empty.
struct LifeSafetyCovChange {
    ObjectIdentifier object;
    std::vector<PropertyIdentifier> changed_properties;

    friend bool operator==(const LifeSafetyCovChange&, const LifeSafetyCovChange&) = default;
};

/// The snapshots one write path takes, at most one per object: the first
/// capture of an object wins. A capture and its comparison see the same
/// database only with no wait between them.
class LifeSafetyCovSnapshots {
public:
    LifeSafetyCovSnapshots() = default;

    /// One snapshot when `object` is a Life Safety Point or Zone present in
    /// the database, none otherwise.
    static LifeSafetyCovSnapshots capture_oid(const ObjectDatabase& database, ObjectIdentifier object);
    /// The snapshot of a WriteProperty request's object; none when the
    /// request does not decode.
    static LifeSafetyCovSnapshots capture_write_property(const ObjectDatabase& database,
                                                         std::span<const std::uint8_t> request);
    /// `capture_oid` of each object, each object once.
    static LifeSafetyCovSnapshots capture_oids(const ObjectDatabase& database,
                                               std::span<const ObjectIdentifier> objects);

    /// Adds the snapshot of `object` unless it already has one; called just
    /// before each write of a request that writes several.
    void capture_before_write(const ObjectDatabase& database, ObjectIdentifier object);

    /// The changes of the snapshotted objects among `written`, in snapshot
    /// order. An object gone since, a property that no longer reads, and an
    /// object not written (its write failed) report nothing.
    std::vector<LifeSafetyCovChange> changes(const ObjectDatabase& database,
                                             std::span<const ObjectIdentifier> written) const;

    const std::vector<ObjectSnapshot>& snapshots() const noexcept { return snapshots_; }
    bool empty() const noexcept { return snapshots_.empty(); }

private:
    bool holds(ObjectIdentifier object) const noexcept;

    std::vector<ObjectSnapshot> snapshots_;
};

/// Notifies the subscriptions of `change.object` that the change concerns:
/// all of them when Status_Flags changed, otherwise those monitoring a
/// changed property (SubscribeCOV's count as Present_Value). Nothing is
/// sent unless communication is enabled.
boost::asio::awaitable<void> fire_life_safety_cov_notifications(ServerState& state, LifeSafetyCovChange change);

/// What a write owes the subscribers once its reply is out: the ordinary
/// change-of-value notifications of each written object, in order, then
/// the life-safety notifications of each change, in order.
boost::asio::awaitable<void> fire_post_write_cov_notifications(ServerState& state,
                                                               std::vector<ObjectIdentifier> written,
                                                               std::vector<LifeSafetyCovChange> changes);

}  // namespace bacnet
