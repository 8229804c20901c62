// The places of the device's confirmed notifications (COV, COVNotificationMultiple
// and EventNotification): at most 255 in flight at once, so that they never
// want more invoke identifiers than there are. A destination that answers
// holds at most its share, the places divided among the answering
// destinations that hold or wait for one and one more: so a destination not
// seen yet finds a place free at once, and a slow one, whatever the number
// of its subscriptions, leaves the others room.
//
// A destination that has answered nothing since a notification of its own
// was sent again is silent until it answers: it holds at most its share of
// every destination in use, gets places only once no answering destination
// waits for one, and its notifications in flight give their places up to
// an answering destination that finds none free (they end unanswered and
// wait again, first of their destination's). So hundreds of head-ends cut
// off at once cost a live subscriber nothing. A first notification goes
// first of its destination's, and at once in a silent destination's place
// when none is free.
//
// A notification that finds no place waits for one; places that come free
// go round the waiting destinations in turn, each taking its first waiting
// flight.
//
//     if (!places.take(destination, flight, out)) return;  // waits, owed
//     ... once the notification has ended:
//     for (const CovFlightKey& next : places.release(destination, flight)) send(next);
//
// A plain machine owned by the server's strand; no operation walks the
// destinations.
#pragma once

#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "cov/cov_flights.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {

class CovPlaces {
public:
    explicit CovPlaces(std::size_t capacity);

    /// A place taken by `take`.
    struct Placed {
        /// The flight whose place it was: a silent destination's, whose
        /// notification was in flight. It waits for a place again, first of
        /// its destination's; its notification must end.
        std::optional<CovFlightKey> reclaimed;
    };
    /// Whether a flight holding a place has its notification out, so that
    /// its place may be reclaimed.
    using InFlight = std::function<bool(const CovFlightKey&)>;
    /// Where a flight that finds no place waits.
    enum class Order : std::uint8_t {
        /// Behind its destination's waiting flights.
        Queued,
        /// A first notification: ahead of them, within its destination's
        /// share in a silent destination's place when none is free, and
        /// beyond it, for a silent destination, in the place of its own
        /// oldest notification in flight.
        First,
    };

    /// A place for a notification of `flight` to `destination` (`release`
    /// gives it back): a free one, or one reclaimed from a silent
    /// destination when none is free and `destination` answers within its
    /// share (or the flight goes first). Nothing: no place for it now, and
    /// `flight` waits for one: a later `release`, `withdraw` or `answered`
    /// hands it over.
    std::optional<Placed> take(const CanonicalPeer& destination, const CovFlightKey& flight,
                               const InFlight& in_flight, Order order = Order::Queued);

    /// The place of `flight` to `destination` is back. The waiting flights
    /// that have one now, each with its place taken.
    std::vector<CovFlightKey> release(const CanonicalPeer& destination, const CovFlightKey& flight);

    /// `flight` waits no longer. The waiting flights that have a place now,
    /// as for `release`.
    std::vector<CovFlightKey> withdraw(const CanonicalPeer& destination, const CovFlightKey& flight);

    /// A notification to `destination` went out again unanswered: it is
    /// silent until it answers.
    void retried(const CanonicalPeer& destination);
    /// `destination` answered a notification (an acknowledgement or a
    /// refusal). The waiting flights that have a place now.
    std::vector<CovFlightKey> answered(const CanonicalPeer& destination);

    /// The most places one answering destination may hold while the
    /// destinations in use now stay so.
    std::size_t share() const noexcept { return share_among(answering_); }
    bool silent(const CanonicalPeer& destination) const;
    std::size_t held(const CanonicalPeer& destination) const;
    /// Flights of `destination` waiting for a place.
    std::size_t waiting(const CanonicalPeer& destination) const;
    std::size_t taken() const noexcept { return taken_; }
    std::size_t capacity() const noexcept { return capacity_; }
    /// Destinations known now: those in use, and the silent ones
    /// remembered while they hold nothing.
    std::size_t remembered() const noexcept { return destinations_.size(); }

    /// Silent destinations that hold and wait for nothing are remembered as
    /// silent, the latest this many; an older one is forgotten, and is taken
    /// for one that answers until a notification to it goes out again.
    static constexpr std::size_t remembered_idle_silent = 4096;

private:
    struct Hash {
        std::size_t operator()(const CanonicalPeer& peer) const noexcept;
    };
    struct Destination {
        // The flights holding its places, oldest first.
        std::deque<CovFlightKey> placed;
        std::deque<CovFlightKey> waiting;
        bool silent = false;
        // Which turn names it (an entry in the other is stale), and whether
        // `silent_holders_` does.
        enum class Turn : std::uint8_t { None, Answering, Silent } turn = Turn::None;
        bool in_holders = false;
        // Names its latest entry in `idle_silent_`.
        std::uint64_t idle_mark = 0;
    };
    using Destinations = boost::unordered_flat_map<CanonicalPeer, Destination, Hash>;

    std::size_t share_among(std::size_t destinations) const noexcept;
    std::size_t share_of(const Destination& destination) const noexcept;
    Destination& use(const CanonicalPeer& peer);
    void place(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight);
    void queue(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight, Order order);
    // Puts a destination with waiting flights into the turn its silence
    // says.
    void enter_turn(const CanonicalPeer& peer, Destination& destination);
    // With every place taken, the place of a silent destination's flight in
    // flight, now waiting first of its destination's; none when no silent
    // destination has one.
    std::optional<CovFlightKey> reclaim(const InFlight& in_flight);
    // The place of the destination's own oldest flight in flight, now
    // waiting first of its destination's.
    std::optional<CovFlightKey> reclaim_own(const CanonicalPeer& peer, Destination& destination,
                                            const InFlight& in_flight);
    // Gives the free places to the waiting destinations in turn, answering
    // ones first, as far as each is within its share.
    std::vector<CovFlightKey> hand_out();
    // Forgets a destination that holds nothing, waits for nothing and is
    // not silent; a silent one is remembered until it answers, or until
    // `remembered_idle_silent` later ones went idle.
    void forget_if_idle(Destinations::iterator at);

    std::size_t capacity_;
    std::size_t taken_ = 0;
    Destinations destinations_;
    // Destinations in use that are not silent.
    std::size_t answering_ = 0;
    // The destinations with waiting flights, the next to be served first:
    // those that answer and the silent ones. An entry that no longer fits
    // (its flights gone, its destination in the other turn) is dropped when
    // it comes up.
    std::deque<CanonicalPeer> turn_;
    std::deque<CanonicalPeer> silent_turn_;
    // The silent destinations that may hold places, the next to give one up
    // first; set right as in the turns.
    std::deque<CanonicalPeer> silent_holders_;
    // The silent destinations as they went idle, oldest first, each with the
    // mark it took then (an entry whose mark is no longer its destination's
    // is stale).
    std::deque<std::pair<CanonicalPeer, std::uint64_t>> idle_silent_;
    std::uint64_t idle_marks_ = 0;
};

}  // namespace bacnet
