/*
 * Runs a small state machine per key, in which an entry exists exactly as long as its flight.
 * begin and supersede create entries as Held, wait and requeue make them Waiting, sent makes them
 * Out, and only end erases them, once nothing is owed. Subscriptions collect in owed while a
 * flight is busy, and those in carried return there when a notification is cut short.
 */
#include "cov/cov_flights.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <utility>

namespace bacnet {

CovFlightKey CovFlightKey::of_subscription(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source, subscription.subscriber_process_identifier,
            subscription.monitored_object, subscription.monitored_property};
}

// The missing object is what marks a context: send_owed tests for it to choose between the two
// notification kinds.
CovFlightKey CovFlightKey::of_context(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source, subscription.subscriber_process_identifier,
            std::nullopt, std::nullopt};
}

// Fills in only one of the two addresses, which is enough for destination(). The number must not
// be 0, since that value marks a COV flight.
CovFlightKey CovFlightKey::of_event(const CanonicalPeer& destination, std::uint64_t number) {
    CovFlightKey key;
    if (destination.is_routed()) {
        key.routed_source = NpduAddress{*destination.network(), destination.mac()};
    } else {
        key.subscriber_mac = destination.mac();
    }
    key.event = number;
    return key;
}

// Optional fields are mixed in only when present. Every field hashed here must also take part in
// operator==, or equal keys could land in different places.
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
    boost::hash_combine(hash, key.event);
    return hash;
}

// For a routed subscriber, subscriber_mac plays no part in the result.
CanonicalPeer CovFlightKey::destination() const {
    if (routed_source) return CanonicalPeer::routed(routed_source->network, routed_source->mac);
    return CanonicalPeer::direct(subscriber_mac);
}

// Keeps first-come order without repeats: owing {B, C} on top of {A, B} gives {A, B, C}.
void CovFlights::owe(Flight& flight, std::span<const CovSubscriptionKey> owed) {
    for (const CovSubscriptionKey& subscription : owed) {
        if (std::ranges::find(flight.owed, subscription) == flight.owed.end()) flight.owed.push_back(subscription);
    }
}

bool CovFlights::begin(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed) {
    auto [it, inserted] = flights_.try_emplace(key);
    // A new flight records nothing as owed, because the caller sends those values itself now.
    if (inserted) return true;
    owe(it->second, owed);
    return false;
}

void CovFlights::wait(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return;
    it->second.phase = Phase::Waiting;
    owe(it->second, owed);
}

// Leaves the owed list alone, for the sender to fetch with take_owed.
void CovFlights::resume(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it != flights_.end()) it->second.phase = Phase::Held;
}

// What came due while the notification was being prepared stays owed, and end then reports it.
void CovFlights::sent(const CovFlightKey& key, std::uint8_t invoke_id, std::vector<CovSubscriptionKey> carried) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return;
    it->second.phase = Phase::Out;
    it->second.invoke_id = invoke_id;
    it->second.carried = std::move(carried);
}

bool CovFlights::end(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return false;
    if (!it->second.owed.empty()) {
        it->second.phase = Phase::Held;
        // Cleared because a stale list would be owed again if this flight went on to wait for a
        // place and was then superseded.
        it->second.carried.clear();
        return true;
    }
    flights_.erase(it);
    return false;
}

// Emptying the list here lets the next end erase the flight, unless something new comes due in
// between.
std::vector<CovSubscriptionKey> CovFlights::take_owed(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it == flights_.end()) return {};
    return std::exchange(it->second.owed, {});
}

// Carried subscriptions join behind those already owed: owed {B} and carried {A} become {B, A}. A
// second call finds the phase Waiting and returns nothing.
std::optional<std::uint8_t> CovFlights::requeue(const CovFlightKey& key) {
    auto it = flights_.find(key);
    if (it == flights_.end() || it->second.phase != Phase::Out) return std::nullopt;
    Flight& flight = it->second;
    owe(flight, std::exchange(flight.carried, {}));
    flight.phase = Phase::Waiting;
    return flight.invoke_id;
}

CovFlights::Takeover CovFlights::supersede(const CovFlightKey& key, std::span<const CovSubscriptionKey> renewed) {
    auto [it, inserted] = flights_.try_emplace(key);
    if (inserted) return {};
    Flight& flight = it->second;
    if (flight.phase == Phase::Held) {
        owe(flight, renewed);
        return {Takeover::From::Sender};
    }
    // Captured before the phase is overwritten below; the identifier has meaning only for
    // Notification.
    Takeover takeover{flight.phase == Phase::Out ? Takeover::From::Notification : Takeover::From::Queue,
                      flight.invoke_id};
    // Carried subscriptions must be merged before the renewed ones are struck out, or a renewed
    // one among them would be sent twice. With carried {A, B}, owed {C} and renewed {B}, the
    // flight ends up owing {C, A}.
    owe(flight, std::exchange(flight.carried, {}));
    std::erase_if(flight.owed, [&](const CovSubscriptionKey& owed) {
        return std::ranges::find(renewed, owed) != renewed.end();
    });
    flight.phase = Phase::Held;
    return takeover;
}

std::optional<CovFlights::Phase> CovFlights::phase(const CovFlightKey& key) const {
    const auto it = flights_.find(key);
    if (it == flights_.end()) return std::nullopt;
    return it->second.phase;
}

}  // namespace bacnet
