/*
 * Checks how an event notification finds its destinations and how each destination becomes a
 * route. The system clock's seconds become a weekday bit and time of day, which pick entries from
 * a Notification Class, and a refused lookup becomes a log record and no list. An address
 * recipient resolves directly to a route, while a Device recipient goes through the binding table
 * first. A route then says whether it can be delivered and whether it can carry a confirmed
 * notification. The time-dependent calls take explicit times, so results do not depend on when the
 * tests run.
 */
#include "events/event_recipient_route.hpp"

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "transactions/notification_transactions.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::event_recipient_route_test {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
using Route = RecipientRoute;

// As on MS/TP: the one-octet station 0xFF.
const BroadcastTest mstp_broadcast = [](std::span<const std::uint8_t> mac) {
    // The size is tested first so that an empty MAC never reaches mac[0]. An empty MAC is
    // therefore not a broadcast by this test, and the route code has to treat it as one itself.
    return mac.size() == 1 && mac[0] == 0xFF;
};

// A fixed origin for the binding tests. Only offsets from it matter, such as 30 s or 600 s later.
const Instant t0 = Instant{} + 1000h;

ObjectIdentifier device(std::uint32_t instance) { return {ObjectType::DEVICE, instance}; }

Route address_route(std::uint16_t network, SmallOctets mac) {
    return Route::resolve_address({network, std::move(mac)}, mstp_broadcast);
}

// The network number is decisive first: 0 is local, 65535 is all networks and the rest are remote.
// Within each group the MAC, or its absence, picks unicast or broadcast.
TEST(RecipientRoute, AddressRecipientsRouteByNetworkAndMac) {
    struct Case {
        const char* what;
        std::uint16_t network;
        SmallOctets mac;
        Route route;
    };
    // An empty MAC means broadcast on whichever network is named. 65535 is reserved for all
    // networks, so 65534 is the highest number that still gives a remote route, and a MAC together
    // with 65535 gets a route kind of its own.
    const std::vector<Case> cases = {
        {"local station", 0, {0x12}, {Route::LocalUnicast{{0x12}}}},
        {"local broadcast MAC", 0, {0xFF}, {Route::LocalBroadcast{}}},
        {"local, no MAC", 0, {}, {Route::LocalBroadcast{}}},
        {"all networks, no MAC", 65535, {}, {Route::GlobalBroadcast{}}},
        {"all networks with a MAC", 65535, {0x12}, {Route::GlobalNetworkUnicast{}}},
        {"remote network, no MAC", 7, {}, {Route::RemoteBroadcast{7}}},
        {"remote station", 7, {0x12}, {Route::RemoteUnicast{7, {0x12}}}},
        // The local broadcast test does not apply on another network.
        {"remote station 0xFF", 1, {0xFF}, {Route::RemoteUnicast{1, {0xFF}}}},
        {"remote station, last network", 65534, {0x0A, 0x0B}, {Route::RemoteUnicast{65534, {0x0A, 0x0B}}}},
    };
    for (const Case& c : cases) {
        // Names the table row in a failure message, since the expectation below is the same line
        // for every row.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(address_route(c.network, c.mac), c.route);
    }

    // A six-octet MAC is compared whole by the datalink's test.
    const SmallOctets bip_broadcast{127, 255, 255, 255, 0xBA, 0xC0};
    // The lambda holds bip_broadcast by reference, so it can be used only while that local exists.
    // The comparison is also false when the lengths differ.
    const BroadcastTest bip = [&](std::span<const std::uint8_t> mac) {
        return std::ranges::equal(mac, bip_broadcast);
    };
    EXPECT_EQ(Route::resolve_address({0, bip_broadcast}, bip), Route{Route::LocalBroadcast{}});
    // This peer shares its first octet and its last two with the broadcast MAC, so a test of only
    // those octets would wrongly report a broadcast.
    const SmallOctets peer{127, 0, 0, 2, 0xBA, 0xC0};
    EXPECT_EQ(Route::resolve_address({0, peer}, bip), Route{Route::LocalUnicast{peer}});
}

// Two bindings are configured and two are learned from I-Am messages. Configured ones give a route
// without an expiry, learned ones carry the instant at which they lapse.
TEST(RecipientRoute, DeviceRecipientsRouteThroughTheBindingTable) {
    auto table = DeviceBindingTable::from_configured(
        {{device(10), {DeviceBindingTarget::Local{{0x10}}}},
         {device(11), {DeviceBindingTarget::Routed{5, {0x33}, {0x02}}}}},
        mstp_broadcast);
    // An assertion, not an expectation, because the table is dereferenced in the next statement.
    ASSERT_TRUE(table);
    ASSERT_EQ(table->observe_i_am_at(device(20), SmallOctets{0x20}, std::nullopt, t0, mstp_broadcast),
              ObservationOutcome::Inserted);
    // With a source network address present, the device is behind a router. The datalink MAC 0x02
    // then becomes the router's MAC in the route, and 6 with {0x44, 0x45} becomes the final
    // destination.
    ASSERT_EQ(table->observe_i_am_at(device(21), SmallOctets{0x02}, NpduAddress{6, {0x44, 0x45}}, t0,
                                     mstp_broadcast),
              ObservationOutcome::Inserted);
    // Looks the recipient up as of the given instant and converts the result, so one table can be
    // queried at several times.
    const auto route = [&](ObjectIdentifier recipient, Instant now) {
        return Route::from_binding(table->resolve_at(recipient, now, mstp_broadcast));
    };

    const Instant now = t0 + 30s;
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // and the commas inside them would split the macro's arguments.
    EXPECT_EQ(route(device(10), now), (Route{Route::DeviceLocal{{0x10}, std::nullopt}}));
    EXPECT_EQ(route(device(11), now), (Route{Route::DeviceRouted{5, {0x33}, {0x02}, std::nullopt}}));
    // The lifetime counts from the observation at t0, not from the query at t0 + 30 s, so the
    // expiry is t0 + 600 s.
    EXPECT_EQ(route(device(20), now), (Route{Route::DeviceLocal{{0x20}, t0 + 600s}}));
    EXPECT_EQ(route(device(21), now), (Route{Route::DeviceRouted{6, {0x44, 0x45}, {0x02}, t0 + 600s}}));
    // The expiry instant itself already counts as stale: the binding is usable before t0 + 600 s,
    // not at it.
    EXPECT_EQ(route(device(20), t0 + 600s), Route{Route::DeviceStale{}});
    EXPECT_EQ(route(device(99), now), Route{Route::DeviceUnknown{}});
    // Instance 10 is configured as a Device, but the object type differs, so the answer is invalid
    // rather than a match or unknown.
    EXPECT_EQ(route({ObjectType::ANALOG_INPUT, 10}, now), Route{Route::DeviceInvalid{}});
}

TEST(RecipientRoute, UndeliverableRoutesAreLoggedAndDropped) {
    struct Case {
        const char* what;
        Route route;
        const char* message;  // none: deliverable, nothing logged
        const char* reason;
    };
    const char* const unusable = "Skipping Device recipient: binding is unusable";
    const std::vector<Case> cases = {
        {"local unicast", {Route::LocalUnicast{{0x01}}}, nullptr, nullptr},
        {"device local", {Route::DeviceLocal{{0x01}, t0}}, nullptr, nullptr},
        {"local broadcast", {Route::LocalBroadcast{}}, nullptr, nullptr},
        {"remote broadcast", {Route::RemoteBroadcast{7}}, nullptr, nullptr},
        {"global broadcast", {Route::GlobalBroadcast{}}, nullptr, nullptr},
        {"remote unicast", {Route::RemoteUnicast{7, {0x01}}}, nullptr, nullptr},
        {"device routed", {Route::DeviceRouted{7, {0x01}, {0x02}, std::nullopt}}, nullptr, nullptr},
        {"MAC on all networks", {Route::GlobalNetworkUnicast{}},
         "Skipping recipient: global broadcast network has a unicast address", nullptr},
        {"unknown Device", {Route::DeviceUnknown{}}, unusable, "unknown"},
        {"stale Device", {Route::DeviceStale{}}, unusable, "stale"},
        {"invalid Device", {Route::DeviceInvalid{}}, unusable, "invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::RecordingSink log;
        // 42 is the notification class number, which is passed in only to appear in the log
        // record. No time is passed, so a route with an expiry, like the one at t0, is deliverable
        // here whatever the clock says.
        EXPECT_EQ(c.route.is_deliverable(42), c.message == nullptr);
        if (c.message == nullptr) {
            EXPECT_EQ(log.count(unusable), 0u);
            EXPECT_EQ(log.count("Skipping recipient: global broadcast network has a unicast address"), 0u);
            continue;
        }
        const auto events = log.with_message(c.message);
        // Stops the test before events[0] is read from an empty list.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::warn);
        EXPECT_EQ(events[0].field("notification_class"), "42");
        // A row without a reason expects the field to read as an empty string. The conditional
        // also keeps a null pointer out of the comparison.
        EXPECT_EQ(events[0].field("reason"), c.reason ? c.reason : "");
    }
}

TEST(RecipientRoute, OnlyUnicastRoutesTakeConfirmedNotifications) {
    const Instant expiry = t0 + 600s;
    struct Case {
        const char* what;
        Route route;
        std::optional<ConfirmedRoute> confirmed;
    };
    // The peer is built from the final destination, never from the router, so the routed rows with
    // network 5 and MAC 0x12 share one peer. The router's MAC is present only when a binding
    // supplied it, and a binding's expiry is carried over unchanged.
    const std::vector<Case> cases = {
        {"local unicast",
         {Route::LocalUnicast{{0x12}}},
         ConfirmedRoute{canonical_direct_peer(SmallOctets{0x12}), ConfirmedRoute::Direct{{0x12}}, std::nullopt}},
        {"device local",
         {Route::DeviceLocal{{0x12}, expiry}},
         ConfirmedRoute{canonical_direct_peer(SmallOctets{0x12}), ConfirmedRoute::Direct{{0x12}}, expiry}},
        {"remote unicast",
         {Route::RemoteUnicast{5, {0x12}}},
         ConfirmedRoute{canonical_routed_peer(5, SmallOctets{0x12}), ConfirmedRoute::Routed{5, {0x12}, std::nullopt},
                        std::nullopt}},
        {"device routed, configured",
         {Route::DeviceRouted{5, {0x12}, {0x02}, std::nullopt}},
         ConfirmedRoute{canonical_routed_peer(5, SmallOctets{0x12}),
                        ConfirmedRoute::Routed{5, {0x12}, SmallOctets{0x02}}, std::nullopt}},
        {"device routed, observed",
         {Route::DeviceRouted{5, {0x12}, {0x02}, expiry}},
         ConfirmedRoute{canonical_routed_peer(5, SmallOctets{0x12}),
                        ConfirmedRoute::Routed{5, {0x12}, SmallOctets{0x02}}, expiry}},
        {"local broadcast", {Route::LocalBroadcast{}}, std::nullopt},
        {"remote broadcast", {Route::RemoteBroadcast{7}}, std::nullopt},
        {"global broadcast", {Route::GlobalBroadcast{}}, std::nullopt},
        {"MAC on all networks", {Route::GlobalNetworkUnicast{}}, std::nullopt},
        {"unknown Device", {Route::DeviceUnknown{}}, std::nullopt},
        {"stale Device", {Route::DeviceStale{}}, std::nullopt},
        {"invalid Device", {Route::DeviceInvalid{}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is const, so a copy is made that can be moved from.
        Route route = c.route;
        EXPECT_EQ(std::move(route).into_confirmed(), c.confirmed);
    }
    // A local and a remote station with the same MAC are different peers.
    EXPECT_NE(Route{Route::LocalUnicast{{0x12}}}.into_confirmed()->peer,
              (Route{Route::RemoteUnicast{5, {0x12}}}.into_confirmed()->peer));
}

TEST(RecipientFilterTime, TheSystemClockFiltersAsUtc) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
        RecipientFilterTime expected;
    };
    constexpr std::uint64_t day = 86400;
    // Bit 0 is Monday and bit 6 is Sunday, which puts the epoch's Thursday at bit 3. Hundredths
    // are cut off, not rounded: one lasts 10,000,000 ns, so 9,999,999 ns gives 0 and 250,000,000
    // ns gives 25. In the last row 45,015 s remain after 19,877 whole days, which is 12:30:15.
    const std::vector<Case> cases = {
        {0, 0, {1u << 3, {0, 0, 0, 0}}},                       // Thursday 1970-01-01
        {86399, 999'999'999, {1u << 3, {23, 59, 59, 99}}},     // its last hundredth
        {4 * day, 0, {1u << 0, {0, 0, 0, 0}}},                 // Monday
        {3 * day + 3600 + 61, 9'999'999, {1u << 6, {1, 1, 1, 0}}},  // Sunday
        {1'717'417'815, 250'000'000, {1u << 0, {12, 30, 15, 25}}},  // Monday 2024-06-03
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(system_utc_recipient_filter_time(c.seconds, c.nanoseconds), c.expected);
    }
}

// Without a usable device clock, the system clock's UTC day and time
// choose the destinations.
TEST(MatchedRecipients, TheFallbackFilterTimeChoosesTheDestinations) {
    ObjectDatabase database;
    auto nc = NotificationClassObject::create(4, "NC 4", 4);
    ASSERT_TRUE(nc);
    const BACnetRecipient monday_noon{BACnetRecipient::Device{device(3)}};
    const BACnetRecipient thursdays{BACnetRecipient::Address{0, {0x05}}};
    // The two entries share no weekday, so at most one can match at a time. The 9 with true and
    // the 1 with false must come back beside their recipient in the result.
    nc->set_recipient_list({
        {days_of_week::monday, {12, 0, 0, 0}, {13, 0, 0, 0}, monday_noon, 9, true, event_transitions::all},
        {1u << 3, {0, 0, 0, 0}, {23, 59, 59, 99}, thursdays, 1, false, event_transitions::all},
    });
    // The object is moved into the database, so its recipient list has to be set before this line.
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*nc))));

    // Runs the whole path for one instant: seconds to filter time, filter time to lookup, and
    // lookup result to a list or nothing.
    const auto recipients_at = [&](std::uint64_t seconds) {
        const RecipientFilterTime at = system_utc_recipient_filter_time(seconds, 0);
        return matched_recipients_or_log(
            lookup_notification_recipients(database, 4, EventTransition::ToOffnormal, at.weekday_bit, at.time), 4,
            EventTransition::ToOffnormal);
    };
    using List = std::vector<NotificationRecipient>;
    test::RecordingSink log;
    EXPECT_EQ(recipients_at(1'717'417'815), (List{{monday_noon, 9, true}}));   // Monday 2024-06-03 12:30:15
    // 48,200 s into the day is past the 13:00 end of the Monday window, and the other entry is for
    // Thursday, so nothing matches.
    EXPECT_EQ(recipients_at(1'717'421'000), std::nullopt);                     // the same Monday, 13:23:20
    // Midnight equals the start of the Thursday window, so the start is included.
    EXPECT_EQ(recipients_at(0), (List{{thursdays, 1, false}}));                // Thursday 1970-01-01
    // One sink spans all three calls, so a count of 1 shows that the two successful lookups did
    // not log this message.
    EXPECT_EQ(log.count("No eligible recipient; no delivery"), 1u);
}

TEST(MatchedRecipients, AListPassesAndEachRefusalIsLogged) {
    const std::vector<NotificationRecipient> list = {
        {{BACnetRecipient::Device{device(3)}}, 9, true},
        {{BACnetRecipient::Address{0, {0x05}}}, 1, false},
    };
    {
        test::RecordingSink log;
        EXPECT_EQ(matched_recipients_or_log(list, 4, EventTransition::ToFault), list);
    }

    struct Case {
        RecipientLookupFailure failure;
        log::Level level;
        const char* message;
    };
    // The level separates two kinds of refusal. A missing class or a list that cannot be read or
    // decoded is a warning, while an empty list or one with no matching entry is an ordinary
    // outcome at debug level.
    const std::vector<Case> cases = {
        {RecipientLookupFailure::NoNotificationClass, log::Level::warn,
         "Missing Notification Class; delivery suppressed"},
        {RecipientLookupFailure::RecipientListUnreadable, log::Level::warn,
         "Recipient list unavailable; delivery suppressed"},
        {RecipientLookupFailure::RecipientListUndecodable, log::Level::warn,
         "Recipient list invalid; delivery suppressed"},
        {RecipientLookupFailure::RecipientListEmpty, log::Level::debug, "Recipient list empty; no delivery"},
        {RecipientLookupFailure::NoDestinationPasses, log::Level::debug, "No eligible recipient; no delivery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test::RecordingSink log;
        EXPECT_EQ(matched_recipients_or_log(std::unexpected(c.failure), 4, EventTransition::ToNormal), std::nullopt);
        const auto events = log.with_message(c.message);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, c.level);
        EXPECT_EQ(events[0].field("notification_class"), "4");
        // The transition is logged as a number, and ToNormal appears as 2.
        EXPECT_EQ(events[0].field("transition"), "2");
    }
}

}  // namespace
}  // namespace bacnet::event_recipient_route_test
