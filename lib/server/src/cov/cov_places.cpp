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

bool CovPlaces::take(const CanonicalPeer& destination, const CovFlightKey& flight) {
    auto at = destinations_.find(destination);
    const bool known = at != destinations_.end();
    const std::size_t in_use = destinations_.size() + (known ? 0 : 1);
    // A destination with flights waiting already is over its share or finds
    // nothing free: it does not pass them.
    const bool may_take = !known || (at->second.waiting.empty() && at->second.held < share_among(in_use));
    if (taken_ < capacity_ && may_take) {
        if (!known) at = destinations_.try_emplace(destination).first;
        ++at->second.held;
        ++taken_;
        return true;
    }
    if (!known) at = destinations_.try_emplace(destination).first;
    if (at->second.waiting.empty()) turn_.push_back(destination);
    at->second.waiting.push_back(flight);
    return false;
}

std::vector<CovFlightKey> CovPlaces::release(const CanonicalPeer& destination) {
    auto at = destinations_.find(destination);
    if (at == destinations_.end() || at->second.held == 0) return {};
    --at->second.held;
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
        if (destination.held < share()) {
            granted.push_back(std::move(destination.waiting.front()));
            destination.waiting.pop_front();
            ++destination.held;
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
    if (at->second.held == 0 && at->second.waiting.empty()) destinations_.erase(at);
}

std::size_t CovPlaces::held(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.held;
}

std::size_t CovPlaces::waiting(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.waiting.size();
}

}  // namespace bacnet
