// The places of the confirmed COV notifications: a destination that never
// answers holds at most its share beside the others, a newcomer finds a
// place at once (a free one, or one reclaimed from a destination over its
// share), and the places that come free go round the waiting destinations
// in turn.
#include "cov/cov_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace bacnet::cov_places_test {
namespace {

const CanonicalPeer head_end = CanonicalPeer::direct(SmallOctets{0x02});
const CanonicalPeer live = CanonicalPeer::routed(5, SmallOctets{0x33});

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

bool take(CovPlaces& places, const CanonicalPeer& destination, std::uint32_t process) {
    const auto placed = places.take(destination, flight(destination, process), out);
    EXPECT_TRUE(!placed || !placed->reclaimed) << "a place reclaimed where one was free";
    return placed.has_value();
}

TEST(CovPlaces, ASilentHeadEndHoldsItsShareAndTheOthersFindPlacesAtOnce) {
    CovPlaces places(255);
    // 300 notifications to a head-end that answers none: it holds half the
    // places, and the rest of its notifications wait.
    std::uint32_t taken = 0;
    for (std::uint32_t process = 1; process <= 300; ++process) taken += take(places, head_end, process);
    EXPECT_EQ(taken, 127u);
    EXPECT_EQ(places.held(head_end), 127u);
    EXPECT_EQ(places.waiting(head_end), 173u);

    // A live subscriber's notification, again and again, goes at once; the
    // head-end gets none of the places it frees.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(take(places, live, 99)) << round;
        EXPECT_EQ(places.share(), 85u);
        EXPECT_TRUE(places.release(live, flight(live, 99)).empty()) << round;
    }

    // While the live subscriber holds a place, the head-end's freed places
    // stay free until it is within the share of two.
    ASSERT_TRUE(take(places, live, 99));
    std::vector<CovFlightKey> granted;
    for (std::uint32_t ended = 0; ended < 50; ++ended) {
        for (CovFlightKey& next : places.release(head_end, flight(head_end, 1 + ended))) granted.push_back(next);
        EXPECT_EQ(places.held(head_end), std::max<std::size_t>(places.share(), 126 - ended)) << ended;
    }
    EXPECT_EQ(places.held(head_end), 85u);
    // Its waiting notifications, first come first served.
    ASSERT_EQ(granted.size(), 8u);
    EXPECT_EQ(granted.front(), flight(head_end, 128));
    EXPECT_EQ(granted.back(), flight(head_end, 135));

    // Alone again, the head-end takes up to its own share once more.
    granted = places.release(live, flight(live, 99));
    EXPECT_EQ(granted.size(), 42u);
    EXPECT_EQ(places.held(head_end), 127u);
    EXPECT_EQ(places.taken(), 127u);
    // A place given back twice, or by a flight that holds none, frees nothing.
    EXPECT_TRUE(places.release(live, flight(live, 99)).empty());
    EXPECT_TRUE(places.release(head_end, flight(head_end, 1)).empty());
    EXPECT_EQ(places.taken(), 127u);
}

TEST(CovPlaces, SilentDestinationsGiveTheirPlacesToOnesThatAnswer) {
    // 300 head-ends with one notification each, or three with 300, fall
    // silent (each notification went out again unanswered) while they hold
    // every place. A live subscriber's notifications go at once, each in a
    // place reclaimed from a silent head-end's notification in flight, and
    // the places it gives back go to the silent head-ends only while it
    // waits for none.
    struct Case {
        const char* name;
        std::uint32_t head_ends;
        std::uint32_t each;
    };
    const Case cases[] = {{"300 head-ends of one", 300, 1}, {"three head-ends of 300", 3, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CovPlaces places(255);
        std::vector<CanonicalPeer> silent;
        for (std::uint32_t i = 0; i < c.head_ends; ++i) {
            silent.push_back(CanonicalPeer::routed(1, SmallOctets{static_cast<std::uint8_t>(i >> 8),
                                                                  static_cast<std::uint8_t>(i)}));
            for (std::uint32_t process = 1; process <= c.each; ++process) {
                (void)places.take(silent.back(), flight(silent.back(), process), out);
            }
        }
        for (const CanonicalPeer& head_end : silent) places.retried(head_end);
        ASSERT_EQ(places.taken(), 255u);
        EXPECT_TRUE(places.silent(silent.front()));

        // A silent head-end's next notification finds nothing free and
        // reclaims nothing: it waits.
        EXPECT_FALSE(places.take(silent.front(), flight(silent.front(), 1000), out));

        // 60 notifications of the live subscriber in turn, and then 60 at
        // once: each has a place at once.
        for (std::uint32_t change = 0; change < 60; ++change) {
            const auto placed = places.take(live, flight(live, 99), out);
            ASSERT_TRUE(placed) << change;
            if (placed->reclaimed) {
                EXPECT_TRUE(places.silent(placed->reclaimed->destination())) << change;
            }
            // The place it gives back goes to a silent head-end's waiting
            // notification while one is within its share of all, or stays
            // free.
            const auto granted = places.release(live, flight(live, 99));
            ASSERT_LE(granted.size(), 1u) << change;
            if (!granted.empty()) {
                EXPECT_TRUE(places.silent(granted.front().destination())) << change;
            }
        }
        for (std::uint32_t process = 1; process <= 60; ++process) {
            ASSERT_TRUE(places.take(live, flight(live, process), out)) << process;
        }
        EXPECT_EQ(places.held(live), 60u);
        EXPECT_EQ(places.share(), 127u);

        // One that answers is no longer silent: its notification waiting
        // goes before those of the silent ones.
        if (c.head_ends < 300) continue;
        const auto waits = std::ranges::find_if(silent, [&](const CanonicalPeer& p) { return places.waiting(p) > 0; });
        ASSERT_NE(waits, silent.end());
        const CanonicalPeer back = *waits;
        EXPECT_TRUE(places.answered(back).empty());
        EXPECT_FALSE(places.silent(back));
        const auto granted = places.release(live, flight(live, 1));
        ASSERT_EQ(granted.size(), 1u);
        EXPECT_EQ(granted.front().destination(), back);
        EXPECT_EQ(places.waiting(back), 0u);
    }
}

TEST(CovPlaces, OnlyANotificationInFlightGivesItsPlaceUpAndItGoesFirstAgain) {
    // Four places: a silent destination holds two, two others one each.
    CovPlaces places(4);
    const CanonicalPeer silent = CanonicalPeer::direct(SmallOctets{0x41});
    std::vector<CanonicalPeer> others;
    for (std::uint8_t mac = 0x51; mac <= 0x55; ++mac) others.push_back(CanonicalPeer::direct(SmallOctets{mac}));
    ASSERT_TRUE(take(places, silent, 1));
    ASSERT_TRUE(take(places, silent, 2));
    ASSERT_TRUE(take(places, others[0], 1));
    ASSERT_TRUE(take(places, others[1], 1));
    ASSERT_EQ(places.taken(), 4u);

    // Nobody is silent yet: the newcomer waits.
    EXPECT_FALSE(places.take(others[2], flight(others[2], 1), out));
    places.retried(silent);
    // The silent one has no notification out: the next newcomer waits too.
    EXPECT_FALSE(places.take(others[3], flight(others[3], 1), [](const CovFlightKey&) { return false; }));
    // Its second one is out: that place is reclaimed.
    const auto placed = places.take(others[4], flight(others[4], 1),
                                    [&](const CovFlightKey& key) { return key == flight(silent, 2); });
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->reclaimed, flight(silent, 2));
    EXPECT_EQ(places.held(silent), 1u);
    EXPECT_EQ(places.waiting(silent), 1u);
    EXPECT_EQ(places.taken(), 4u);

    // Places coming back go round the answering destinations first, then
    // to the silent one's reclaimed notification.
    EXPECT_EQ(places.release(silent, flight(silent, 1)), std::vector{flight(others[2], 1)});
    EXPECT_EQ(places.release(others[0], flight(others[0], 1)), std::vector{flight(others[3], 1)});
    EXPECT_EQ(places.held(others[4]), 1u);
    EXPECT_EQ(places.release(others[1], flight(others[1], 1)), std::vector{flight(silent, 2)});
    EXPECT_EQ(places.waiting(silent), 0u);
}

TEST(CovPlaces, AFirstNotificationGoesFirstOfItsDestinationsAndAtOnceWhenItIsSilent) {
    // Two places: a and b hold one each, a's others wait.
    CovPlaces places(2);
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    ASSERT_TRUE(take(places, a, 1));
    EXPECT_FALSE(take(places, a, 2));
    EXPECT_FALSE(take(places, a, 3));
    ASSERT_TRUE(take(places, b, 1));
    // Answering, a's renewal waits, ahead of a's own others.
    EXPECT_FALSE(places.take(a, flight(a, 9), out, CovPlaces::Order::First));
    EXPECT_EQ(places.release(a, flight(a, 1)), std::vector{flight(a, 9)});
    // Silent, a's next renewal goes at once in a place a held.
    places.retried(a);
    const auto placed = places.take(a, flight(a, 10), out, CovPlaces::Order::First);
    ASSERT_TRUE(placed);
    ASSERT_TRUE(placed->reclaimed);
    EXPECT_EQ(*placed->reclaimed, flight(a, 9));
    // b, which answers, comes before silent a for the next place.
    EXPECT_FALSE(take(places, b, 2));
    EXPECT_EQ(places.release(b, flight(b, 1)), std::vector{flight(b, 2)});
    EXPECT_TRUE(places.release(b, flight(b, 2)).empty()) << "silent a is at its share";
    EXPECT_EQ(places.release(a, flight(a, 10)), std::vector{flight(a, 9)});
}

TEST(CovPlaces, FreedPlacesGoRoundTheWaitingDestinationsInTurn) {
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    const CanonicalPeer c = CanonicalPeer::routed(7, SmallOctets{0x0C});
    // Two places: one each while two or more destinations are in use; none
    // holds more than its share, so none is reclaimed.
    CovPlaces places(2);
    ASSERT_TRUE(take(places, a, 1));
    ASSERT_TRUE(take(places, b, 1));
    EXPECT_FALSE(take(places, a, 2));
    EXPECT_FALSE(take(places, a, 3));
    EXPECT_FALSE(take(places, b, 2));
    EXPECT_FALSE(take(places, c, 1));
    EXPECT_FALSE(take(places, c, 2));
    places.withdraw(c, flight(c, 2));

    // Each freed place goes to the next destination in turn that is within
    // its share, which takes its first waiting flight.
    struct Step {
        CovFlightKey freed;
        CovFlightKey granted;
    };
    const Step steps[] = {
        {flight(a, 1), flight(a, 2)},
        {flight(a, 2), flight(c, 1)},
        {flight(b, 1), flight(a, 3)},
        {flight(c, 1), flight(b, 2)},
    };
    for (const Step& step : steps) {
        const CanonicalPeer freed_by = step.freed.destination();
        EXPECT_EQ(places.release(freed_by, step.freed), std::vector{step.granted});
        EXPECT_EQ(places.taken(), 2u);
    }
    EXPECT_EQ(places.waiting(a) + places.waiting(b) + places.waiting(c), 0u);
    // A place given back with nothing waiting is free for whoever comes.
    EXPECT_TRUE(places.release(a, flight(a, 3)).empty());
    EXPECT_TRUE(places.release(b, flight(b, 2)).empty());
    EXPECT_TRUE(take(places, c, 3));
}

TEST(CovPlaces, EveryDestinationGetsAPlaceWhenTheyOutnumberThePlaces) {
    // 300 subscribers with one notification each: 255 go, the others wait
    // and go in the order they came as places come free.
    CovPlaces places(255);
    std::vector<CanonicalPeer> subscribers;
    for (std::uint32_t i = 0; i < 300; ++i) {
        subscribers.push_back(CanonicalPeer::routed(1, SmallOctets{static_cast<std::uint8_t>(i >> 8),
                                                                   static_cast<std::uint8_t>(i)}));
    }
    std::uint32_t taken = 0;
    for (const CanonicalPeer& subscriber : subscribers) taken += take(places, subscriber, 1);
    EXPECT_EQ(taken, 255u);
    for (std::uint32_t i = 0; i < 45; ++i) {
        EXPECT_EQ(places.release(subscribers[i], flight(subscribers[i], 1)), std::vector{flight(subscribers[255 + i], 1)})
            << i;
    }
    EXPECT_EQ(places.taken(), 255u);
}


TEST(CovPlaces, PromptSubscribersKeepThePlacesOfTheirNotificationsInFlight) {
    // Five subscribers of 100 subscriptions each, every subscription due
    // every 100 ms for 20 s, every notification acknowledged before the next
    // round: no notification out loses its place (its acknowledgement on
    // the way would count for nothing and its state go again), and every
    // subscription is notified every round.
    CovPlaces places(255);
    std::vector<CanonicalPeer> subscribers;
    for (std::uint8_t mac = 1; mac <= 5; ++mac) subscribers.push_back(CanonicalPeer::routed(3, SmallOctets{mac}));
    std::deque<CovFlightKey> out_now;
    std::size_t sent = 0;
    std::size_t reclaimed = 0;
    for (int round = 0; round < 200; ++round) {
        for (const CanonicalPeer& subscriber : subscribers) {
            for (std::uint32_t process = 1; process <= 100; ++process) {
                const auto placed = places.take(subscriber, flight(subscriber, process), out);
                if (!placed) continue;
                ++sent;
                if (placed->reclaimed) ++reclaimed;
                out_now.push_back(flight(subscriber, process));
            }
        }
        // The acknowledgements, in the order sent; each place goes to a
        // notification that waited, acknowledged in turn.
        while (!out_now.empty()) {
            const CovFlightKey acknowledged = std::move(out_now.front());
            out_now.pop_front();
            for (CovFlightKey& next : places.release(acknowledged.destination(), acknowledged)) {
                ++sent;
                out_now.push_back(std::move(next));
            }
        }
        ASSERT_EQ(places.taken(), 0u) << round;
    }
    EXPECT_EQ(reclaimed, 0u);
    EXPECT_EQ(sent, 200u * 500u);
}

TEST(CovPlaces, ASlowHeadEndLeavesAFastSubscriberEveryChangeAndEndsOnItsLastValues) {
    // A head-end that acknowledges each notification 2.5 s after it went
    // (25 rounds of 100 ms) holds 200 subscriptions, beside a subscriber to
    // the same 200 points that acknowledges at once; the points change every
    // round for 10 s. The fast one is notified of every change of every
    // point in its round; the slow one's subscriptions changed while their
    // notification was out are owed, and once the changes stop every one of
    // them has been notified since the last change.
    CovPlaces places(255);
    const CanonicalPeer slow = CanonicalPeer::routed(3, SmallOctets{0x51});
    const CanonicalPeer fast = CanonicalPeer::direct(SmallOctets{0x52});
    constexpr std::uint32_t points = 200;
    constexpr int acknowledged_after = 25;
    constexpr int changing = 100;

    std::map<std::uint32_t, int> slow_out;  // the round each went
    std::set<std::uint32_t> slow_waiting;
    std::set<std::uint32_t> slow_owed;  // changed while out
    std::vector<int> slow_sent(points + 1, -1);
    std::set<std::uint32_t> fast_waiting;
    std::set<std::uint32_t> fast_notified;
    std::deque<CovFlightKey> fast_out;
    int round = 0;
    const auto sent = [&](const CovFlightKey& key) {
        const std::uint32_t process = key.subscriber_process_identifier;
        if (key.destination() == fast) {
            fast_waiting.erase(process);
            fast_notified.insert(process);
            fast_out.push_back(key);
        } else {
            slow_waiting.erase(process);
            slow_out[process] = round;
            slow_sent[process] = round;
        }
    };
    const auto take_or_wait = [&](const CanonicalPeer& destination, std::uint32_t process) {
        const auto placed = places.take(destination, flight(destination, process), out);
        ASSERT_TRUE(!placed || !placed->reclaimed) << "a place taken from a destination that answers";
        if (placed) {
            sent(flight(destination, process));
        } else {
            (destination == fast ? fast_waiting : slow_waiting).insert(process);
        }
    };
    const auto release = [&](const CanonicalPeer& destination, const CovFlightKey& key) {
        for (const CovFlightKey& next : places.release(destination, key)) sent(next);
    };

    for (; round < changing + 4 * acknowledged_after; ++round) {
        SCOPED_TRACE(round);
        fast_notified.clear();
        if (round < changing) {
            for (std::uint32_t process = 1; process <= points; ++process) {
                if (slow_out.contains(process)) {
                    slow_owed.insert(process);
                } else if (!slow_waiting.contains(process)) {
                    take_or_wait(slow, process);
                }
                if (!fast_waiting.contains(process)) take_or_wait(fast, process);
            }
        }
        while (!fast_out.empty()) {
            const CovFlightKey acknowledged = std::move(fast_out.front());
            fast_out.pop_front();
            release(fast, acknowledged);
        }
        if (round < changing) {
            ASSERT_EQ(fast_notified.size(), points) << "the fast subscriber missed changes";
            ASSERT_TRUE(fast_waiting.empty());
        }
        std::vector<std::uint32_t> due;
        for (const auto& [process, went] : slow_out) {
            if (round - went >= acknowledged_after) due.push_back(process);
        }
        for (const std::uint32_t process : due) {
            slow_out.erase(process);
            release(slow, flight(slow, process));
            if (slow_owed.erase(process) != 0 && !slow_out.contains(process) && !slow_waiting.contains(process)) {
                take_or_wait(slow, process);
            }
        }
        while (!fast_out.empty()) {
            const CovFlightKey acknowledged = std::move(fast_out.front());
            fast_out.pop_front();
            release(fast, acknowledged);
        }
    }
    EXPECT_FALSE(places.silent(slow));
    EXPECT_TRUE(slow_out.empty());
    EXPECT_TRUE(slow_waiting.empty());
    EXPECT_TRUE(slow_owed.empty());
    for (std::uint32_t process = 1; process <= points; ++process) {
        EXPECT_GE(slow_sent[process], changing - 1) << process << ": not notified since the last change";
    }
    EXPECT_EQ(places.taken(), 0u);
}

// A destination of its own for each of tens of thousands.
CanonicalPeer numbered(std::size_t n) {
    return CanonicalPeer::direct(SmallOctets{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

// One notification to `destination`, sent again unanswered and given up.
void goes_unanswered(CovPlaces& places, const CanonicalPeer& destination) {
    ASSERT_TRUE(take(places, destination, 1));
    places.retried(destination);
    places.release(destination, flight(destination, 1));
}

TEST(CovPlaces, SilentDestinationsThatHoldNothingAreRememberedTheLatestOnly) {
    // Hours of 300 silent subscribers, each notification of theirs going
    // unanswered: every one is still known as silent, and nothing more is
    // kept.
    CovPlaces cycling(255);
    for (int round = 0; round < 50; ++round) {
        for (std::size_t n = 0; n < 300; ++n) goes_unanswered(cycling, numbered(n));
    }
    EXPECT_EQ(cycling.remembered(), 300u);
    for (std::size_t n = 0; n < 300; ++n) EXPECT_TRUE(cycling.silent(numbered(n))) << n;

    // Destinations that fell silent once and never came back are forgotten
    // beyond the latest few thousand.
    CovPlaces gone(255);
    const std::size_t count = CovPlaces::remembered_idle_silent + 1000;
    for (std::size_t n = 0; n < count; ++n) goes_unanswered(gone, numbered(n));
    EXPECT_EQ(gone.remembered(), CovPlaces::remembered_idle_silent);
    EXPECT_FALSE(gone.silent(numbered(0)));
    EXPECT_TRUE(gone.silent(numbered(count - 1)));
    // One forgotten is taken for one that answers: its notification finds
    // a place at once.
    EXPECT_TRUE(take(gone, numbered(0), 2));
}

}  // namespace
}  // namespace bacnet::cov_places_test
