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

std::size_t CovPlaces::share_of(const Destination& destination) const noexcept {
    return share_among(destination.silent ? destinations_.size() : answering_);
}

CovPlaces::Destination& CovPlaces::use(const CanonicalPeer& peer) {
    auto [at, inserted] = destinations_.try_emplace(peer);
    if (inserted) ++answering_;
    return at->second;
}

void CovPlaces::place(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight) {
    destination.placed.push_back(std::move(flight));
    ++taken_;
    if (destination.silent && !destination.in_holders) {
        destination.in_holders = true;
        silent_holders_.push_back(peer);
    }
}

void CovPlaces::queue(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight, Order order) {
    if (order == Order::First) {
        destination.waiting.push_front(std::move(flight));
    } else {
        destination.waiting.push_back(std::move(flight));
    }
    enter_turn(peer, destination);
}

void CovPlaces::enter_turn(const CanonicalPeer& peer, Destination& destination) {
    using Turn = Destination::Turn;
    const Turn turn = destination.silent ? Turn::Silent : Turn::Answering;
    if (destination.waiting.empty() || destination.turn == turn) return;
    destination.turn = turn;
    (destination.silent ? silent_turn_ : turn_).push_back(peer);
}

std::optional<CovPlaces::Placed> CovPlaces::take(const CanonicalPeer& destination, const CovFlightKey& flight,
                                                 const InFlight& in_flight, Order order) {
    Destination& at = use(destination);
    std::optional<Placed> placed;
    const bool within_share = at.placed.size() < share_of(at);
    // A destination with flights waiting already is over its share or
    // finds nothing free: only a first notification passes them.
    const bool may_take = within_share && (order == Order::First || at.waiting.empty());
    if (may_take && taken_ < capacity_) {
        placed.emplace();
    } else if (may_take && (!at.silent || order == Order::First)) {
        if (auto reclaimed = reclaim(in_flight)) placed.emplace(Placed{std::move(reclaimed)});
    } else if (order == Order::First && at.silent) {
        // Over its share: in the place of its own oldest in flight.
        if (auto reclaimed = reclaim_own(destination, at, in_flight)) placed.emplace(Placed{std::move(reclaimed)});
    }
    if (placed && placed->reclaimed) --taken_;
    if (placed) {
        place(destination, at, flight);
        return placed;
    }
    queue(destination, at, flight, order);
    return std::nullopt;
}

std::optional<CovFlightKey> CovPlaces::reclaim(const InFlight& in_flight) {
    for (std::size_t looked = silent_holders_.size(); looked > 0; --looked) {
        CanonicalPeer name = std::move(silent_holders_.front());
        silent_holders_.pop_front();
        const auto at = destinations_.find(name);
        if (at == destinations_.end()) continue;
        Destination& holder = at->second;
        if (!holder.silent || holder.placed.empty()) {
            holder.in_holders = false;
            continue;
        }
        // The holders give their places up in turn.
        silent_holders_.push_back(name);
        const auto found = std::ranges::find_if(holder.placed, in_flight);
        if (found == holder.placed.end()) continue;
        CovFlightKey reclaimed = *found;
        holder.placed.erase(found);
        // The oldest of its destination's notifications: it goes first again.
        queue(name, holder, reclaimed, Order::First);
        return reclaimed;
    }
    return std::nullopt;
}

std::optional<CovFlightKey> CovPlaces::reclaim_own(const CanonicalPeer& peer, Destination& destination,
                                                   const InFlight& in_flight) {
    const auto found = std::ranges::find_if(destination.placed, in_flight);
    if (found == destination.placed.end()) return std::nullopt;
    CovFlightKey reclaimed = *found;
    destination.placed.erase(found);
    queue(peer, destination, reclaimed, Order::First);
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
    forget_if_idle(at);
    return hand_out();
}

void CovPlaces::retried(const CanonicalPeer& destination) {
    const auto at = destinations_.find(destination);
    if (at == destinations_.end() || at->second.silent) return;
    Destination& silent = at->second;
    silent.silent = true;
    --answering_;
    if (!silent.placed.empty() && !silent.in_holders) {
        silent.in_holders = true;
        silent_holders_.push_back(destination);
    }
    enter_turn(destination, silent);
}

std::vector<CovFlightKey> CovPlaces::answered(const CanonicalPeer& destination) {
    const auto at = destinations_.find(destination);
    if (at == destinations_.end() || !at->second.silent) return {};
    at->second.silent = false;
    ++answering_;
    enter_turn(destination, at->second);
    forget_if_idle(at);
    return hand_out();
}

std::vector<CovFlightKey> CovPlaces::hand_out() {
    std::vector<CovFlightKey> granted;
    // Destinations passed over since the last place was given: once every
    // waiting one of a turn was, none of it is within its share.
    std::size_t passed = 0;
    std::size_t silent_passed = 0;
    while (taken_ < capacity_) {
        const bool from_silent = passed >= turn_.size();
        if (from_silent && silent_passed >= silent_turn_.size()) break;
        std::deque<CanonicalPeer>& turn = from_silent ? silent_turn_ : turn_;
        CanonicalPeer next = std::move(turn.front());
        turn.pop_front();
        const auto at = destinations_.find(next);
        if (at == destinations_.end()) continue;
        Destination& destination = at->second;
        using Turn = Destination::Turn;
        // An entry of the other turn, or of flights gone meanwhile.
        if (destination.turn != (from_silent ? Turn::Silent : Turn::Answering)) continue;
        if (destination.waiting.empty()) {
            destination.turn = Turn::None;
            continue;
        }
        if (destination.placed.size() < share_of(destination)) {
            CovFlightKey flight = std::move(destination.waiting.front());
            destination.waiting.pop_front();
            granted.push_back(flight);
            place(next, destination, std::move(flight));
            passed = 0;
            silent_passed = 0;
        } else {
            ++(from_silent ? silent_passed : passed);
        }
        if (destination.waiting.empty()) {
            destination.turn = Turn::None;
        } else {
            turn.push_back(std::move(next));
        }
    }
    return granted;
}

void CovPlaces::forget_if_idle(Destinations::iterator at) {
    Destination& destination = at->second;
    if (!destination.placed.empty() || !destination.waiting.empty()) return;
    if (!destination.silent) {
        --answering_;
        destinations_.erase(at);
        return;
    }
    destination.idle_mark = ++idle_marks_;
    idle_silent_.emplace_back(at->first, destination.idle_mark);
    while (idle_silent_.size() > remembered_idle_silent) {
        const auto [peer, mark] = std::move(idle_silent_.front());
        idle_silent_.pop_front();
        const auto oldest = destinations_.find(peer);
        if (oldest == destinations_.end()) continue;
        const Destination& idle = oldest->second;
        if (idle.silent && idle.idle_mark == mark && idle.placed.empty() && idle.waiting.empty()) {
            destinations_.erase(oldest);
        }
    }
}

bool CovPlaces::silent(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at != destinations_.end() && at->second.silent;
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
