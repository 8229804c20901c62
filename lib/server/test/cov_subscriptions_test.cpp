// The COV subscription table on its own: keys, the removals, expiry against
// injected instants, and the purge task's tick.
#include "cov/cov_subscriptions.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bacnet::server_test::cov_subscriptions_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using Instant = CovSubscriptionTable::Instant;

// Instants are passed to the table instead of being read from a clock, so the expiry tests need no
// sleeping. The hour keeps t0 - 1s after the epoch.
const Instant t0 = Instant{} + std::chrono::hours(1);
const ObjectIdentifier ai1{T::ANALOG_INPUT, 1};
const ObjectIdentifier ai2{T::ANALOG_INPUT, 2};
const ObjectIdentifier ai3{T::ANALOG_INPUT, 3};
const SmallOctets peer_mac{0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0};
const NpduAddress routed{5, {0x33}};

// SubscribeCOV's kind of entry from the peer, process 7, on AI 1.
CovSubscription single(ObjectIdentifier object = ai1) {
    // The fields left alone matter: no routed source makes the subscriber local, no monitored
    // property makes this the whole-object kind, and no expires_at means the entry outlives any
    // purge.
    CovSubscription subscription;
    subscription.subscriber_mac = peer_mac;
    subscription.subscriber_process_identifier = 7;
    subscription.monitored_object = object;
    return subscription;
}

CovSubscription on_property(PropertyIdentifier property, ObjectIdentifier object = ai1) {
    // Setting the property gives the entry another key than single() on the same object, so the
    // two can stand side by side in a table. cov_multiple stays off.
    CovSubscription subscription = single(object);
    subscription.monitored_property = property;
    return subscription;
}

CovSubscription multiple(PropertyIdentifier property, bool confirmed, ObjectIdentifier object = ai1) {
    // Same key as on_property() for the same arguments. The two flags set here are outside the
    // key, but the cov_multiple removals and the refresh select by them.
    CovSubscription subscription = on_property(property, object);
    subscription.cov_multiple = true;
    subscription.issue_confirmed_notifications = confirmed;
    return subscription;
}

// Takes the subscription by value, so a builder's temporary can be wrapped in place and the
// caller's object is not changed.
CovSubscription expiring(CovSubscription subscription, Instant at) {
    subscription.expires_at = at;
    return subscription;
}

// Not a plain look: subscriptions_for drops entries expired at `now`, which is why the table is
// not const here. The entries are copied out because the table hands back pointers to its own, and
// a later change to the table could leave those dangling.
std::vector<CovSubscription> entries_on(CovSubscriptionTable& table, ObjectIdentifier object, Instant now) {
    std::vector<CovSubscription> out;
    for (const CovSubscription* entry : table.subscriptions_for(object, now)) out.push_back(*entry);
    return out;
}

// Asks by the five key parts only, so it stays true when another entry with the same key has
// replaced `s`. It takes no instant and purges nothing, so an expired entry is still held.
bool holds(const CovSubscriptionTable& table, const CovSubscription& s) {
    return table.contains(s.subscriber_mac, s.routed_source, s.subscriber_process_identifier, s.monitored_object,
                          s.monitored_property);
}

// `entries` is the table size after both subscribes: 1 when the second replaced the first, 2 when
// their keys differ.
struct KeyCase {
    std::string name;
    CovSubscription first;
    CovSubscription second;
    std::size_t entries;
};

TEST(CovSubscriptionTable, KeyIsSubscriberObjectAndPropertyOnly) {
    // Changes a copy, so each case differs from its base subscription in the one field its lambda
    // sets.
    auto with = [](CovSubscription s, auto change) {
        change(s);
        return s;
    };
    const std::vector<KeyCase> cases = {
        {"same key", single(), single(), 1},
        {"confirmed flag is no part", single(), with(single(), [](auto& s) { s.issue_confirmed_notifications = true; }),
         1},
        {"array index is no part", on_property(P::PRESENT_VALUE),
         with(on_property(P::PRESENT_VALUE), [](auto& s) { s.array_index = 3; }), 1},
        {"property and multiple share a key", on_property(P::PRESENT_VALUE), multiple(P::PRESENT_VALUE, true), 1},
        {"no property differs from PRESENT_VALUE", single(), on_property(P::PRESENT_VALUE), 2},
        {"routed and local with the same MAC differ", single(),
         with(single(), [](auto& s) { s.routed_source = NpduAddress{5, {0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0}}; }), 2},
        {"routed networks differ", with(single(), [](auto& s) { s.routed_source = routed; }),
         with(single(), [](auto& s) { s.routed_source = NpduAddress{6, {0x33}}; }), 2},
        {"routed MACs differ", with(single(), [](auto& s) { s.routed_source = routed; }),
         with(single(), [](auto& s) { s.routed_source = NpduAddress{5, {0x34}}; }), 2},
        {"process identifiers differ", single(), with(single(), [](auto& s) { s.subscriber_process_identifier = 8; }),
         2},
        {"objects differ", single(ai1), single(ai2), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CovSubscriptionTable table;
        table.subscribe(c.first);
        // Gives the first entry a last value of 1.5 before the second arrives. If a replacement
        // merely updated the stored entry, that value would survive and the whole comparison below
        // would fail.
        table.set_last_notified_value(c.first.subscriber_mac, c.first.routed_source,
                                      c.first.subscriber_process_identifier, c.first.monitored_object,
                                      c.first.monitored_property, 1.5f);
        table.subscribe(c.second);
        EXPECT_EQ(table.size(), c.entries);
        // Both lookups succeed in the one-entry cases too, since there the two subscriptions have
        // the same key.
        EXPECT_TRUE(holds(table, c.first));
        EXPECT_TRUE(holds(table, c.second));
        if (c.entries == 1) {
            // Replaced whole: the newer fields and no last value.
            const auto stored = entries_on(table, c.second.monitored_object, t0);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0], c.second);
        }
    }
}

// Three entries of one subscriber and process on one object, told apart by property alone: none,
// PRESENT_VALUE and STATUS_FLAGS. Each removal must hit one of them and report whether it found
// anything.
TEST(CovSubscriptionTable, SingleRemovalsTakeOnlyTheirOwnKey) {
    CovSubscriptionTable table;
    table.subscribe(single());
    table.subscribe(on_property(P::PRESENT_VALUE));
    table.subscribe(multiple(P::STATUS_FLAGS, true));

    EXPECT_TRUE(table.unsubscribe_at(peer_mac, std::nullopt, 7, ai1));
    // The same call again finds nothing, although two property entries of this subscriber on AI 1
    // remain: a removal without a property does not act as a wildcard.
    EXPECT_FALSE(table.unsubscribe_at(peer_mac, std::nullopt, 7, ai1));
    EXPECT_TRUE(holds(table, on_property(P::PRESENT_VALUE)));

    // Put back so that the property removal next has a whole-object entry it could wrongly take.
    table.subscribe(single());
    EXPECT_TRUE(table.unsubscribe_property_at(peer_mac, std::nullopt, 7, ai1, P::PRESENT_VALUE));
    EXPECT_TRUE(holds(table, single()));
    // Whichever service made it.
    EXPECT_TRUE(table.unsubscribe_property_at(peer_mac, std::nullopt, 7, ai1, P::STATUS_FLAGS));
    EXPECT_FALSE(table.unsubscribe_property_at(peer_mac, routed, 7, ai1, P::PRESENT_VALUE));
    // Four subscribes less three successful removals leave the whole-object entry.
    EXPECT_EQ(table.size(), 1u);
}

// A context here is the subscriber, the process identifier and the confirmed flag together. Two
// entries are in the confirmed context, one in the unconfirmed one, and two are not cov_multiple,
// so they belong to neither.
TEST(CovSubscriptionTable, MultipleRemovalsStayInTheirContext) {
    CovSubscriptionTable table;
    table.subscribe(multiple(P::PRESENT_VALUE, true));
    table.subscribe(multiple(P::STATUS_FLAGS, true));
    table.subscribe(multiple(P::PRESENT_VALUE, false, ai2));
    table.subscribe(on_property(P::PRESENT_VALUE, ai3));
    table.subscribe(single());

    // An entry of the other confirmed flag is outside the context.
    table.unsubscribe_cov_multiple_property_at(peer_mac, std::nullopt, 7, false, ai1, P::PRESENT_VALUE);
    EXPECT_EQ(table.size(), 5u);
    // A property entry that is not cov_multiple is outside it too.
    table.unsubscribe_cov_multiple_property_at(peer_mac, std::nullopt, 7, false, ai3, P::PRESENT_VALUE);
    EXPECT_EQ(table.size(), 5u);
    table.unsubscribe_cov_multiple_property_at(peer_mac, std::nullopt, 7, true, ai1, P::PRESENT_VALUE);
    EXPECT_FALSE(holds(table, multiple(P::PRESENT_VALUE, true)));
    EXPECT_EQ(table.size(), 4u);

    // Restores the second entry of the confirmed context, so that the context removal below has
    // two to take, on the same object but with different properties.
    table.subscribe(multiple(P::PRESENT_VALUE, true));
    // With a routed source this names another subscriber, even though the MAC, process and flag
    // agree, so all five entries stay.
    table.unsubscribe_cov_multiple_context(peer_mac, routed, 7, true);
    EXPECT_EQ(table.size(), 5u);
    table.unsubscribe_cov_multiple_context(peer_mac, std::nullopt, 7, true);
    // 5 - 2 = 3: the unconfirmed multiple on AI 2, the property entry on AI 3 and the whole-object
    // entry on AI 1.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(holds(table, multiple(P::PRESENT_VALUE, false, ai2)));
    EXPECT_TRUE(holds(table, single()));
}

TEST(CovSubscriptionTable, RefreshSetsTheExpiryOfOneContextOnly) {
    CovSubscriptionTable table;
    table.subscribe(expiring(multiple(P::PRESENT_VALUE, true), t0 + 10s));
    // Has no expiry of its own; the refresh must give it one, not only move those already set.
    table.subscribe(multiple(P::STATUS_FLAGS, true));
    table.subscribe(expiring(multiple(P::PRESENT_VALUE, false, ai2), t0 + 10s));
    table.subscribe(expiring(on_property(P::STATUS_FLAGS, ai2), t0 + 10s));

    table.refresh_cov_multiple_context_lifetime(peer_mac, std::nullopt, 7, true, t0 + 90s);
    for (const auto& entry : entries_on(table, ai1, t0)) EXPECT_EQ(entry.expires_at, t0 + 90s);
    // AI 2 holds an unconfirmed multiple entry and a plain property entry. Both are outside the
    // confirmed context, so both keep their 10 s.
    for (const auto& entry : entries_on(table, ai2, t0)) EXPECT_EQ(entry.expires_at, t0 + 10s);
    // Also shows that the two loops above had entries to compare: reading at t0 purged none of the
    // four.
    EXPECT_EQ(table.size(), 4u);
}

// The boundary is inclusive: an entry goes once its expires_at is at or before `now`. Of the four
// here, purging at t0 takes those ending at t0 and t0 - 1s and leaves the one ending 1 ns later.
TEST(CovSubscriptionTable, ExpiryAtNowIsPurged) {
    CovSubscriptionTable table;
    EXPECT_EQ(table.purge_expired(t0), 0u);
    table.subscribe(expiring(single(ai1), t0));
    table.subscribe(expiring(on_property(P::PRESENT_VALUE), t0 + 1ns));
    table.subscribe(single(ai2));  // never expires
    table.subscribe(expiring(on_property(P::STATUS_FLAGS), t0 - 1s));

    // Expired entries stay found and counted until purged.
    EXPECT_TRUE(holds(table, single(ai1)));
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.purge_expired(t0), 2u);
    EXPECT_FALSE(holds(table, single(ai1)));
    EXPECT_TRUE(holds(table, on_property(P::PRESENT_VALUE)));
    EXPECT_EQ(table.purge_expired(t0), 0u);
    // One nanosecond on, the PRESENT_VALUE entry reaches its own expiry and goes, which leaves
    // just the entry on AI 2 without an expiry.
    EXPECT_EQ(table.purge_expired(t0 + 1ns), 1u);
    EXPECT_EQ(table.purge_expired(t0 + std::chrono::hours(24 * 365)), 0u);
    EXPECT_EQ(table.size(), 1u);
}

TEST(CovSubscriptionTable, SubscriptionsForPurgesAndSelectsTheObject) {
    CovSubscriptionTable table;
    table.subscribe(expiring(single(ai1), t0));
    table.subscribe(expiring(on_property(P::PRESENT_VALUE, ai1), t0 - 1s));
    table.subscribe(single(ai2));
    table.subscribe(multiple(P::STATUS_FLAGS, true, ai2));

    // No purge_expired call comes first: the query itself drops the two expired entries, so a
    // caller is not handed a subscription that has ended. The size then falls from 4 to 2.
    EXPECT_TRUE(entries_on(table, ai1, t0).empty());
    EXPECT_EQ(table.size(), 2u);
    auto found = entries_on(table, ai2, t0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(found, [](const auto& s) { return s.monitored_object == ai2; }));
}

TEST(CovSubscriptionTable, LastNotifiedValueNeedsTheExactKey) {
    CovSubscriptionTable table;
    table.subscribe(single());
    table.subscribe(on_property(P::PRESENT_VALUE));
    // No property names the whole-object entry. The value must not spill over to the PRESENT_VALUE
    // entry of the same subscriber and object.
    table.set_last_notified_value(peer_mac, std::nullopt, 7, ai1, std::nullopt, 21.5f);
    // Cancelled in the meantime: nothing comes back.
    ASSERT_TRUE(table.unsubscribe_property_at(peer_mac, std::nullopt, 7, ai1, P::PRESENT_VALUE));
    // The key is gone, so the call has to be without effect: it may neither create an entry nor
    // fall back to the whole-object one, which would then read 3.0 instead of 21.5.
    table.set_last_notified_value(peer_mac, std::nullopt, 7, ai1, P::PRESENT_VALUE, 3.0f);
    const auto found = entries_on(table, ai1, t0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].last_notified_value, 21.5f);
    EXPECT_FALSE(found[0].monitored_property);
}

TEST(CovSubscriptionTable, OnlyTheLastNotificationsAcknowledgementCounts) {
    CovSubscriptionTable table;
    table.subscribe(single());
    const CovSubscriptionKey key = CovSubscriptionKey::of(single());
    // Fetches a fresh copy each time, since entries_on returns copies and a kept one would not
    // show later changes. at(0) throws if the entry has gone, instead of reading past the end.
    const auto acknowledged = [&] { return entries_on(table, ai1, t0).at(0).last_notification_acknowledged; };
    const std::uint64_t first = table.number_notification();
    const std::uint64_t second = table.number_notification();
    // The numbers must differ, as they are what ties an acknowledgement to one notification of the
    // subscription.
    ASSERT_NE(first, second);
    // Numbering and recording are separate steps: both numbers were drawn above, but only a
    // recorded one becomes the entry's last notification, and a recorded one starts
    // unacknowledged.
    table.record_notified(key, first, 0.0f, std::nullopt);
    table.record_acknowledged(key, first);
    EXPECT_TRUE(acknowledged());
    // A later notification went: an earlier one's acknowledgement, early
    // or late, says nothing of it.
    table.record_notified(key, second, 6.0f, std::nullopt);
    EXPECT_FALSE(acknowledged());
    table.record_acknowledged(key, first);
    EXPECT_FALSE(acknowledged());
    table.record_acknowledged(key, second);
    EXPECT_TRUE(acknowledged());
    // Renewed: what the earlier subscription was sent is nothing to it.
    table.subscribe(single());
    table.record_acknowledged(key, second);
    EXPECT_FALSE(acknowledged());
    // 0 is what a new entry holds before any notification is recorded, so the old number,
    // `second`, no longer matches it.
    EXPECT_EQ(entries_on(table, ai1, t0).at(0).last_notification, 0u);
}

TEST(CovSubscriptionTable, RemoveForObjectTakesEveryServiceAndSubscriber) {
    CovSubscriptionTable table;
    table.subscribe(single(ai1));
    table.subscribe(multiple(P::PRESENT_VALUE, false, ai1));
    CovSubscription other = on_property(P::PRESENT_VALUE, ai1);
    // Makes this a different subscriber on the same object. The removal goes by object alone, so
    // it takes this one along with the peer's two entries.
    other.routed_source = routed;
    table.subscribe(other);
    table.subscribe(single(ai2));
    table.remove_for_object(ai1);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(holds(table, single(ai2)));
}

// `entries` is taken by value so that the coroutine frame owns it across the suspension; a
// reference to the caller's temporary list could dangle. The purge is awaited before the size is
// read, so the result is the count after the tick.
boost::asio::awaitable<std::size_t> purge_tick(ServerState& state, std::vector<CovSubscription> entries) {
    for (auto& entry : entries) state.cov_subscriptions.subscribe(std::move(entry));
    co_await purge_cov_subscriptions(state);
    co_return state.cov_subscriptions.size();
}

// What the Device object lists: the live SubscribeCOV and SubscribeCOVProperty
// subscriptions, by object, with the seconds each has left; neither the
// COV-multiple ones nor those expired but not yet purged.
TEST(CovSubscriptionTable, ActiveSubscriptionsAsTheDeviceListsThem) {
    CovSubscriptionTable table;
    CovSubscription through_router = on_property(P::PRESENT_VALUE, ai2);
    through_router.routed_source = routed;
    through_router.issue_confirmed_notifications = true;
    through_router.cov_increment = 0.5F;
    // Subscribed first but expected second in the octets below, since the list follows the objects
    // and not the order of subscribing.
    table.subscribe(through_router);
    // 299.5 s are left at t0. They round up to 300, which is the 0x01, 0x2C at the end of the
    // first entry.
    table.subscribe(expiring(single(ai1), t0 + 300s - 500ms));
    table.subscribe(multiple(P::STATUS_FLAGS, false));
    // Ends exactly at t0, so it no longer counts as live, although it is still in the table
    // afterwards.
    table.subscribe(expiring(single(ai3), t0));

    ByteBuffer encoded;
    ASSERT_TRUE(encode_cov_subscription_list(encoded, table.active_subscriptions(t0)));
    const Octets expected = concat({
        // Process 7 at the peer's MAC on the local network, on AI 1's
        // Present_Value, unconfirmed, 300 s left (299.5 rounded up).
        {0x0E, 0x0E, 0x1E, 0x21, 0x00, 0x65, 0x06, 0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0, 0x1F, 0x0F, 0x19, 0x07, 0x0F},
        {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x1F, 0x29, 0x00, 0x3A, 0x01, 0x2C},
        // Process 7 at MAC 33 on network 5, on AI 2's Present_Value,
        // confirmed, without end, increment 0.5.
        {0x0E, 0x0E, 0x1E, 0x21, 0x05, 0x61, 0x33, 0x1F, 0x0F, 0x19, 0x07, 0x0F},
        {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x19, 0x55, 0x1F, 0x29, 0x01, 0x39, 0x00, 0x4C, 0x3F, 0x00, 0x00, 0x00},
    });
    EXPECT_EQ(std::move(encoded).take(), expected);
    EXPECT_EQ(table.size(), 4u);  // listing purges nothing
    // At t0 + 300s the entry ending at 299.5 s has dropped out as well; only the routed one, which
    // has no end, is left.
    EXPECT_TRUE(table.active_subscriptions(t0 + 300s).size() == 1);
}

TEST(CovPurgeTask, TickPurgesAndLogsOnlyWhenSomethingWent) {
    test::RecordingSink log;
    ServerFixture f;
    ServerState& state = *f.server->state();
    // The purge task is given no instant, so the injected t0 is of no use here: the entries must
    // lie in the past of the real steady clock.
    const Instant past = std::chrono::steady_clock::now() - 1s;
    // The entry has no expiry, so the tick removes nothing and must stay silent in the log.
    EXPECT_EQ(on_server(state, purge_tick(state, {single(ai2)})), 1u);
    EXPECT_EQ(log.count("Purged expired COV subscriptions"), 0u);

    // The entry on AI 2 from the first tick is still in the server's table, so three entries less
    // two expired give 1.
    EXPECT_EQ(on_server(state, purge_tick(state, {expiring(single(ai1), past), expiring(on_property(P::PRESENT_VALUE), past)})),
              1u);
    const auto events = log.with_message("Purged expired COV subscriptions");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::debug);
    EXPECT_EQ(events[0].field("purged"), "2");
}

}  // namespace
}  // namespace bacnet::server_test::cov_subscriptions_test
