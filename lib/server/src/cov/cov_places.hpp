// The places of the device's confirmed notifications (COV, COVNotificationMultiple
// and EventNotification). Each destination has a place of its own: while it
// holds none, its next notification goes at once, whatever the others hold
// and however many they are. Beyond it the destinations share 255 places, so
// that what is in flight stays within one per destination in use and 255
// more, and no destination wants more invoke identifiers than it has.
//
// A destination stands in one of three ways. Unproven: it has answered
// nothing yet (a new one, or one forgotten); it holds its own place only,
// and its other notifications wait for it. Answering: it answered since a
// notification of its own last went out again; it holds at most its share
// of the shared places, the places divided among the answering destinations
// in use and one more. Silent: a notification of its own went out again
// unanswered since its last answer; it holds at most its share among every
// destination in use, gets shared places only once no answering destination
// waits for one, and gives the place of a notification in flight up to an
// answering destination that finds none free (it ends unanswered and waits
// again, first of its destination's): at once, and again whenever one waits
// while such a place is to be had, as when a destination falls silent. So a
// slow destination, whatever the number of its subscriptions, leaves the
// others room, and neither head-ends that never answered nor hundreds cut
// off at once cost a live subscriber a change or a wait for their
// retransmissions. A silent destination's first notification takes a
// silent one's place when none is free, and beyond its share that of its
// own oldest in flight.
//
// A notification that finds no place waits for one; shared places that come
// free go round the waiting destinations in turn, the answering ones first,
// each taking its first waiting flight. A silent destination has at most
// `silent_backlog` EventNotifications waiting: past them its oldest give
// way. Those of an answering or unproven destination never do.
//
//     auto taken = places.take(destination, flight, in_flight);
//     ... carry out taken.moves; if (!taken.placed) return;  // waits, owed
//     ... once the notification has ended:
//     carry out places.release(destination, flight, in_flight);
//
// A plain machine owned by the server's strand; no operation walks the
// destinations, and none does more than what it moves and the places ask.
#pragma once

#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "cov/cov_flights.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <vector>

namespace bacnet {

class CovPlaces {
public:
    explicit CovPlaces(std::size_t capacity);
    CovPlaces(CovPlaces&&) = default;
    CovPlaces& operator=(CovPlaces&&) = default;
    CovPlaces(const CovPlaces&) = delete;
    CovPlaces& operator=(const CovPlaces&) = delete;

    enum class Standing : std::uint8_t { Unproven, Answering, Silent };

    /// Whether a flight holding a place has its notification out, so that
    /// its place may be reclaimed.
    using InFlight = std::function<bool(const CovFlightKey&)>;
    /// Where a flight that finds no place waits.
    enum class Order : std::uint8_t {
        /// Behind its destination's waiting flights.
        Queued,
        /// A first notification: ahead of them, and for a silent destination
        /// beyond its share in the place of its own oldest notification in
        /// flight.
        First,
    };

    /// What an operation did to flights other than the caller's, for the
    /// caller to carry out in this order.
    struct Moves {
        /// Flights whose notification was in flight and whose place went to
        /// another destination's: each waits for a place again, first of its
        /// destination's, and its notification must end.
        std::vector<CovFlightKey> reclaimed;
        /// Waiting EventNotifications of a silent destination past its
        /// backlog, oldest first: forgotten here, never to be sent.
        std::vector<CovFlightKey> given_way;
        /// Waiting flights that have a place now.
        std::vector<CovFlightKey> granted;
    };
    struct Taken {
        /// Whether `flight` has its place; else it waits for one, and a later
        /// operation grants it.
        bool placed = false;
        /// Never a grant.
        Moves moves;
    };

    /// A place for a notification of `flight` to `destination` (`release`
    /// gives it back): its own, a free one, or one reclaimed from another
    /// destination as above.
    Taken take(const CanonicalPeer& destination, const CovFlightKey& flight, const InFlight& in_flight,
               Order order = Order::Queued);
    /// The place of `flight` to `destination` is back.
    Moves release(const CanonicalPeer& destination, const CovFlightKey& flight, const InFlight& in_flight);
    /// `flight` waits no longer.
    Moves withdraw(const CanonicalPeer& destination, const CovFlightKey& flight, const InFlight& in_flight);

    /// A notification to `destination` went out again unanswered: it is
    /// silent until it answers.
    Moves retried(const CanonicalPeer& destination, const InFlight& in_flight);
    /// `destination` answered a notification (an acknowledgement or a
    /// refusal).
    Moves answered(const CanonicalPeer& destination, const InFlight& in_flight);

    /// The most shared places one answering destination may hold while the
    /// destinations in use now stay so.
    std::size_t share() const noexcept { return share_of(Standing::Answering); }
    /// Unproven for a destination not known.
    Standing standing(const CanonicalPeer& destination) const;
    bool silent(const CanonicalPeer& destination) const { return standing(destination) == Standing::Silent; }
    /// Places held, its own among them.
    std::size_t held(const CanonicalPeer& destination) const;
    /// Flights of `destination` waiting for a place.
    std::size_t waiting(const CanonicalPeer& destination) const;
    /// EventNotifications to `destination` given way since it last answered.
    std::uint64_t given_way(const CanonicalPeer& destination) const;
    /// Shared places taken.
    std::size_t taken() const noexcept { return taken_; }
    std::size_t capacity() const noexcept { return capacity_; }
    /// Destinations known now: those in use, and those remembered while
    /// they hold and wait for nothing.
    std::size_t remembered() const noexcept { return destinations_.size(); }

    /// Answering and silent destinations that hold and wait for nothing are
    /// remembered, the latest this many; an older one is forgotten, and is
    /// unproven when it comes again.
    static constexpr std::size_t remembered_idle = 4096;
    /// The EventNotifications a silent destination may have waiting.
    static constexpr std::size_t silent_backlog = 256;

private:
    struct Hash {
        std::size_t operator()(const CanonicalPeer& peer) const noexcept;
    };
    struct Waiting {
        CovFlightKey flight;
        // Ascending along each queue, and across the two: the destination's
        // next flight is the lesser of their fronts.
        std::int64_t order = 0;
    };
    struct Destination {
        // The flights holding its places, oldest first; the first place a
        // destination holds is its own.
        std::deque<CovFlightKey> placed;
        // Its waiting COV flights and EventNotifications.
        std::deque<Waiting> flights;
        std::deque<Waiting> events;
        Standing standing = Standing::Unproven;
        // The turn whose entry names it (an entry in the other is stale),
        // and whether `silent_holders_` does.
        std::optional<Standing> turn;
        bool holder = false;
        // Its entry among the idle ones while it holds and waits for nothing.
        std::optional<std::list<CanonicalPeer>::iterator> idle;
        std::uint64_t given_way = 0;

        bool waits() const noexcept { return !flights.empty() || !events.empty(); }
        bool in_use() const noexcept { return waits() || !placed.empty(); }
        std::deque<Waiting>& next_queue();
    };
    using Destinations = boost::unordered_flat_map<CanonicalPeer, Destination, Hash>;

    std::size_t share_of(Standing standing) const noexcept;
    // Whether the destination may have one more shared place.
    bool within_share(const Destination& destination) const noexcept;
    std::deque<CanonicalPeer>& turn_of(Standing standing) { return standing == Standing::Silent ? silent_turn_ : turn_; }
    void place(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight);
    // Takes `flight` out of the places it holds; false when it holds none.
    bool unplace(Destination& destination, const CovFlightKey& flight);
    void queue(const CanonicalPeer& peer, Destination& destination, CovFlightKey flight, Order order);
    // Places the destination's next waiting flight, granted.
    void grant_next(const CanonicalPeer& peer, Destination& destination);
    void stand(const CanonicalPeer& peer, Destination& destination, Standing standing);
    // `retried` and `answered`.
    Moves restand(const CanonicalPeer& peer, Standing standing, const InFlight& in_flight);
    // Puts a destination with waiting flights into the turn of its standing,
    // and a silent one that may give places up among the holders.
    void enter_turn(const CanonicalPeer& peer, Destination& destination);
    void enter_holders(const CanonicalPeer& peer, Destination& destination);
    // With every shared place taken, the place of a silent destination's
    // notification in flight, its flight now waiting first of its
    // destination's; none when no silent destination has one.
    std::optional<CovFlightKey> reclaim(const InFlight& in_flight);
    // The place of the destination's own oldest flight in flight, likewise.
    std::optional<CovFlightKey> reclaim_own(const CanonicalPeer& peer, Destination& destination,
                                            const InFlight& in_flight);
    // Drops a silent destination's oldest waiting EventNotifications past
    // its backlog.
    void give_way(Destination& destination);
    // Gives the free shared places to the waiting destinations in turn,
    // answering ones first, as far as each is within its share, and then to
    // the answering ones the places of silent ones' notifications in flight.
    void hand_out(const InFlight& in_flight);
    // A destination that holds and waits for nothing now: remembered among
    // the idle ones unless it is unproven.
    void go_idle(Destinations::iterator at);
    Moves moved() { return std::exchange(moves_, {}); }

    std::size_t capacity_;
    std::size_t taken_ = 0;
    Destinations destinations_;
    // Destinations in use, answering and in all.
    std::size_t answering_ = 0;
    std::size_t in_use_ = 0;
    // The destinations with waiting flights, the next to be served first:
    // those that answer and the silent ones; and the silent destinations
    // that may give places up, the next to give one first. An entry that no
    // longer fits is dropped when it comes up.
    std::deque<CanonicalPeer> turn_;
    std::deque<CanonicalPeer> silent_turn_;
    std::deque<CanonicalPeer> silent_holders_;
    // The remembered idle destinations, the oldest first.
    std::list<CanonicalPeer> idle_;
    // The next orders of a flight queued behind and ahead of the others.
    std::int64_t behind_ = 0;
    std::int64_t ahead_ = 0;
    // What the operation under way moved.
    Moves moves_;
};

}  // namespace bacnet
