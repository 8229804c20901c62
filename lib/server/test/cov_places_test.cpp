// The places of the confirmed COV notifications: a destination that never
// answers holds at most its share beside the others, a newcomer finds a
// place at once (a free one, or one reclaimed from a destination over its
// share), and the places that come free go round the waiting destinations
// in turn.
#include "cov/cov_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

TEST(CovPlaces, SilentHeadEndsComingOneAfterAnotherLeaveALiveSubscriberNoWait) {
    // Three head-ends with 150 notifications each stop answering, one after
    // the other. The first takes its share of one (127), the second its
    // share of two (85); the third takes the 43 left and then, to its share
    // of three (63), places reclaimed from the first.
    CovPlaces places(255);
    const std::vector<CanonicalPeer> head_ends = {CanonicalPeer::direct(SmallOctets{0x41}),
                                                  CanonicalPeer::direct(SmallOctets{0x42}),
                                                  CanonicalPeer::routed(9, SmallOctets{0x43})};
    std::size_t reclaimed = 0;
    for (const CanonicalPeer& silent : head_ends) {
        for (std::uint32_t process = 1; process <= 150; ++process) {
            const auto placed = places.take(silent, flight(silent, process), out);
            if (placed && placed->reclaimed) {
                EXPECT_EQ(silent, head_ends[2]);
                EXPECT_EQ(placed->reclaimed->destination(), head_ends[0]);
                ++reclaimed;
            }
        }
    }
    EXPECT_EQ(reclaimed, 20u);
    EXPECT_EQ(places.held(head_ends[0]), 107u);
    EXPECT_EQ(places.held(head_ends[1]), 85u);
    EXPECT_EQ(places.held(head_ends[2]), 63u);
    ASSERT_EQ(places.taken(), 255u);

    // A live subscriber's notifications take places at once up to its share
    // of four, each reclaimed from the head-end holding the most over that
    // share: its oldest notification in flight, which waits again.
    const std::size_t share = 255 / 5;
    for (std::uint32_t process = 1; process <= share; ++process) {
        const auto placed = places.take(live, flight(live, process), out);
        ASSERT_TRUE(placed) << process;
        ASSERT_TRUE(placed->reclaimed) << process;
        EXPECT_NE(placed->reclaimed->destination(), head_ends[2]) << "reclaimed from a head-end not the heaviest";
        EXPECT_EQ(places.taken(), 255u);
    }
    EXPECT_EQ(places.share(), share);
    EXPECT_EQ(places.held(live), share);
    EXPECT_EQ(places.held(head_ends[0]) + places.held(head_ends[1]), 107u + 85u - share);
    EXPECT_LE(places.held(head_ends[0]), 71u);
    EXPECT_LE(places.held(head_ends[1]), 71u);
    EXPECT_EQ(places.held(head_ends[2]), 63u);
    EXPECT_EQ(places.waiting(head_ends[0]) + places.waiting(head_ends[1]), 2 * 150 - (107u + 85u - share));
    // Within its share, no more: the next one waits, as do the head-ends'.
    EXPECT_FALSE(places.take(live, flight(live, 1000), out));
}

TEST(CovPlaces, OnlyANotificationInFlightGivesItsPlaceUpAndItGoesFirstAgain) {
    // Four places: a silent destination holds two, two others one each.
    CovPlaces places(4);
    const CanonicalPeer silent = CanonicalPeer::direct(SmallOctets{0x41});
    std::vector<CanonicalPeer> others;
    for (std::uint8_t mac = 0x51; mac <= 0x54; ++mac) others.push_back(CanonicalPeer::direct(SmallOctets{mac}));
    ASSERT_TRUE(take(places, silent, 1));
    ASSERT_TRUE(take(places, silent, 2));
    ASSERT_TRUE(take(places, others[0], 1));
    ASSERT_TRUE(take(places, others[1], 1));
    ASSERT_EQ(places.taken(), 4u);

    // The one over its share has no notification out: the newcomer waits.
    EXPECT_FALSE(places.take(others[2], flight(others[2], 1), [](const CovFlightKey&) { return false; }));
    // Its second one is out: that place is reclaimed.
    const auto placed = places.take(others[3], flight(others[3], 1),
                                    [&](const CovFlightKey& key) { return key == flight(silent, 2); });
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->reclaimed, flight(silent, 2));
    EXPECT_EQ(places.held(silent), 1u);
    EXPECT_EQ(places.waiting(silent), 1u);
    EXPECT_EQ(places.taken(), 4u);

    // Places coming back go round in turn: first to the one that waited,
    // then to the reclaimed notification.
    EXPECT_EQ(places.release(silent, flight(silent, 1)), std::vector{flight(others[2], 1)});
    EXPECT_EQ(places.release(others[0], flight(others[0], 1)), std::vector{flight(silent, 2)});
    EXPECT_EQ(places.waiting(silent), 0u);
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

}  // namespace
}  // namespace bacnet::cov_places_test
