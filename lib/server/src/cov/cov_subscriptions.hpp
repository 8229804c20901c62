// The change-of-value subscriptions peers made with SubscribeCOV,
// SubscribeCOVProperty and SubscribeCOVPropertyMultiple, keyed by who
// subscribed to what.
//
//     CovSubscriptionTable table;
//     table.subscribe(subscription);
//     for (const CovSubscription* entry : table.subscriptions_for(object, now)) ...
//     table.purge_expired(now);
//
// A plain synchronous map, owned by the server's strand.
// Expiry is judged against the instant the caller passes in; nothing runs in
// the background and no limit is kept here (the services keep it).
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

struct ServerState;

/// One subscription. Without a monitored property it was made by
/// SubscribeCOV and is notified with the object's standard COV values.
struct CovSubscription {
    using Instant = std::chrono::steady_clock::time_point;

    /// The datalink source of the subscribing request.
    SmallOctets subscriber_mac;
    /// The requester's network and MAC when the request came through a
    /// router; absent on the local network.
    std::optional<NpduAddress> routed_source;
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier monitored_object;
    std::optional<PropertyIdentifier> monitored_property;
    std::optional<std::uint32_t> array_index;
    bool issue_confirmed_notifications = false;
    /// Absent: never ends.
    std::optional<Instant> expires_at;
    std::optional<float> cov_increment;
    /// The value the last notification carried; absent until one was sent.
    std::optional<float> last_notified_value;
    /// The encoded Status_Flags the last notification carried; absent until
    /// one was sent with them.
    std::optional<SmallOctets> last_notified_status_flags;
    /// The number of the last notification sent (0 before the first), and
    /// whether the subscriber acknowledged that one: one owed is not sent
    /// while the values it carried stand.
    std::uint64_t last_notification = 0;
    bool last_notification_acknowledged = false;
    /// Made by SubscribeCOVPropertyMultiple.
    bool cov_multiple = false;
    /// A `cov_multiple` reference that asked for a time of change.
    bool timestamped = false;

    friend bool operator==(const CovSubscription&, const CovSubscription&) = default;
};

/// What identifies a subscription: the subscriber (MAC, routed source and
/// process identifier), the object and the property.
struct CovSubscriptionKey {
    SmallOctets subscriber_mac;
    std::optional<NpduAddress> routed_source;
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier monitored_object;
    std::optional<PropertyIdentifier> monitored_property;

    static CovSubscriptionKey of(const CovSubscription& subscription);

    friend bool operator==(const CovSubscriptionKey&, const CovSubscriptionKey&) = default;
};

class CovSubscriptionTable {
public:
    using Instant = CovSubscription::Instant;

    CovSubscriptionTable();

    /// Stores `subscription` under its own key; an entry with the same key
    /// is replaced whole, its last notified value and expiry included.
    void subscribe(CovSubscription subscription);

    /// Whether exactly this key is present; expired entries not yet purged
    /// count.
    bool contains(std::span<const std::uint8_t> subscriber_mac, const std::optional<NpduAddress>& routed_source,
                  std::uint32_t process_identifier, ObjectIdentifier object,
                  std::optional<PropertyIdentifier> property) const;

    /// Removes the entry without a property (SubscribeCOV's); whether one
    /// went.
    bool unsubscribe_at(std::span<const std::uint8_t> subscriber_mac,
                        const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                        ObjectIdentifier object);
    /// Removes the entry with this property, whichever service made it;
    /// whether one went.
    bool unsubscribe_property_at(std::span<const std::uint8_t> subscriber_mac,
                                 const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                                 ObjectIdentifier object, PropertyIdentifier property);

    /// Removes every `cov_multiple` entry of the context (subscriber and
    /// confirmed flag).
    void unsubscribe_cov_multiple_context(std::span<const std::uint8_t> subscriber_mac,
                                          const std::optional<NpduAddress>& routed_source,
                                          std::uint32_t process_identifier, bool issue_confirmed_notifications);
    /// Removes the context's entries on `object` whose property is
    /// `property`.
    void unsubscribe_cov_multiple_property_at(std::span<const std::uint8_t> subscriber_mac,
                                              const std::optional<NpduAddress>& routed_source,
                                              std::uint32_t process_identifier, bool issue_confirmed_notifications,
                                              ObjectIdentifier object, PropertyIdentifier property);
    /// Gives every entry of the context the expiry `expires_at`.
    void refresh_cov_multiple_context_lifetime(std::span<const std::uint8_t> subscriber_mac,
                                               const std::optional<NpduAddress>& routed_source,
                                               std::uint32_t process_identifier, bool issue_confirmed_notifications,
                                               std::optional<Instant> expires_at);

    /// The entry of exactly this key; none when there is none or it has
    /// expired at `now`. The pointer holds until the table next changes.
    const CovSubscription* find(const CovSubscriptionKey& key, Instant now) const;

    /// Purges as `purge_expired`, then the subscriptions on `object`, every
    /// subscriber and property, in table order. The pointers hold until the
    /// table next changes; copy them before the next wait.
    std::vector<const CovSubscription*> subscriptions_for(ObjectIdentifier object, Instant now);

    /// Records what the last notification of exactly this key carried; does
    /// nothing when the key is gone.
    void set_last_notified_value(std::span<const std::uint8_t> subscriber_mac,
                                 const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                                 ObjectIdentifier object, std::optional<PropertyIdentifier> property, float value);

    /// A number for a notification about to go, never given before.
    std::uint64_t number_notification() noexcept { return ++notifications_numbered_; }
    /// Records what the notification `number` of exactly this key carried,
    /// the last one sent now: each value given replaces the one kept, an
    /// absent one leaves it; does nothing when the key is gone.
    void record_notified(const CovSubscriptionKey& key, std::uint64_t number, std::optional<float> value,
                         std::optional<SmallOctets> status_flags);
    /// The subscriber acknowledged the notification `number`; it counts only
    /// while that is the last one sent, and nothing when the key is gone.
    void record_acknowledged(const CovSubscriptionKey& key, std::uint64_t number);

    /// Drops every subscription on `object`.
    void remove_for_object(ObjectIdentifier object);

    /// Drops the entries whose expiry is at or before `now`; how many went.
    std::size_t purge_expired(Instant now);

    /// Expired entries not yet purged included.
    std::size_t size() const noexcept { return entries_.size(); }

    /// The subscriptions of SubscribeCOV and SubscribeCOVProperty still live
    /// at `now`, as the Device object's Active_COV_Subscriptions lists them:
    /// the subscriber's address and process, the monitored property
    /// (Present_Value for SubscribeCOV's), the confirmed flag, the whole
    /// seconds left (0 for one that never ends) and the increment it asked
    /// for; ordered by object, property and subscriber.
    std::vector<BACnetCOVSubscription> active_subscriptions(Instant now) const;

private:
    // Hashed with a seed drawn per table.
    struct SeededHash {
        std::size_t seed = 0;
        std::size_t operator()(const CovSubscriptionKey& key) const noexcept;
    };

    template <class Predicate>
    std::size_t erase_where(Predicate predicate);

    boost::unordered_flat_map<CovSubscriptionKey, CovSubscription, SeededHash> entries_;
    std::uint64_t notifications_numbered_ = 0;
};

/// One tick of the COV purge task: the expired subscriptions go.
boost::asio::awaitable<void> purge_cov_subscriptions(ServerState& state);

}  // namespace bacnet
