// The places of the confirmed notifications: every destination's own place,
// the shares of the others, the places of silent destinations going to
// answering ones at once, the places that come free going round in turn,
// the destinations remembered by destination, and what a silent recipient
// may be owed. The long cases run on a site of destinations driven on a
// clock the test moves.
#include "cov/cov_places.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace bacnet::cov_places_test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Order = CovPlaces::Order;

// A destination of its own for each of tens of thousands.
CanonicalPeer numbered(std::size_t n, std::uint16_t network = 1) {
    return CanonicalPeer::routed(network, SmallOctets{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

// The flight of one subscription of `destination`'s subscriber.
CovFlightKey flight(const CanonicalPeer& destination, std::uint32_t process) {
    CovFlightKey key;
    key.subscriber_mac = destination.mac();
    if (destination.is_routed()) key.routed_source = NpduAddress{*destination.network(), destination.mac()};
    key.subscriber_process_identifier = process;
    key.monitored_object = ObjectIdentifier{ObjectType::ANALOG_VALUE, 1};
    return key;
}

// Every flight holding a place has its notification out.
bool out(const CovFlightKey&) { return true; }

bool take(CovPlaces& places, const CanonicalPeer& destination, std::uint32_t process, Order order = Order::Queued) {
    const auto taken = places.take(destination, flight(destination, process), out, order);
    EXPECT_TRUE(taken.moves.reclaimed.empty()) << "a place reclaimed";
    return taken.placed;
}

std::vector<CovFlightKey> release(CovPlaces& places, const CanonicalPeer& destination, std::uint32_t process) {
    const auto moves = places.release(destination, flight(destination, process), out);
    EXPECT_TRUE(moves.reclaimed.empty()) << "a place reclaimed";
    return moves.granted;
}

TEST(CovPlaces, EveryDestinationHasAPlaceOfItsOwnAndAnUnprovenOneNoMore) {
    // Two shared places, and 300 destinations that have answered nothing
    // yet: the first notification of each goes at once, in its own place,
    // and none takes a shared one.
    CovPlaces places(2);
    for (std::size_t n = 0; n < 300; ++n) ASSERT_TRUE(take(places, numbered(n), 1)) << n;
    EXPECT_EQ(places.taken(), 0u);
    // The next ones wait for their own place, shared ones free or not.
    EXPECT_FALSE(take(places, numbered(0), 2));
    EXPECT_FALSE(take(places, numbered(0), 3));
    EXPECT_EQ(places.release(numbered(0), flight(numbered(0), 1), out).granted, std::vector{flight(numbered(0), 2)});

    // Once it answers it takes its share of the shared places beside its
    // own: two for one answering destination alone would be a whole; the
    // places divided among the answering ones and one more.
    EXPECT_FALSE(take(places, numbered(0), 4));
    const auto answered = places.answered(numbered(0), out);
    EXPECT_EQ(answered.granted, (std::vector{flight(numbered(0), 3)}));
    EXPECT_EQ(places.standing(numbered(0)), CovPlaces::Standing::Answering);
    EXPECT_EQ(places.held(numbered(0)), 2u);
    EXPECT_EQ(places.waiting(numbered(0)), 1u);
    EXPECT_EQ(places.taken(), 1u);
}

TEST(CovPlaces, AnAnsweringDestinationTakesTheSilentOnesPlacesAtOnceAndWhenOneFallsSilent) {
    // Four shared places, among answering destinations: s holds two beside
    // its own, a and c one each.
    CovPlaces places(4);
    const CanonicalPeer s = CanonicalPeer::direct(SmallOctets{0x05});
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    const CanonicalPeer c = CanonicalPeer::direct(SmallOctets{0x0C});
    const CanonicalPeer d = CanonicalPeer::direct(SmallOctets{0x0D});
    const CanonicalPeer e = CanonicalPeer::direct(SmallOctets{0x0E});
    const auto answering = [&](const CanonicalPeer& destination, std::uint32_t holding) {
        ASSERT_TRUE(take(places, destination, 1));
        EXPECT_TRUE(places.answered(destination, out).granted.empty());
        for (std::uint32_t process = 2; process <= holding; ++process) ASSERT_TRUE(take(places, destination, process));
    };
    answering(s, 3);
    answering(a, 2);
    answering(c, 2);
    ASSERT_EQ(places.taken(), 4u);

    // b, within its share, finds none free: while nobody is silent it waits.
    answering(b, 1);
    EXPECT_FALSE(take(places, b, 2));
    // s falls silent: its place goes to b at once, from s's notification
    // in flight, which waits first of its destination's.
    const auto silenced = places.retried(s, out);
    EXPECT_EQ(silenced.reclaimed, std::vector{flight(s, 1)});
    EXPECT_EQ(silenced.granted, std::vector{flight(b, 2)});
    EXPECT_EQ(places.waiting(s), 1u);

    // A notification held but not out gives nothing up: e waits. Whenever
    // one is out again, its place goes to e: here as d answers.
    answering(e, 1);
    EXPECT_FALSE(places.take(e, flight(e, 2), [](const CovFlightKey&) { return false; }).placed);
    ASSERT_TRUE(take(places, d, 1));
    const auto heard = places.answered(d, out);
    EXPECT_EQ(heard.reclaimed, std::vector{flight(s, 2)});
    EXPECT_EQ(heard.granted, std::vector{flight(e, 2)});
    // s keeps its own place: it is never reclaimed.
    EXPECT_EQ(places.held(s), 1u);
    EXPECT_FALSE(take(places, d, 2));

    // Places coming back go to the answering destinations first; a silent
    // one gets one once none of them waits within its share, its latest
    // reclaimed first.
    EXPECT_EQ(release(places, a, 2), std::vector{flight(d, 2)});
    EXPECT_EQ(release(places, c, 2), std::vector{flight(s, 2)});
    EXPECT_TRUE(release(places, b, 2).empty()) << "silent s is at its share";
    EXPECT_EQ(release(places, s, 3), std::vector{flight(s, 1)});
    EXPECT_EQ(places.waiting(s), 0u);
}

TEST(CovPlaces, AFirstNotificationGoesFirstOfItsDestinationsAndAtOnceWhenItIsSilent) {
    // Two shared places: a and b, answering, hold one each beside their
    // own, and a's others wait.
    CovPlaces places(2);
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    for (const CanonicalPeer& destination : {a, b}) {
        ASSERT_TRUE(take(places, destination, 1));
        places.answered(destination, out);
        ASSERT_TRUE(take(places, destination, 2));
    }
    EXPECT_FALSE(take(places, a, 3));
    EXPECT_FALSE(take(places, a, 4));
    // Answering, a's renewal waits, ahead of a's own others.
    EXPECT_FALSE(take(places, a, 9, Order::First));
    EXPECT_EQ(release(places, a, 2), std::vector{flight(a, 9)});
    // Silent, a's next renewal goes at once in a place a held.
    places.retried(a, out);
    const auto placed = places.take(a, flight(a, 10), out, Order::First);
    ASSERT_TRUE(placed.placed);
    EXPECT_EQ(placed.moves.reclaimed, std::vector{flight(a, 1)});
    // b, which answers, comes before silent a for the next place.
    EXPECT_FALSE(take(places, b, 3));
    EXPECT_EQ(release(places, b, 2), std::vector{flight(b, 3)});
    // a gets its own place back, for its oldest.
    EXPECT_EQ(release(places, a, 9), std::vector{flight(a, 1)});
}

TEST(CovPlaces, FreedPlacesGoRoundTheWaitingDestinationsInTurn) {
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    const CanonicalPeer c = CanonicalPeer::routed(7, SmallOctets{0x0C});
    // Two shared places, three answering destinations: one each at most.
    CovPlaces places(2);
    for (const CanonicalPeer& destination : {a, b, c}) {
        ASSERT_TRUE(take(places, destination, 1));
        places.answered(destination, out);
    }
    ASSERT_TRUE(take(places, a, 2));
    ASSERT_TRUE(take(places, b, 2));
    EXPECT_FALSE(take(places, a, 3));
    EXPECT_FALSE(take(places, a, 4));
    EXPECT_FALSE(take(places, b, 3));
    EXPECT_FALSE(take(places, c, 2));
    EXPECT_FALSE(take(places, c, 3));
    places.withdraw(c, flight(c, 3), out);

    // Each freed place goes to the next destination in turn that is within
    // its share, which takes its first waiting flight; one found over its
    // share goes behind the others once it is within it again.
    const std::tuple<CovFlightKey, CovFlightKey> steps[] = {
        {flight(a, 2), flight(c, 2)},
        {flight(c, 2), flight(a, 3)},
        {flight(b, 2), flight(b, 3)},
        {flight(a, 3), flight(a, 4)},
    };
    for (const auto& [freed, granted] : steps) {
        EXPECT_EQ(places.release(freed.destination(), freed, out).granted, std::vector{granted});
        EXPECT_EQ(places.taken(), 2u);
    }
    EXPECT_EQ(places.waiting(a) + places.waiting(b) + places.waiting(c), 0u);
    // A place given back twice, or by a flight that holds none, frees
    // nothing; one given back with nothing waiting is free for whoever
    // comes.
    EXPECT_TRUE(release(places, a, 2).empty());
    EXPECT_TRUE(release(places, c, 9).empty());
    EXPECT_TRUE(release(places, a, 4).empty());
    EXPECT_TRUE(take(places, c, 4));
}

TEST(CovPlaces, DestinationsAreRememberedByDestination) {
    // One notification to `destination`, sent again unanswered and given up.
    const auto goes_unanswered = [](CovPlaces& places, const CanonicalPeer& destination) {
        ASSERT_TRUE(take(places, destination, 1));
        places.retried(destination, out);
        places.release(destination, flight(destination, 1), out);
    };
    // A silent destination that holds nothing stays known as silent however
    // often another goes idle.
    CovPlaces places(255);
    goes_unanswered(places, numbered(0));
    const CanonicalPeer busy = numbered(1);
    for (std::size_t round = 0; round < 2 * CovPlaces::remembered_idle; ++round) {
        ASSERT_TRUE(take(places, busy, 1));
        if (round == 0) places.answered(busy, out);
        release(places, busy, 1);
    }
    EXPECT_TRUE(places.silent(numbered(0)));
    EXPECT_EQ(places.remembered(), 2u);

    // Hours of 300 silent destinations cycling: all stay known, nothing
    // more is kept.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t n = 0; n < 300; ++n) goes_unanswered(places, numbered(n, 2));
    }
    EXPECT_EQ(places.remembered(), 302u);
    for (std::size_t n = 0; n < 300; ++n) EXPECT_TRUE(places.silent(numbered(n, 2))) << n;

    // Those that fell silent once and never came back are forgotten beyond
    // the latest few thousand; one forgotten is unproven when it comes
    // again, and holds its own place only.
    CovPlaces gone(255);
    const std::size_t count = CovPlaces::remembered_idle + 1000;
    for (std::size_t n = 0; n < count; ++n) goes_unanswered(gone, numbered(n));
    EXPECT_EQ(gone.remembered(), CovPlaces::remembered_idle);
    EXPECT_EQ(gone.standing(numbered(0)), CovPlaces::Standing::Unproven);
    EXPECT_TRUE(gone.silent(numbered(count - 1)));
    EXPECT_TRUE(take(gone, numbered(0), 1));
    EXPECT_FALSE(take(gone, numbered(0), 2));
}

// --- A site on a moved clock -------------------------------------------------

struct FlightHash {
    std::size_t operator()(const CovFlightKey& key) const noexcept {
        std::size_t hash = boost::hash_range(key.subscriber_mac.begin(), key.subscriber_mac.end());
        if (key.routed_source) boost::hash_combine(hash, key.routed_source->network);
        boost::hash_combine(hash, key.subscriber_process_identifier);
        boost::hash_combine(hash, key.event);
        return hash;
    }
};
struct PeerHash {
    std::size_t operator()(const CanonicalPeer& peer) const noexcept {
        std::size_t hash = boost::hash_range(peer.mac().begin(), peer.mac().end());
        boost::hash_combine(hash, peer.network().value_or(0));
        return hash;
    }
};

// Destinations that answer each notification a while after it went, or
// never, as the device's notifications meet them: one in flight per flight
// (what comes due meanwhile is owed, and goes once it has ended), one
// unanswered sent again every 3 s, three times, and then given up.
class Site {
public:
    explicit Site(std::size_t capacity = 255) : places(capacity) {}

    // `destination` answers each notification `after` it went; never
    // without.
    void answers(const CanonicalPeer& destination, std::optional<Ms> after) { answer_after_[destination] = after; }

    // A notification is due on `key` now: a change, or with First a
    // subscription's first notification.
    void due(const CovFlightKey& key, Order order = Order::Queued) {
        Flight& flight = flights_[key];
        if (!flight.pending_since) flight.pending_since = now_;
        if (flight.out || flight.waiting) return;  // owed
        auto taken = places.take(key.destination(), key, in_flight_, order);
        carry_out(std::move(taken.moves));
        if (taken.placed) {
            send(key);
        } else {
            flights_[key].waiting = true;
        }
    }
    // A new EventNotification to `destination`.
    void event(const CanonicalPeer& destination) { due(CovFlightKey::of_event(destination, ++events_)); }

    // Moves the clock to `until`, carrying out what falls due meanwhile.
    void run_until(Ms until) {
        while (!timers_.empty() && timers_.begin()->first.first <= until) {
            const auto [when, timer] = *timers_.begin();
            timers_.erase(timers_.begin());
            now_ = when.first;
            fire(timer);
        }
        now_ = until;
    }
    Ms now() const { return now_; }

    struct Flight {
        bool out = false;
        bool waiting = false;
        std::optional<Ms> pending_since;
        std::uint64_t generation = 0;
        // First transmissions, and the longest a due notification waited
        // for one.
        std::size_t sent = 0;
        Ms longest_wait{};
    };
    const Flight& flight_of(const CovFlightKey& key) const { return flights_.at(key); }
    // The event flights of `destination` held or waiting.
    std::size_t events_of(const CanonicalPeer& destination) const {
        return places.held(destination) + places.waiting(destination);
    }
    std::size_t tracked() const { return flights_.size(); }

    CovPlaces places;
    std::size_t reclaimed = 0;
    std::size_t given_way = 0;
    // Per destination: EventNotifications sent, and the longest one waited.
    boost::unordered_flat_map<CanonicalPeer, std::pair<std::size_t, Ms>, PeerHash> events_sent;

private:
    enum class Kind : std::uint8_t { Answer, Retry, GiveUp };
    struct Timer {
        Kind kind;
        CovFlightKey key;
        std::uint64_t generation;
    };

    void send(const CovFlightKey& key) {
        Flight& flight = flights_.at(key);
        flight.out = true;
        flight.waiting = false;
        const Ms waited = now_ - flight.pending_since.value_or(now_);
        flight.pending_since.reset();
        ++flight.sent;
        flight.longest_wait = std::max(flight.longest_wait, waited);
        if (key.event != 0) {
            auto& [sent, longest] = events_sent[key.destination()];
            ++sent;
            longest = std::max(longest, waited);
        }
        ++flight.generation;
        const auto after = answer_after_[key.destination()];
        if (after) {
            at(now_ + *after, {Kind::Answer, key, flight.generation});
            return;
        }
        for (int retry = 1; retry <= 3; ++retry) at(now_ + retry * 3000ms, {Kind::Retry, key, flight.generation});
        at(now_ + 12000ms, {Kind::GiveUp, key, flight.generation});
    }

    void fire(const Timer& timer) {
        const auto found = flights_.find(timer.key);
        if (found == flights_.end() || found->second.generation != timer.generation || !found->second.out) return;
        const CanonicalPeer destination = timer.key.destination();
        switch (timer.kind) {
            case Kind::Retry: {
                carry_out(places.retried(destination, in_flight_));
                // One that answers now answers the retransmission.
                const auto after = answer_after_[destination];
                Flight& flight = flights_.at(timer.key);
                if (after && flight.out) at(now_ + *after, {Kind::Answer, timer.key, ++flight.generation});
                return;
            }
            case Kind::Answer:
                carry_out(places.answered(destination, in_flight_));
                break;
            case Kind::GiveUp:
                break;
        }
        end(timer.key);
    }

    void end(const CovFlightKey& key) {
        Flight& flight = flights_.at(key);
        flight.out = false;
        ++flight.generation;
        carry_out(places.release(key.destination(), key, in_flight_));
        if (key.event != 0) {
            flights_.erase(key);
        } else if (flights_.at(key).pending_since) {
            due(key);
        }
    }

    void carry_out(CovPlaces::Moves moves) {
        for (const CovFlightKey& key : moves.reclaimed) {
            Flight& flight = flights_.at(key);
            ASSERT_TRUE(flight.out) << "a place reclaimed from a notification not out";
            flight.out = false;
            flight.waiting = true;
            ++flight.generation;
            // What it carried is owed again.
            if (!flight.pending_since) flight.pending_since = now_;
            ++reclaimed;
        }
        for (const CovFlightKey& key : moves.given_way) {
            ASSERT_NE(key.event, 0u);
            ASSERT_TRUE(flights_.at(key).waiting);
            flights_.erase(key);
            ++given_way;
        }
        for (const CovFlightKey& key : moves.granted) send(key);
    }

    void at(Ms when, Timer timer) { timers_.emplace(std::pair{when, ++timer_order_}, std::move(timer)); }

    const CovPlaces::InFlight in_flight_ = [this](const CovFlightKey& key) { return flights_.at(key).out; };
    Ms now_{};
    boost::unordered_flat_map<CovFlightKey, Flight, FlightHash> flights_;
    boost::unordered_flat_map<CanonicalPeer, std::optional<Ms>, PeerHash> answer_after_;
    std::map<std::pair<Ms, std::uint64_t>, Timer> timers_;
    std::uint64_t timer_order_ = 0;
    std::uint64_t events_ = 0;
};

// A live subscriber of `points` subscriptions that answers 5 ms after each
// notification; its subscriptions come due together.
struct Live {
    Site& site;
    CanonicalPeer destination = CanonicalPeer::direct(SmallOctets{0x4C, 0x56});
    std::uint32_t points = 20;

    void subscribe() {
        site.answers(destination, 5ms);
        for (std::uint32_t point = 1; point <= points; ++point) site.due(flight(destination, point), Order::First);
    }
    void change() {
        for (std::uint32_t point = 1; point <= points; ++point) site.due(flight(destination, point));
    }
    // Every subscription notified `times`, none waiting longer than 100 ms.
    void notified(std::size_t times) const {
        for (std::uint32_t point = 1; point <= points; ++point) {
            const Site::Flight& sent = site.flight_of(flight(destination, point));
            EXPECT_EQ(sent.sent, times) << point;
            EXPECT_LE(sent.longest_wait, 100ms) << point;
        }
    }
};

TEST(CovPlaces, ALiveSubscriberIsNotifiedAtOnceOfEveryChangeBesideDestinationsThatNeverAnswer) {
    // Destinations that subscribe and answer nothing, beside a live
    // subscriber whose 20 points change every 100 ms for 40 s: through the
    // silent ones' retransmissions and give-ups, every change reaches it
    // within 100 ms.
    struct Case {
        const char* name;
        // When the live one subscribes, and renews after.
        Ms live_at;
        std::optional<Ms> renewed_at;
        // At each step of 10 ms: silent subscriptions coming due.
        std::function<void(Site&, Ms)> silent;
    };
    // Three head-ends of 300 subscriptions each, at `at`.
    const auto head_ends = [](Ms at) {
        return [at](Site& site, Ms now) {
            if (now != at) return;
            for (std::size_t head_end = 0; head_end < 3; ++head_end) {
                for (std::uint32_t process = 1; process <= 300; ++process) {
                    site.due(flight(numbered(head_end, 9), process), Order::First);
                }
            }
        };
    };
    // 4,400 destinations of one subscription each: at once, or 100 a second.
    const auto many = [](std::size_t count, Ms every) {
        return [count, every](Site& site, Ms now) {
            if (every == 0ms) {
                if (now != 0ms) return;
                for (std::size_t n = 0; n < count; ++n) site.due(flight(numbered(n), 1), Order::First);
                return;
            }
            const auto step = static_cast<std::size_t>(now / every);
            if (now % every == 0ms && step < count) site.due(flight(numbered(step), 1), Order::First);
        };
    };
    const Case cases[] = {
        {"three head-ends of 300 after it", 0ms, std::nullopt, head_ends(1000ms)},
        {"three head-ends of 300 before it", 1000ms, std::nullopt, head_ends(0ms)},
        {"300 destinations, it 1 s later", 1000ms, std::nullopt, many(300, 0ms)},
        {"a renewal 1 s after subscribing", 1000ms, 2000ms, head_ends(0ms)},
        {"4,400 that lapse, then the 300 oldest again", 14000ms, std::nullopt,
         [all = many(4400, 0ms)](Site& site, Ms now) {
             all(site, now);
             if (now != 15000ms) return;
             for (std::size_t n = 0; n < 300; ++n) site.due(flight(numbered(n), 1), Order::First);
         }},
        {"100 a second", 0ms, std::nullopt, many(4400, 10ms)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        Live live{site};
        std::size_t changes = 0;
        for (Ms now = 0ms; now <= 40000ms; now += 10ms) {
            site.run_until(now);
            c.silent(site, now);
            if (now == c.live_at) live.subscribe();
            if (c.renewed_at && now == *c.renewed_at) live.subscribe();
            if (now > c.live_at && now % 100ms == 0ms) {
                live.change();
                ++changes;
            }
        }
        site.run_until(41000ms);
        live.notified(changes + (c.renewed_at ? 2 : 1));
    }
}

TEST(CovPlaces, PromptSubscribersKeepThePlacesOfTheirNotificationsInFlight) {
    // Five subscribers of 100 subscriptions each, every one due every 100 ms
    // for 20 s, each notification answered 1 ms after it went: none of them
    // loses the place of a notification out (its acknowledgement on the way
    // would count for nothing and its values go again), and every
    // subscription is notified of every change within the round.
    Site site;
    std::vector<CanonicalPeer> subscribers;
    for (std::uint8_t mac = 1; mac <= 5; ++mac) {
        subscribers.push_back(CanonicalPeer::routed(3, SmallOctets{mac}));
        site.answers(subscribers.back(), 1ms);
    }
    for (int round = 0; round < 200; ++round) {
        site.run_until(round * 100ms);
        for (const CanonicalPeer& subscriber : subscribers) {
            for (std::uint32_t process = 1; process <= 100; ++process) site.due(flight(subscriber, process));
        }
    }
    site.run_until(20100ms);
    EXPECT_EQ(site.reclaimed, 0u);
    EXPECT_EQ(site.places.taken(), 0u);
    for (const CanonicalPeer& subscriber : subscribers) {
        for (std::uint32_t process = 1; process <= 100; ++process) {
            const Site::Flight& sent = site.flight_of(flight(subscriber, process));
            EXPECT_EQ(sent.sent, 200u);
            EXPECT_LT(sent.longest_wait, 100ms);
        }
    }
}

TEST(CovPlaces, ASlowHeadEndLeavesAFastSubscriberEveryChangeAndEndsOnItsLastValues) {
    // A head-end that answers each notification 2.5 s after it went holds
    // 200 subscriptions, beside a subscriber to the same 200 points that
    // answers in 1 ms; the points change every 100 ms for 10 s. The fast one
    // is notified of every change within 100 ms; the slow one's changes
    // while their notification was out are owed, and once the changes stop
    // every one of its subscriptions has been notified since the last change.
    Site site;
    const CanonicalPeer slow = CanonicalPeer::routed(3, SmallOctets{0x51});
    const CanonicalPeer fast = CanonicalPeer::direct(SmallOctets{0x52});
    site.answers(slow, 2500ms);
    site.answers(fast, 1ms);
    constexpr std::uint32_t points = 200;
    for (int round = 0; round < 100; ++round) {
        site.run_until(round * 100ms);
        for (std::uint32_t point = 1; point <= points; ++point) {
            site.due(flight(slow, point));
            site.due(flight(fast, point));
        }
    }
    site.run_until(9900ms);
    site.run_until(30000ms);
    EXPECT_EQ(site.reclaimed, 0u);
    EXPECT_FALSE(site.places.silent(slow));
    for (std::uint32_t point = 1; point <= points; ++point) {
        EXPECT_EQ(site.flight_of(flight(fast, point)).sent, 100u) << point;
        EXPECT_LT(site.flight_of(flight(fast, point)).longest_wait, 100ms) << point;
        EXPECT_FALSE(site.flight_of(flight(slow, point)).pending_since) << point << ": owed still";
    }
    EXPECT_EQ(site.places.taken(), 0u);
}

TEST(CovPlaces, WhatASilentRecipientIsOwedIsBoundedAndAnAnsweringOnesIsNot) {
    // 100 alarms flapping every second for 10 minutes, each transition a
    // confirmed EventNotification to a recipient that never answers, to a
    // live one that answers in 5 ms and to a slow one that answers after
    // 2 s, whose backlog grows.
    Site site;
    const CanonicalPeer silent = numbered(1, 7);
    const CanonicalPeer live = numbered(2, 7);
    const CanonicalPeer slow = numbered(3, 7);
    site.answers(live, 5ms);
    site.answers(slow, 2000ms);
    std::size_t transitions = 0;
    std::vector<std::size_t> most_per_minute(10);
    for (Ms now = 0ms; now < 600s; now += 10ms) {
        site.run_until(now);
        // A transition every 10 ms.
        for (const CanonicalPeer& recipient : {silent, live, slow}) site.event(recipient);
        ++transitions;
        // Silent since its first notification went again.
        if (now > 3000ms) {
            ASSERT_LE(site.places.waiting(silent), CovPlaces::silent_backlog) << now.count();
        }
        auto& most = most_per_minute[static_cast<std::size_t>(now / 60s)];
        most = std::max(most, site.events_of(silent));
    }
    // Flat: what is held for it stops growing within the first minute, the
    // oldest giving way, each counted.
    for (std::size_t minute = 1; minute < 10; ++minute) EXPECT_LE(most_per_minute[minute], most_per_minute[0]) << minute;
    EXPECT_GT(site.given_way, transitions / 2);
    EXPECT_EQ(site.places.given_way(silent), site.given_way);
    EXPECT_EQ(site.places.given_way(slow) + site.places.given_way(live), 0u);
    // The live recipient gets every transition within 100 ms.
    EXPECT_EQ(site.events_sent[live].first, transitions);
    EXPECT_LE(site.events_sent[live].second, 100ms);
    EXPECT_GT(site.places.waiting(slow), CovPlaces::silent_backlog) << "the slow one's backlog stayed small";

    // The silent one comes back: it gets what it is owed, and once the
    // slow one's backlog has gone too nothing is left.
    site.answers(silent, 5ms);
    site.run_until(1200s);
    EXPECT_EQ(site.places.given_way(silent), 0u);
    EXPECT_EQ(site.events_sent[slow].first, transitions);
    EXPECT_GE(site.events_sent[silent].first + site.given_way, transitions);
    EXPECT_EQ(site.tracked(), 0u);
    EXPECT_EQ(site.places.taken(), 0u);
    for (const CanonicalPeer& recipient : {silent, live, slow}) EXPECT_EQ(site.events_of(recipient), 0u);
}

}  // namespace
}  // namespace bacnet::cov_places_test
