// The confirmed COV notifications in flight: one per subscription or
// context, what comes due meanwhile owed once and in order, the flight kept
// for what is owed, and a first notification that supersedes the one in
// flight.
#include "cov/cov_flights.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::cov_flights_test {
namespace {

using T = ObjectType;
using P = PropertyIdentifier;

CovSubscription subscription(std::uint8_t mac, std::uint32_t process, ObjectIdentifier object,
                             std::optional<PropertyIdentifier> property = std::nullopt) {
    CovSubscription s;
    s.subscriber_mac = SmallOctets{mac};
    s.subscriber_process_identifier = process;
    s.monitored_object = object;
    s.monitored_property = property;
    s.issue_confirmed_notifications = true;
    return s;
}

const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier av2{T::ANALOG_VALUE, 2};

TEST(CovFlights, OneInFlightPerSubscriptionAndWhatComesDueMeanwhileIsOwedOnce) {
    CovFlights flights;
    const auto a = subscription(2, 7, av1);
    const auto key = CovFlightKey::of_subscription(a);
    const std::vector<CovSubscriptionKey> owed{CovSubscriptionKey::of(a)};
    EXPECT_TRUE(flights.begin(key, owed));
    EXPECT_FALSE(flights.begin(key, owed));
    EXPECT_FALSE(flights.begin(key, owed));
    // Its end hands the flight over to what is owed, once.
    EXPECT_TRUE(flights.end(key));
    EXPECT_EQ(flights.take_owed(key), owed);
    EXPECT_TRUE(flights.in_flight(key));
    EXPECT_TRUE(flights.take_owed(key).empty());
    // Nothing owed at the next end: over, and the next notification flies.
    EXPECT_FALSE(flights.end(key));
    EXPECT_FALSE(flights.in_flight(key));
    EXPECT_FALSE(flights.end(key));
    EXPECT_TRUE(flights.begin(key, owed));
    EXPECT_EQ(flights.size(), 1u);
}

TEST(CovFlights, SubscriptionsAndContextsFlyApart) {
    CovFlights flights;
    const auto on_av1 = subscription(2, 7, av1);
    const std::vector<CovFlightKey> apart = {
        CovFlightKey::of_subscription(on_av1),
        CovFlightKey::of_subscription(subscription(2, 7, av1, P::PRESENT_VALUE)),
        CovFlightKey::of_subscription(subscription(2, 7, av2)),
        CovFlightKey::of_subscription(subscription(2, 8, av1)),
        CovFlightKey::of_subscription(subscription(3, 7, av1)),
        CovFlightKey::of_context(on_av1),
    };
    for (const CovFlightKey& key : apart) EXPECT_TRUE(flights.begin(key, {}));
    EXPECT_EQ(flights.size(), apart.size());

    // A context's subscriptions, on any object, share its flight and are
    // owed in the order they came due.
    const auto p1 = subscription(2, 7, av1, P::PRESENT_VALUE);
    const auto p2 = subscription(2, 7, av2, P::PRESENT_VALUE);
    const auto context = CovFlightKey::of_context(p1);
    EXPECT_EQ(context, CovFlightKey::of_context(p2));
    const auto k1 = CovSubscriptionKey::of(p1);
    const auto k2 = CovSubscriptionKey::of(p2);
    EXPECT_FALSE(flights.begin(context, std::vector{k2}));
    EXPECT_FALSE(flights.begin(context, std::vector{k1, k2}));
    EXPECT_TRUE(flights.end(context));
    EXPECT_EQ(flights.take_owed(context), (std::vector{k2, k1}));
}

TEST(CovFlights, AFirstNotificationSupersedesWhatIsInFlightOrWaiting) {
    using From = CovFlights::Takeover::From;
    using Phase = CovFlights::Phase;
    CovFlights flights;
    const auto p1 = subscription(2, 7, av1, P::PRESENT_VALUE);
    const auto p2 = subscription(2, 7, av2, P::PRESENT_VALUE);
    const auto context = CovFlightKey::of_context(p1);
    const auto k1 = CovSubscriptionKey::of(p1);
    const auto k2 = CovSubscriptionKey::of(p2);

    // No flight: the caller's, as by `begin`.
    EXPECT_EQ(flights.supersede(context, std::vector{k1}).from, From::Nothing);
    EXPECT_EQ(flights.phase(context), Phase::Held);
    // Held by a sender that is about to send what is owed: owed to it.
    EXPECT_EQ(flights.supersede(context, std::vector{k1}).from, From::Sender);
    EXPECT_EQ(flights.take_owed(context), std::vector{k1});

    // Out under invoke identifier 9 with both subscriptions' values, and k1
    // owed since: the renewal of k1 takes the flight over, and k2, whose
    // values go unanswered, is owed.
    flights.sent(context, 9, {k1, k2});
    EXPECT_FALSE(flights.begin(context, std::vector{k1}));
    const auto out = flights.supersede(context, std::vector{k1});
    EXPECT_EQ(out.from, From::Notification);
    EXPECT_EQ(out.invoke_id, 9);
    EXPECT_EQ(flights.phase(context), Phase::Held);
    EXPECT_EQ(flights.take_owed(context), std::vector{k2});

    // Waiting for a place, owing k2: the renewal of k2 takes it from the
    // queue and owes nothing more.
    flights.wait(context, std::vector{k2});
    EXPECT_EQ(flights.phase(context), Phase::Waiting);
    EXPECT_EQ(flights.supersede(context, std::vector{k2}).from, From::Queue);
    EXPECT_EQ(flights.phase(context), Phase::Held);
    EXPECT_TRUE(flights.take_owed(context).empty());
    EXPECT_FALSE(flights.end(context));
    EXPECT_EQ(flights.size(), 0u);
}

}  // namespace
}  // namespace bacnet::cov_flights_test
