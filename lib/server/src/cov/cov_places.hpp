// The places of the device's confirmed COV notifications: at most 255 in
// flight at once, shared out fairly among their destinations. A destination
// holds at most its share, the places divided among the destinations that
// hold or wait for one and one more: so a destination not seen yet finds a
// place free at once, and one subscriber that stops answering, whatever the
// number of its subscriptions, never holds every place while its
// notifications go through their retries. A notification that finds no
// place waits for one (its subscription is owed the latest state); places
// that come free go round the waiting destinations in turn, each taking its
// first waiting flight.
//
//     if (!places.take(destination, flight)) return;  // waits, owed
//     ... once the notification has ended:
//     for (const CovFlightKey& next : places.release(destination)) send(next);
//
// A plain machine owned by the server's strand.
#pragma once

#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "cov/cov_flights.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace bacnet {

class CovPlaces {
public:
    explicit CovPlaces(std::size_t capacity);

    /// A place taken by `take`.
    struct Placed {
        /// The flight whose place it was: another destination's, over its
        /// share, whose notification was in flight. It waits for a place
        /// again, first of its destination's; its notification must end.
        std::optional<CovFlightKey> reclaimed;
    };
    /// Whether a flight holding a place has its notification out, so that
    /// its place may be reclaimed.
    using InFlight = std::function<bool(const CovFlightKey&)>;

    /// A place for a notification of `flight` to `destination` (`release`
    /// gives it back): a free one, or a reclaimed one when none is free and
    /// the destination is within its share. Nothing: no place for the
    /// destination now, and `flight` waits for one: a later `release` or
    /// `withdraw` hands it over.
    std::optional<Placed> take(const CanonicalPeer& destination, const CovFlightKey& flight,
                               const InFlight& in_flight);

    /// The place of `flight` to `destination` is back. The waiting flights
    /// that have one now, each with its place taken.
    std::vector<CovFlightKey> release(const CanonicalPeer& destination, const CovFlightKey& flight);

    /// `flight` waits no longer. The waiting flights that have a place now,
    /// as for `release`.
    std::vector<CovFlightKey> withdraw(const CanonicalPeer& destination, const CovFlightKey& flight);

    /// The most places one destination may hold while the destinations in
    /// use now stay so.
    std::size_t share() const noexcept { return share_among(destinations_.size()); }
    std::size_t held(const CanonicalPeer& destination) const;
    /// Flights of `destination` waiting for a place.
    std::size_t waiting(const CanonicalPeer& destination) const;
    std::size_t taken() const noexcept { return taken_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Hash {
        std::size_t operator()(const CanonicalPeer& peer) const noexcept;
    };
    struct Destination {
        // The flights holding its places, oldest first.
        std::deque<CovFlightKey> placed;
        std::deque<CovFlightKey> waiting;
    };
    using Destinations = boost::unordered_flat_map<CanonicalPeer, Destination, Hash>;

    std::size_t share_among(std::size_t destinations) const noexcept;
    // With every place taken, the place of a flight in flight of the
    // destination holding the most over `share`, now waiting; none when no
    // destination holds more.
    std::optional<CovFlightKey> reclaim(std::size_t share, const InFlight& in_flight);
    // Gives the free places to the waiting destinations in turn, as far as
    // each is within its share.
    std::vector<CovFlightKey> hand_out();
    // Forgets a destination that holds nothing and waits for nothing.
    void forget_if_idle(Destinations::iterator at);

    std::size_t capacity_;
    std::size_t taken_ = 0;
    Destinations destinations_;
    // The destinations with waiting flights, the next to be served first.
    std::deque<CanonicalPeer> turn_;
};

}  // namespace bacnet
