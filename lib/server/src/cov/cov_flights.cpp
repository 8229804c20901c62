#include "cov/cov_flights.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <utility>

namespace bacnet {

CovFlightKey CovFlightKey::of_subscription(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source, subscription.subscriber_process_identifier,
            subscription.monitored_object, subscription.monitored_property};
}

CovFlightKey CovFlightKey::of_context(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source, subscription.subscriber_process_identifier,
            std::nullopt, std::nullopt};
}

std::size_t CovFlights::Hash::operator()(const CovFlightKey& key) const noexcept {
    std::size_t hash = boost::hash_range(key.subscriber_mac.begin(), key.subscriber_mac.end());
    if (key.routed_source) {
        boost::hash_combine(hash, key.routed_source->network);
        boost::hash_combine(hash, boost::hash_range(key.routed_source->mac.begin(), key.routed_source->mac.end()));
    }
    boost::hash_combine(hash, key.subscriber_process_identifier);
    if (key.monitored_object) {
        boost::hash_combine(hash, key.monitored_object->object_type.value);
        boost::hash_combine(hash, key.monitored_object->instance);
    }
    if (key.monitored_property) boost::hash_combine(hash, key.monitored_property->value);
    return hash;
}

bool CovFlights::begin(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed) {
    auto [it, inserted] = flights_.try_emplace(key);
    if (inserted) return true;
    std::vector<CovSubscriptionKey>& list = it->second.owed;
    for (const CovSubscriptionKey& subscription : owed) {
        if (std::ranges::find(list, subscription) == list.end()) list.push_back(subscription);
    }
    return false;
}

bool CovFlights::end(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return false;
    if (!it->second.owed.empty()) return true;
    flights_.erase(it);
    return false;
}

std::vector<CovSubscriptionKey> CovFlights::take_owed(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return {};
    return std::exchange(it->second.owed, {});
}

}  // namespace bacnet
