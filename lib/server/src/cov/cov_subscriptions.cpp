/*
 * Stores subscriptions in a hash map and answers questions about them by key, by object or by
 * subscriber context. Operations that know the whole key do one lookup, while those that know only
 * part of it scan every entry. A lapsed entry stays in the map until a purge, so each reader
 * either filters by expiry, purges first or knowingly counts it. Notification state runs in order:
 * a number is drawn, record_notified stores it with the values sent, and record_acknowledged
 * accepts only that number. purge_cov_subscriptions does the periodic clearing on the table in
 * ServerState.
 */
#include "cov/cov_subscriptions.hpp"

#include "bacnet/log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <random>
#include <tuple>
#include <utility>

namespace bacnet {
namespace {

using Instant = CovSubscriptionTable::Instant;

constexpr std::string_view cov_subscriptions_target = "bacnet_server::cov";

// Has to yield the same key as CovSubscriptionKey::of for the same parts, or entries stored by
// subscribe would not be found again. An absent property is a key of its own, not a wildcard.
CovSubscriptionKey key_of(std::span<const std::uint8_t> subscriber_mac,
                          const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                          ObjectIdentifier object, std::optional<PropertyIdentifier> property) {
    return {SmallOctets(subscriber_mac.begin(), subscriber_mac.end()), routed_source, process_identifier, object,
            property};
}

// Both addresses are compared because peers behind one router share its MAC as `subscriber_mac`
// and differ only in `routed_source`.
bool same_subscriber(const CovSubscription& entry, std::span<const std::uint8_t> subscriber_mac,
                     const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier) {
    return std::ranges::equal(entry.subscriber_mac, subscriber_mac) && entry.routed_source == routed_source &&
           entry.subscriber_process_identifier == process_identifier;
}

// The confirmed flag belongs to the context but not to the key. A confirmed and an unconfirmed
// context of one process therefore cannot both hold the same property: the later subscribe
// replaces the earlier entry.
bool in_context(const CovSubscription& entry, std::span<const std::uint8_t> subscriber_mac,
                const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                bool issue_confirmed_notifications) {
    return entry.cov_multiple && entry.issue_confirmed_notifications == issue_confirmed_notifications &&
           same_subscriber(entry, subscriber_mac, routed_source, process_identifier);
}

// The expiry instant itself already counts as expired: an entry set to end at t is live just
// before t and gone at t. An absent expiry never matches.
bool is_expired(const CovSubscription& entry, Instant now) { return entry.expires_at && *entry.expires_at <= now; }

}  // namespace

// A part added to the key has to be filled in here and in key_of alike.
CovSubscriptionKey CovSubscriptionKey::of(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source, subscription.subscriber_process_identifier,
            subscription.monitored_object, subscription.monitored_property};
}

std::vector<BACnetCOVSubscription> CovSubscriptionTable::active_subscriptions(Instant now) const {
    // Sorts pointers rather than copies of the entries; they stay good because nothing in this
    // method changes the map.
    std::vector<const CovSubscription*> live;
    for (const auto& [key, entry] : entries_) {
        if (!entry.cov_multiple && !is_expired(entry, now)) live.push_back(&entry);
    }
    // The subscriber's address: its MAC on its own network, 0 the local one.
    const auto network = [](const CovSubscription* e) -> std::uint16_t {
        return e->routed_source ? e->routed_source->network : 0;
    };
    const auto mac = [](const CovSubscription* e) -> const SmallOctets& {
        return e->routed_source ? e->routed_source->mac : e->subscriber_mac;
    };
    // The map's order depends on the table's random seed, so without the sort the listing would
    // change from run to run.
    std::ranges::sort(live, [&](const CovSubscription* a, const CovSubscription* b) {
        const auto rank = [&](const CovSubscription* e) {
            return std::tuple(e->monitored_object.object_type.value, e->monitored_object.instance,
                              e->monitored_property.value_or(PropertyIdentifier::PRESENT_VALUE).value,
                              e->subscriber_process_identifier, network(e));
        };
        // The MAC is compared only on equal rank, which keeps its bytes out of the tuples.
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return std::ranges::lexicographical_compare(mac(a), mac(b));
    });
    std::vector<BACnetCOVSubscription> active;
    active.reserve(live.size());
    for (const CovSubscription* entry : live) {
        BACnetCOVSubscription listed;
        listed.recipient = BACnetRecipient{BACnetRecipient::Address{network(entry), mac(entry)}};
        listed.process_identifier = entry->subscriber_process_identifier;
        listed.monitored_property_reference = {entry->monitored_object,
                                               entry->monitored_property.value_or(PropertyIdentifier::PRESENT_VALUE),
                                               entry->array_index};
        listed.issue_confirmed_notifications = entry->issue_confirmed_notifications;
        if (entry->expires_at) {
            // Rounded up: a live subscription never reads as one without end.
            const auto left = std::chrono::ceil<std::chrono::seconds>(*entry->expires_at - now).count();
            // `left` is at least 1, as entries at or past their expiry were filtered out above:
            // 0.2 s left reads 1, and 1.2 s reads 2. The cap keeps a longer remainder from
            // wrapping when narrowed to 32 bits.
            listed.time_remaining = static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
        }
        listed.cov_increment = entry->cov_increment;
        active.push_back(std::move(listed));
    }
    return active;
}

// Covers exactly the parts that key equality compares. Leaving one out would only add collisions,
// but mixing in something equality ignores would give equal keys different hashes and make lookups
// miss.
std::size_t CovSubscriptionTable::SeededHash::operator()(const CovSubscriptionKey& key) const noexcept {
    std::size_t hash = seed;
    boost::hash_combine(hash, boost::hash_range(key.subscriber_mac.begin(), key.subscriber_mac.end()));
    // Presence is hashed as well, so that a local subscriber and a routed one take different input
    // even before the address is added.
    boost::hash_combine(hash, key.routed_source.has_value());
    if (key.routed_source) {
        boost::hash_combine(hash, key.routed_source->network);
        boost::hash_combine(hash, boost::hash_range(key.routed_source->mac.begin(), key.routed_source->mac.end()));
    }
    boost::hash_combine(hash, key.subscriber_process_identifier);
    boost::hash_combine(hash, key.monitored_object.object_type.value);
    boost::hash_combine(hash, key.monitored_object.instance);
    boost::hash_combine(hash, key.monitored_property.has_value());
    if (key.monitored_property) boost::hash_combine(hash, key.monitored_property->value);
    return hash;
}

// Each draw gives 32 bits; the first is shifted into the upper half and the second fills the
// lower, which needs a 64-bit std::size_t. As the seed differs per table, no caller may rely on
// the order of iteration.
CovSubscriptionTable::CovSubscriptionTable()
    : entries_(0, SeededHash{(std::size_t{std::random_device{}()} << 32) ^ std::random_device{}()}) {}

// Hands the predicate the subscription without its key and returns how many entries went. Each
// call visits the whole table.
template <class Predicate>
std::size_t CovSubscriptionTable::erase_where(Predicate predicate) {
    return boost::unordered::erase_if(entries_, [&](const auto& entry) { return predicate(entry.second); });
}

void CovSubscriptionTable::subscribe(CovSubscription subscription) {
    // The key is copied out before the map moves the subscription in: std::move is only a cast,
    // and the move itself happens inside insert_or_assign. An insertion may rehash this flat map
    // and relocate its entries, which ends the life of pointers handed out earlier.
    entries_.insert_or_assign(CovSubscriptionKey::of(subscription), std::move(subscription));
}

// Expiry is not looked at, in step with size(), so the services' room calculation counts a lapsed
// entry the same way in both.
bool CovSubscriptionTable::contains(std::span<const std::uint8_t> subscriber_mac,
                                    const std::optional<NpduAddress>& routed_source, std::uint32_t process_identifier,
                                    ObjectIdentifier object, std::optional<PropertyIdentifier> property) const {
    return entries_.contains(key_of(subscriber_mac, routed_source, process_identifier, object, property));
}

// The absent property picks out the SubscribeCOV entry alone; entries of the same process for
// single properties of the object stay.
bool CovSubscriptionTable::unsubscribe_at(std::span<const std::uint8_t> subscriber_mac,
                                          const std::optional<NpduAddress>& routed_source,
                                          std::uint32_t process_identifier, ObjectIdentifier object) {
    return entries_.erase(key_of(subscriber_mac, routed_source, process_identifier, object, std::nullopt)) != 0;
}

bool CovSubscriptionTable::unsubscribe_property_at(std::span<const std::uint8_t> subscriber_mac,
                                                   const std::optional<NpduAddress>& routed_source,
                                                   std::uint32_t process_identifier, ObjectIdentifier object,
                                                   PropertyIdentifier property) {
    return entries_.erase(key_of(subscriber_mac, routed_source, process_identifier, object, property)) != 0;
}

void CovSubscriptionTable::unsubscribe_cov_multiple_context(std::span<const std::uint8_t> subscriber_mac,
                                                            const std::optional<NpduAddress>& routed_source,
                                                            std::uint32_t process_identifier,
                                                            bool issue_confirmed_notifications) {
    // A context is not a key but a set of entries over many objects, so it has to be found by a
    // scan.
    erase_where([&](const CovSubscription& entry) {
        return in_context(entry, subscriber_mac, routed_source, process_identifier, issue_confirmed_notifications);
    });
}

void CovSubscriptionTable::unsubscribe_cov_multiple_property_at(std::span<const std::uint8_t> subscriber_mac,
                                                                const std::optional<NpduAddress>& routed_source,
                                                                std::uint32_t process_identifier,
                                                                bool issue_confirmed_notifications,
                                                                ObjectIdentifier object, PropertyIdentifier property) {
    // Erasing by key would be quicker but too broad: the same key may hold an entry made by
    // SubscribeCOVProperty or one with the other confirmed flag, and in_context spares both. An
    // entry without a property never equals `property`.
    erase_where([&](const CovSubscription& entry) {
        return entry.monitored_object == object && entry.monitored_property == property &&
               in_context(entry, subscriber_mac, routed_source, process_identifier, issue_confirmed_notifications);
    });
}

void CovSubscriptionTable::refresh_cov_multiple_context_lifetime(std::span<const std::uint8_t> subscriber_mac,
                                                                 const std::optional<NpduAddress>& routed_source,
                                                                 std::uint32_t process_identifier,
                                                                 bool issue_confirmed_notifications,
                                                                 std::optional<Instant> expires_at) {
    for (auto& [key, entry] : entries_) {
        if (in_context(entry, subscriber_mac, routed_source, process_identifier, issue_confirmed_notifications)) {
            // Expiry is not part of the key, so it can be changed in place while iterating. Lapsed
            // entries that have not been purged are given the new expiry too.
            entry.expires_at = expires_at;
        }
    }
}

std::vector<const CovSubscription*> CovSubscriptionTable::subscriptions_for(ObjectIdentifier object, Instant now) {
    // Comes before the pointers are gathered, since erasing afterwards could leave some of them
    // dangling; it also spares the loop an expiry test.
    purge_expired(now);
    std::vector<const CovSubscription*> found;
    for (const auto& [key, entry] : entries_) {
        if (entry.monitored_object == object) found.push_back(&entry);
    }
    return found;
}

const CovSubscription* CovSubscriptionTable::find(const CovSubscriptionKey& key, Instant now) const {
    auto it = entries_.find(key);
    // A lapsed entry is hidden but not erased, as the method is const. The end test has to come
    // first, before the iterator is dereferenced.
    return it == entries_.end() || is_expired(it->second, now) ? nullptr : &it->second;
}

// Touches the value alone: the notification number and the acknowledged mark stay as they were,
// and a lapsed entry is still updated.
void CovSubscriptionTable::set_last_notified_value(std::span<const std::uint8_t> subscriber_mac,
                                                   const std::optional<NpduAddress>& routed_source,
                                                   std::uint32_t process_identifier, ObjectIdentifier object,
                                                   std::optional<PropertyIdentifier> property, float value) {
    auto it = entries_.find(key_of(subscriber_mac, routed_source, process_identifier, object, property));
    if (it != entries_.end()) it->second.last_notified_value = value;
}

void CovSubscriptionTable::record_notified(const CovSubscriptionKey& key, std::uint64_t number,
                                           std::optional<float> value, std::optional<SmallOctets> status_flags) {
    auto it = entries_.find(key);
    // The subscription may have been cancelled or purged since its key was taken, so a missing
    // entry is an ordinary outcome.
    if (it == entries_.end()) return;
    CovSubscription& entry = it->second;
    if (value) entry.last_notified_value = value;
    if (status_flags) entry.last_notified_status_flags = std::move(status_flags);
    // The number and the cleared mark belong together: an acknowledgement of the previous
    // notification must not vouch for this one.
    entry.last_notification = number;
    entry.last_notification_acknowledged = false;
}

// If 7 and then 8 were recorded, acknowledging 7 changes nothing and acknowledging 8 sets the
// mark. Zero is turned away because an entry not yet notified holds 0 and would match it. A
// replaced entry starts again at 0, so a late acknowledgement meant for its predecessor finds no
// match either.
void CovSubscriptionTable::record_acknowledged(const CovSubscriptionKey& key, std::uint64_t number) {
    auto it = entries_.find(key);
    // An earlier notification's acknowledgement says nothing of what the
    // subscriber holds now: a later one may have reached it, or not.
    if (it == entries_.end() || number == 0 || it->second.last_notification != number) return;
    it->second.last_notification_acknowledged = true;
}

// Compares the object alone, so entries of every service, lapsed or live, go with it.
void CovSubscriptionTable::remove_for_object(ObjectIdentifier object) {
    erase_where([object](const CovSubscription& entry) { return entry.monitored_object == object; });
}

// `now` has to come from the steady clock, as the stored expiries do. Entries without an expiry
// outlast every purge.
std::size_t CovSubscriptionTable::purge_expired(Instant now) {
    return erase_where([now](const CovSubscription& entry) { return is_expired(entry, now); });
}

// Never suspends: once awaited, it purges and logs in one run, so no other work on the same strand
// sees the table half cleared.
boost::asio::awaitable<void> purge_cov_subscriptions(ServerState& state) {
    const std::size_t purged = state.cov_subscriptions.purge_expired(std::chrono::steady_clock::now());
    // Ticks that removed nothing leave no trace in the log.
    if (purged != 0) BACNET_LOG(debug, cov_subscriptions_target,
                                "Purged expired COV subscriptions", ("purged", purged));
    co_return;
}

}  // namespace bacnet
