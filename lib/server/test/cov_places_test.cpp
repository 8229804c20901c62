// The places of the confirmed COV notifications: a destination that never
// answers holds at most its share beside the others, a newcomer finds a
// place at once, and the places that come free go round the waiting
// destinations in turn.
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

TEST(CovPlaces, ASilentHeadEndHoldsItsShareAndTheOthersFindPlacesAtOnce) {
    CovPlaces places(255);
    // 300 notifications to a head-end that answers none: it holds half the
    // places, and the rest of its notifications wait.
    std::uint32_t taken = 0;
    for (std::uint32_t process = 1; process <= 300; ++process) taken += places.take(head_end, flight(head_end, process));
    EXPECT_EQ(taken, 127u);
    EXPECT_EQ(places.held(head_end), 127u);
    EXPECT_EQ(places.waiting(head_end), 173u);

    // A live subscriber's notification, again and again, goes at once; the
    // head-end gets none of the places it frees.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(places.take(live, flight(live, 99))) << round;
        EXPECT_EQ(places.share(), 85u);
        EXPECT_TRUE(places.release(live).empty()) << round;
    }

    // While the live subscriber holds a place, the head-end's freed places
    // stay free until it is within the share of two.
    ASSERT_TRUE(places.take(live, flight(live, 99)));
    std::vector<CovFlightKey> granted;
    for (int ended = 0; ended < 50; ++ended) {
        for (CovFlightKey& next : places.release(head_end)) granted.push_back(std::move(next));
        EXPECT_EQ(places.held(head_end), std::max<std::size_t>(places.share(), 126 - ended)) << ended;
    }
    EXPECT_EQ(places.held(head_end), 85u);
    // Its waiting notifications, first come first served.
    ASSERT_EQ(granted.size(), 8u);
    EXPECT_EQ(granted.front(), flight(head_end, 128));
    EXPECT_EQ(granted.back(), flight(head_end, 135));

    // Alone again, the head-end takes up to its own share once more.
    granted = places.release(live);
    EXPECT_EQ(granted.size(), 42u);
    EXPECT_EQ(places.held(head_end), 127u);
    EXPECT_EQ(places.taken(), 127u);
}

TEST(CovPlaces, FreedPlacesGoRoundTheWaitingDestinationsInTurn) {
    const CanonicalPeer a = CanonicalPeer::direct(SmallOctets{0x0A});
    const CanonicalPeer b = CanonicalPeer::direct(SmallOctets{0x0B});
    const CanonicalPeer c = CanonicalPeer::routed(7, SmallOctets{0x0C});
    // Two places: one each while two or more destinations are in use.
    CovPlaces places(2);
    ASSERT_TRUE(places.take(a, flight(a, 1)));
    ASSERT_TRUE(places.take(b, flight(b, 1)));
    EXPECT_FALSE(places.take(a, flight(a, 2)));
    EXPECT_FALSE(places.take(a, flight(a, 3)));
    EXPECT_FALSE(places.take(b, flight(b, 2)));
    EXPECT_FALSE(places.take(c, flight(c, 1)));
    EXPECT_FALSE(places.take(c, flight(c, 2)));
    places.withdraw(c, flight(c, 2));

    // Each freed place goes to the next destination in turn that is within
    // its share, which takes its first waiting flight.
    struct Step {
        const CanonicalPeer* freed_by;
        CovFlightKey granted;
    };
    const Step steps[] = {
        {&a, flight(a, 2)},
        {&a, flight(c, 1)},
        {&b, flight(a, 3)},
        {&c, flight(b, 2)},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(places.release(*step.freed_by), std::vector{step.granted});
        EXPECT_EQ(places.taken(), 2u);
    }
    EXPECT_EQ(places.waiting(a) + places.waiting(b) + places.waiting(c), 0u);
    // A place given back with nothing waiting is free for whoever comes.
    EXPECT_TRUE(places.release(a).empty());
    EXPECT_TRUE(places.release(b).empty());
    EXPECT_TRUE(places.take(c, flight(c, 3)));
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
    for (const CanonicalPeer& subscriber : subscribers) taken += places.take(subscriber, flight(subscriber, 1));
    EXPECT_EQ(taken, 255u);
    for (std::uint32_t i = 0; i < 45; ++i) {
        EXPECT_EQ(places.release(subscribers[i]), std::vector{flight(subscribers[255 + i], 1)}) << i;
    }
    EXPECT_EQ(places.taken(), 255u);
}

}  // namespace
}  // namespace bacnet::cov_places_test
