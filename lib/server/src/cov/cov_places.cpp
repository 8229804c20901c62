#include "cov/cov_places.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <utility>

namespace bacnet {

CovPlaces::CovPlaces(std::size_t capacity) : capacity_(capacity) {}

std::size_t CovPlaces::Hash::operator()(const CanonicalPeer& peer) const noexcept {
    std::size_t hash = boost::hash_range(peer.mac().begin(), peer.mac().end());
    boost::hash_combine(hash, peer.network().value_or(0));
    boost::hash_combine(hash, peer.is_routed());
    return hash;
}

std::size_t CovPlaces::share_among(std::size_t destinations) const noexcept {
    return std::max<std::size_t>(1, capacity_ / (destinations + 1));
}

std::optional<CovPlaces::Placed> CovPlaces::take(const CanonicalPeer& destination, const CovFlightKey& flight,
                                                 const InFlight& in_flight) {
    auto at = destinations_.find(destination);
    const bool known = at != destinations_.end();
    const std::size_t in_use = destinations_.size() + (known ? 0 : 1);
    const std::size_t share = share_among(in_use);
    // A destination with flights waiting already is over its share or finds
    // nothing free: it does not pass them.
    const bool may_take = !known || (at->second.waiting.empty() && at->second.placed.size() < share);
    std::optional<Placed> placed;
    if (may_take && taken_ < capacity_) {
        placed.emplace();
        ++taken_;
    } else if (may_take) {
        if (auto reclaimed = reclaim(share, in_flight)) placed.emplace(Placed{std::move(reclaimed)});
    }
    if (!known) at = destinations_.try_emplace(destination).first;
    if (placed) {
        at->second.placed.push_back(flight);
        return placed;
    }
    if (at->second.waiting.empty()) turn_.push_back(destination);
    at->second.waiting.push_back(flight);
    return std::nullopt;
}

std::optional<CovFlightKey> CovPlaces::reclaim(std::size_t share, const InFlight& in_flight) {
    Destinations::iterator heaviest = destinations_.end();
    for (auto it = destinations_.begin(); it != destinations_.end(); ++it) {
        const std::size_t held = it->second.placed.size();
        if (held > share && (heaviest == destinations_.end() || held > heaviest->second.placed.size())) heaviest = it;
    }
    if (heaviest == destinations_.end()) return std::nullopt;
    std::deque<CovFlightKey>& placed = heaviest->second.placed;
    const auto found = std::ranges::find_if(placed, in_flight);
    if (found == placed.end()) return std::nullopt;
    CovFlightKey reclaimed = *found;
    placed.erase(found);
    // The oldest of its destination's notifications: it goes first again.
    std::deque<CovFlightKey>& waiting = heaviest->second.waiting;
    if (waiting.empty()) turn_.push_back(heaviest->first);
    waiting.push_front(reclaimed);
    return reclaimed;
}

std::vector<CovFlightKey> CovPlaces::release(const CanonicalPeer& destination, const CovFlightKey& flight) {
    auto at = destinations_.find(destination);
    if (at == destinations_.end()) return {};
    std::deque<CovFlightKey>& placed = at->second.placed;
    const auto found = std::ranges::find(placed, flight);
    if (found == placed.end()) return {};
    placed.erase(found);
    --taken_;
    forget_if_idle(at);
    return hand_out();
}

std::vector<CovFlightKey> CovPlaces::withdraw(const CanonicalPeer& destination, const CovFlightKey& flight) {
    auto at = destinations_.find(destination);
    if (at == destinations_.end()) return {};
    std::deque<CovFlightKey>& waiting = at->second.waiting;
    const auto found = std::ranges::find(waiting, flight);
    if (found == waiting.end()) return {};
    waiting.erase(found);
    if (waiting.empty()) std::erase(turn_, destination);
    forget_if_idle(at);
    return hand_out();
}

std::vector<CovFlightKey> CovPlaces::hand_out() {
    std::vector<CovFlightKey> granted;
    // Destinations passed over since the last place was given: once every
    // waiting one was, none is within its share.
    std::size_t passed = 0;
    while (taken_ < capacity_ && passed < turn_.size()) {
        CanonicalPeer next = std::move(turn_.front());
        turn_.pop_front();
        Destination& destination = destinations_.find(next)->second;
        if (destination.placed.size() < share()) {
            granted.push_back(destination.waiting.front());
            destination.placed.push_back(std::move(destination.waiting.front()));
            destination.waiting.pop_front();
            ++taken_;
            passed = 0;
        } else {
            ++passed;
        }
        if (!destination.waiting.empty()) turn_.push_back(std::move(next));
    }
    return granted;
}

void CovPlaces::forget_if_idle(Destinations::iterator at) {
    if (at->second.placed.empty() && at->second.waiting.empty()) destinations_.erase(at);
}

std::size_t CovPlaces::held(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.placed.size();
}

std::size_t CovPlaces::waiting(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.waiting.size();
}

}  // namespace bacnet
