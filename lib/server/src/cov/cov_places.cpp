/*
 * Decides which confirmed notifications hold a place now and which wait, per destination and over
 * a shared pool. A flight enters through take; release, withdraw, retried and answered change one
 * destination and then let hand_out pass free or reclaimed shared places to those waiting. The
 * helpers gather what happens to other flights in moves_, which each of these operations returns
 * and empties, so a caller that drops the result loses those changes. Shares follow from in_use_
 * and answering_, which must keep step with the queues, places and standings. Between operations a
 * destination with waiting flights holds at least one place.
 */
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

std::deque<CovPlaces::Waiting>& CovPlaces::Destination::next_queue() {
    if (events.empty()) return flights;
    if (flights.empty()) return events;
    return flights.front().order < events.front().order ? flights : events;
}

// The counts include the destination itself once it is in use. With 255 places and 4 answering
// destinations each may have 255 / 5 = 51; with 300 the division gives 0 and the minimum of 1
// applies.
std::size_t CovPlaces::share_of(Standing standing) const noexcept {
    if (standing == Standing::Unproven) return 0;
    const std::size_t among = standing == Standing::Answering ? answering_ : in_use_;
    return std::max<std::size_t>(1, capacity_ / (among + 1));
}

// Asked before a place is added: at a share of 51, a destination holding 51 passes and ends with
// 52. An unproven one passes only while it holds nothing.
bool CovPlaces::within_share(const Destination& destination) const noexcept {
    // Beside its own place.
    return destination.placed.size() <= share_of(destination.standing);
}

void CovPlaces::place(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight) {
    if (!destination.placed.empty()) ++taken_;
    destination.placed.push_back(std::move(flight));
    enter_holders(peer, destination);
}

// Places are counted, not told apart, so taken_ drops whichever flight leaves: A, B and C count as
// 2 shared, and once A is gone B and C count as 1.
bool CovPlaces::unplace(Destination& destination, const CovFlightKey& flight) {
    const auto found = std::ranges::find(destination.placed, flight);
    if (found == destination.placed.end()) return false;
    if (destination.placed.size() > 1) --taken_;
    destination.placed.erase(found);
    return true;
}

// One numbering serves both queues, so their fronts can be compared: Queued flights get 1, 2, 3
// and First ones -1, -2, the latest First leading.
void CovPlaces::queue(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight, Order order) {
    const bool event = flight.event != 0;
    std::deque<Waiting>& queue = event ? destination.events : destination.flights;
    if (order == Order::First) {
        queue.push_front({std::move(flight), --ahead_});
    } else {
        queue.push_back({std::move(flight), ++behind_});
    }
    // This can drop the flight just queued: a reclaimed event put before 256 waiting ones is the
    // first to give way, and is then reported both as reclaimed and as given way.
    if (event) give_way(destination);
    enter_turn(peer, destination);
}

void CovPlaces::grant_next(const CanonicalPeer& peer, Destination& destination) {
    std::deque<Waiting>& queue = destination.next_queue();
    CovFlightKey flight = std::move(queue.front().flight);
    queue.pop_front();
    moves_.granted.push_back(flight);
    place(peer, destination, std::move(flight));
}

// A destination that falls silent with 300 events waiting loses the oldest 44 at once. Waiting COV
// flights are not limited here.
void CovPlaces::give_way(Destination& destination) {
    if (destination.standing != Standing::Silent) return;
    while (destination.events.size() > silent_backlog) {
        moves_.given_way.push_back(std::move(destination.events.front().flight));
        destination.events.pop_front();
        ++destination.given_way;
    }
}

// An idle destination changes standing without touching answering_, because take and go_idle count
// it in and out. The old standing is needed for the count before it is overwritten, and the calls
// at the end act on the new one.
void CovPlaces::stand(const CanonicalPeer& peer, Destination& destination, Standing standing) {
    if (destination.in_use()) {
        if (destination.standing == Standing::Answering) --answering_;
        if (standing == Standing::Answering) ++answering_;
    }
    destination.standing = standing;
    if (standing == Standing::Answering) destination.given_way = 0;
    give_way(destination);
    enter_turn(peer, destination);
    enter_holders(peer, destination);
}

// The turn field keeps a destination from being listed again while its entry stands. After a
// change of standing it names the new turn, and hand_out skips the entry left in the old one.
void CovPlaces::enter_turn(const CanonicalPeer& peer, Destination& destination) {
    // An unproven destination waits for its own place alone.
    if (destination.standing == Standing::Unproven || !destination.waits() ||
        destination.turn == destination.standing) {
        return;
    }
    destination.turn = destination.standing;
    turn_of(destination.standing).push_back(peer);
}

void CovPlaces::enter_holders(const CanonicalPeer& peer, Destination& destination) {
    // A destination's own place is never reclaimed.
    if (destination.standing != Standing::Silent || destination.placed.size() < 2 || destination.holder) return;
    destination.holder = true;
    silent_holders_.push_back(peer);
}

CovPlaces::Taken CovPlaces::take(const CanonicalPeer& peer, const CovFlightKey& flight, const InFlight& in_flight,
                                 Order order) {
    // The reference stays good through the reclaim calls because they neither add nor erase
    // destinations; an insertion into the flat map could move its elements.
    Destination& at = destinations_.try_emplace(peer).first->second;
    if (!at.in_use()) {
        if (at.idle) {
            idle_.erase(*at.idle);
            at.idle.reset();
        }
        ++in_use_;
        if (at.standing == Standing::Answering) ++answering_;
    }
    // Its own place, free whenever it holds nothing.
    bool placed = at.placed.empty();
    // A destination with flights waiting already is over its share or
    // finds nothing free: only a first notification passes them.
    const bool may_take = within_share(at) && (order == Order::First || !at.waits());
    if (!placed && may_take) {
        if (taken_ < capacity_) {
            placed = true;
        } else if (at.standing == Standing::Answering || order == Order::First) {
            // A silent destination's ordinary flight displaces nobody and waits. After a reclaim
            // taken_ is one lower and place raises it again, so the pool stays exactly full.
            if (auto reclaimed = reclaim(in_flight)) {
                moves_.reclaimed.push_back(std::move(*reclaimed));
                placed = true;
            }
        }
    }
    if (!placed && order == Order::First && at.standing == Standing::Silent) {
        // This may take the only place the destination holds; the first notification then gets it
        // as the own place and taken_ does not change.
        if (auto reclaimed = reclaim_own(peer, at, in_flight)) {
            moves_.reclaimed.push_back(std::move(*reclaimed));
            placed = true;
        }
    }
    if (placed) {
        place(peer, at, flight);
    } else {
        queue(peer, at, flight, order);
    }
    return Taken{placed, moved()};
}

std::optional<CovFlightKey> CovPlaces::reclaim(const InFlight& in_flight) {
    // Holders that still fit go to the back of the list, so the count taken at the start limits
    // the search to one round.
    for (std::size_t looked = silent_holders_.size(); looked > 0; --looked) {
        CanonicalPeer name = std::move(silent_holders_.front());
        silent_holders_.pop_front();
        const auto at = destinations_.find(name);
        if (at == destinations_.end()) continue;
        Destination& holder = at->second;
        if (holder.standing != Standing::Silent || holder.placed.size() < 2) {
            holder.holder = false;
            continue;
        }
        // The holders give their places up in turn.
        silent_holders_.push_back(name);
        const auto found = std::ranges::find_if(holder.placed, in_flight);
        if (found == holder.placed.end()) continue;
        // Copied because unplace erases the element that found points to.
        CovFlightKey reclaimed = *found;
        unplace(holder, reclaimed);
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
    unplace(destination, reclaimed);
    queue(peer, destination, reclaimed, Order::First);
    return reclaimed;
}

// A flight that holds no place, such as one reclaimed and still waiting, changes nothing here and
// keeps its position in the queue.
CovPlaces::Moves CovPlaces::release(const CanonicalPeer& peer, const CovFlightKey& flight,
                                    const InFlight& in_flight) {
    const auto at = destinations_.find(peer);
    if (at == destinations_.end() || !unplace(at->second, flight)) return {};
    Destination& destination = at->second;
    if (destination.placed.empty() && destination.waits()) {
        // Its own place, at once.
        grant_next(peer, destination);
    } else {
        // Within its share again, it may be served.
        enter_turn(peer, destination);
    }
    // go_idle may erase the entry, so neither the iterator nor the reference may be used
    // afterwards. It also lowers the counts that hand_out divides by, so it comes first.
    if (!destination.in_use()) go_idle(at);
    hand_out(in_flight);
    return moved();
}

// Searches the waiting queues only; a flight that holds a place is not found and has to be
// released instead.
CovPlaces::Moves CovPlaces::withdraw(const CanonicalPeer& peer, const CovFlightKey& flight,
                                     const InFlight& in_flight) {
    const auto at = destinations_.find(peer);
    if (at == destinations_.end()) return {};
    std::deque<Waiting>& queue = flight.event != 0 ? at->second.events : at->second.flights;
    const auto found = std::ranges::find(queue, flight, &Waiting::flight);
    if (found == queue.end()) return {};
    queue.erase(found);
    if (!at->second.in_use()) go_idle(at);
    hand_out(in_flight);
    return moved();
}

CovPlaces::Moves CovPlaces::retried(const CanonicalPeer& peer, const InFlight& in_flight) {
    return restand(peer, Standing::Silent, in_flight);
}

CovPlaces::Moves CovPlaces::answered(const CanonicalPeer& peer, const InFlight& in_flight) {
    return restand(peer, Standing::Answering, in_flight);
}

// An unchanged standing ends here without work. When an unproven destination with one flight out
// and three waiting answers, and it is the only one in use, its share of 255 places becomes 255 /
// 2 = 127 and hand_out grants all three.
CovPlaces::Moves CovPlaces::restand(const CanonicalPeer& peer, Standing standing, const InFlight& in_flight) {
    const auto at = destinations_.find(peer);
    if (at == destinations_.end() || at->second.standing == standing) return {};
    stand(peer, at->second, standing);
    // What a silent one holds is to be had now, and an answering one may
    // take its share.
    hand_out(in_flight);
    return moved();
}

void CovPlaces::hand_out(const InFlight& in_flight) {
    // The next destination of the turn of `standing` that may be served,
    // left at its front, the entries that no longer fit dropped; null when
    // none is left. One over its share leaves the turn until it gives a
    // place back.
    const auto next_of = [this](Standing standing) -> std::pair<const CanonicalPeer*, Destination*> {
        std::deque<CanonicalPeer>& turn = turn_of(standing);
        for (; !turn.empty(); turn.pop_front()) {
            const auto at = destinations_.find(turn.front());
            // A stale entry is dropped without resetting the turn field, which may name a live
            // entry in the other turn.
            if (at == destinations_.end() || at->second.turn != standing) continue;
            Destination& destination = at->second;
            if (destination.standing == standing && destination.waits() && within_share(destination)) {
                return {&at->first, &destination};
            }
            destination.turn.reset();
        }
        return {nullptr, nullptr};
    };
    // Serves the front of the turn, which goes to its back while it may be
    // served again.
    const auto serve = [this](Standing standing, const CanonicalPeer& peer, Destination& destination) {
        std::deque<CanonicalPeer>& turn = turn_of(standing);
        CanonicalPeer name = peer;
        turn.pop_front();
        grant_next(name, destination);
        if (destination.waits() && within_share(destination)) {
            turn.push_back(std::move(name));
        } else {
            destination.turn.reset();
        }
    };
    for (const Standing standing : {Standing::Answering, Standing::Silent}) {
        while (taken_ < capacity_) {
            const auto [peer, destination] = next_of(standing);
            if (peer == nullptr) break;
            serve(standing, *peer, *destination);
        }
    }
    // Answering destinations still waiting take the places of silent ones'
    // notifications in flight.
    while (taken_ >= capacity_) {
        const auto [peer, destination] = next_of(Standing::Answering);
        if (peer == nullptr) break;
        auto reclaimed = reclaim(in_flight);
        if (!reclaimed) break;
        moves_.reclaimed.push_back(std::move(*reclaimed));
        serve(Standing::Answering, *peer, *destination);
    }
}

// To be called once, when the last place and the last waiting flight are gone, or the counts
// drift. An unproven entry holds nothing worth keeping, since an unknown destination reads as
// unproven too.
void CovPlaces::go_idle(Destinations::iterator at) {
    Destination& destination = at->second;
    --in_use_;
    if (destination.standing == Standing::Answering) --answering_;
    if (destination.standing == Standing::Unproven) {
        destinations_.erase(at);
        return;
    }
    destination.idle = idle_.insert(idle_.end(), at->first);
    if (idle_.size() > remembered_idle) {
        // The map entry goes first because its key is read from the list node that pop_front
        // destroys. The destination just added is at the back and is not the one forgotten.
        destinations_.erase(idle_.front());
        idle_.pop_front();
    }
}

// This and the queries below use find, so asking about an unknown destination adds no entry.
CovPlaces::Standing CovPlaces::standing(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? Standing::Unproven : at->second.standing;
}

std::size_t CovPlaces::held(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.placed.size();
}

std::size_t CovPlaces::waiting(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.flights.size() + at->second.events.size();
}

std::uint64_t CovPlaces::given_way(const CanonicalPeer& destination) const {
    const auto at = destinations_.find(destination);
    return at == destinations_.end() ? 0 : at->second.given_way;
}

}  // namespace bacnet
