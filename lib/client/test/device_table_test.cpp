/*
 * Tests the table in which a BACnet client keeps the devices it has heard, and the counter that
 * gathers refused announcements into reports. Helpers build I-Ams and whole entries, the tests
 * feed these to a table, and results are mostly compared as complete entries, so a wrong field
 * shows up wherever it is. Entries are kept by device instance, while look-ups by address go
 * through a separate path that has to follow every change to them. Time is an argument counted
 * from a fixed origin, so ages can be set to the nanosecond and nothing waits.
 */
#include "bacnet/client/device_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace bacnet::device_table_test {
namespace {

using namespace std::chrono_literals;

// The clock's epoch. Tests add offsets to it instead of reading the clock, which makes last_seen
// an exact, comparable value.
const DeviceClock::time_point t0{};

// Four octets of IPv4 address, then the port with its high octet first: 0xBAC0 is 47808. Just the
// last address octet varies, so mac(1) and mac(2) are two hosts on the same port.
SmallOctets mac(std::uint8_t last) { return {192, 168, 0, last, 0xBA, 0xC0}; }

// The defaults matter to later tests: look-ups there expect BOTH as the advertised segmentation,
// and 480 is what a changed max APDU is told apart from.
IAmRequest i_am(std::uint32_t instance, std::uint32_t max_apdu = 480, Segmentation seg = Segmentation::BOTH,
                std::uint16_t vendor = 15) {
    return {ObjectIdentifier(ObjectType::DEVICE, instance), max_apdu, seg, vendor};
}

// Without a routed source the entry is local and its MAC is the device's own. The same arguments
// give an equal entry, so tests call this again to build the expected value.
DiscoveredDevice local(std::uint32_t instance, std::uint8_t mac_last, DeviceClock::time_point at = t0) {
    return DiscoveredDevice::from_i_am(i_am(instance), mac(mac_last), std::nullopt, at);
}

// Here the MAC belongs to the router that passed the I-Am on; the device itself is named by the
// network and the one-octet source address.
DiscoveredDevice routed(std::uint32_t instance, std::uint16_t network, std::uint8_t sadr, std::uint8_t router,
                        DeviceClock::time_point at = t0) {
    return DiscoveredDevice::from_i_am(i_am(instance), mac(router), RoutedSource{network, {sadr}}, at);
}

// EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand in
// a function that returns a device. Callers have to pass an instance of at most 4194303.
DiscoveredDevice by_hand(std::uint32_t instance, std::uint8_t mac_last, DeviceClock::time_point at = t0) {
    auto device = DiscoveredDevice::added_by_hand(instance, mac(mac_last), at);
    EXPECT_TRUE(device.has_value());
    return *device;
}

TEST(DiscoveredDevice, FromIAmIsRoutedOnlyWithASourceAddress) {
    // Every value differs from the helper's default, so a field that is not carried over is
    // noticed. Vendor 260 also needs more than one octet: cut to eight bits it would read 4.
    const IAmRequest announced = i_am(77, 1024, Segmentation::TRANSMIT, 260);
    const auto at = t0 + 5s;

    const auto direct = DiscoveredDevice::from_i_am(announced, mac(1), std::nullopt, at);
    EXPECT_TRUE(direct.is_local());
    EXPECT_EQ(direct.object_identifier, announced.object_id);
    EXPECT_EQ(direct.mac_address, mac(1));
    EXPECT_EQ(direct.max_apdu_length, 1024u);
    EXPECT_EQ(direct.segmentation_supported, Segmentation::TRANSMIT);
    EXPECT_EQ(direct.vendor_id, 260);
    EXPECT_EQ(direct.max_segments_accepted, std::nullopt);
    EXPECT_EQ(direct.last_seen, at);

    // A source network with an empty source address is the router itself.
    EXPECT_EQ(DiscoveredDevice::from_i_am(announced, mac(1), RoutedSource{9, {}}, at), direct);

    // A single octet of source address is enough to make the entry routed. The MAC stays that of
    // the sender on the local network.
    const auto remote = DiscoveredDevice::from_i_am(announced, mac(1), RoutedSource{9, {0x2A}}, at);
    EXPECT_TRUE(remote.is_routed());
    EXPECT_EQ(remote.source_network, 9);
    EXPECT_EQ(remote.source_address, SmallOctets{0x2A});
    EXPECT_EQ(remote.mac_address, mac(1));
}

TEST(DiscoveredDevice, AddedByHandTakesDefaultsAndChecksTheInstance) {
    // An instance has 22 bits in an object identifier, so the largest is 2^22 - 1 = 4194303. The
    // boundary value itself has to be accepted.
    const auto device = DiscoveredDevice::added_by_hand(ObjectIdentifier::max_instance, mac(3), t0 + 1s);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->object_identifier, ObjectIdentifier(ObjectType::DEVICE, 4194303));
    EXPECT_TRUE(device->is_local());
    EXPECT_EQ(device->mac_address, mac(3));
    EXPECT_EQ(device->max_apdu_length, 1476u);
    EXPECT_EQ(device->segmentation_supported, Segmentation::NONE);
    EXPECT_EQ(device->vendor_id, 0);
    EXPECT_EQ(device->max_segments_accepted, std::nullopt);
    EXPECT_EQ(device->last_seen, t0 + 1s);

    // One above the limit, the first value that needs a 23rd bit. The failure comes back in the
    // result, and the pointer from as is checked before its message is read.
    const auto too_big = DiscoveredDevice::added_by_hand(4194304, mac(3), t0);
    ASSERT_FALSE(too_big.has_value());
    const auto* out_of_range = too_big.error().as<Error::OutOfRange>();
    ASSERT_NE(out_of_range, nullptr);
    EXPECT_EQ(out_of_range->message, "instance number 4194304 exceeds max 4194303");
}

// The names stand in the order of the variant's alternatives, index 1 being Refreshed and 2
// Collision. Reordering the alternatives or adding one means changing this list as well.
std::string outcome_name(const UpsertOutcome& outcome) {
    constexpr const char* names[] = {"Inserted", "Refreshed", "Collision", "TableFull"};
    return names[outcome.value.index()];
}

TEST(DeviceTable, SecondIAmRefreshesAtTheSameAddressAndCollidesElsewhere) {
    struct Case {
        const char* name;
        DiscoveredDevice first;
        DiscoveredDevice second;
        const char* outcome;
    };
    // What counts as the same address depends on the kind of entry. Two local entries are compared
    // by MAC, two routed ones by network and source address with the router's MAC left out, and a
    // local entry does not match a routed one even when the MACs are equal.
    const Case cases[] = {
        {"same MAC", local(1, 1), local(1, 1, t0 + 9s), "Refreshed"},
        {"other MAC", local(1, 1), local(1, 2, t0 + 9s), "Collision"},
        {"local, then routed", local(1, 1), routed(1, 5, 0x0A, 1, t0 + 9s), "Collision"},
        {"routed, then local", routed(1, 5, 0x0A, 1), local(1, 1, t0 + 9s), "Collision"},
        {"routed through another router", routed(1, 5, 0x0A, 1), routed(1, 5, 0x0A, 2, t0 + 9s), "Refreshed"},
        {"routed, other network", routed(1, 5, 0x0A, 1), routed(1, 6, 0x0A, 1, t0 + 9s), "Collision"},
        {"routed, other source address", routed(1, 5, 0x0A, 1), routed(1, 5, 0x0B, 1, t0 + 9s), "Collision"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTable table;
        const auto first = table.upsert_with_result(c.first);
        ASSERT_EQ(first, UpsertOutcome{UpsertOutcome::Inserted{}});
        // The event follows from the outcome: an insertion gives Added, a refresh gives Updated,
        // and a collision gives an event holding both the kept and the refused entry.
        EXPECT_EQ(i_am_event(first, c.first), IAmEvent(DeviceEvent{DeviceEvent::Kind::Added, c.first}));

        // The second entry differs from the first in more than its time: 1476 against 480. A
        // refresh that renewed only last_seen, or a collision that copied some fields, would
        // therefore fail.
        DiscoveredDevice second = c.second;
        second.max_apdu_length = 1476;
        const auto outcome = table.upsert_with_result(second);
        EXPECT_EQ(outcome_name(outcome), c.outcome);
        if (outcome.is<UpsertOutcome::Refreshed>()) {
            // Every field, the router's MAC and last_seen included, is the new I-Am's.
            EXPECT_EQ(table.get(1), second);
            EXPECT_EQ(i_am_event(outcome, second), IAmEvent(DeviceEvent{DeviceEvent::Kind::Updated, second}));
        } else {
            // On a collision the first entry stays exactly as it was, last_seen included, so a
            // rival address cannot keep it alive.
            EXPECT_EQ(table.get(1), c.first);
            EXPECT_EQ(i_am_event(outcome, second), IAmEvent(DeviceCollisionEvent{c.first, second}));
        }
        EXPECT_EQ(table.size(), 1u);
    }
}

TEST(DeviceTable, FullTableRefusesNewInstancesSilentlyButStillRefreshes) {
    DeviceTable table;
    // Every device shares mac(1), which is allowed because entries are told apart by instance.
    // Instances 0 to capacity - 1 are taken; the steps below need 17 and 18 among them and 5000
    // and 5001 outside, so the capacity has to lie between 19 and 5000.
    for (std::uint32_t i = 0; i < DeviceTable::capacity; ++i) {
        ASSERT_TRUE(table.upsert_with_result(local(i, 1)).is<UpsertOutcome::Inserted>());
    }
    const auto extra = local(5000, 1);
    const auto refused = table.upsert_with_result(extra);
    EXPECT_TRUE(refused.is<UpsertOutcome::TableFull>());
    // A full table yields an empty event, so a subscriber is told nothing about the refused
    // device.
    EXPECT_EQ(i_am_event(refused, extra), IAmEvent(std::monostate{}));
    EXPECT_EQ(table.get(5000), std::nullopt);

    // The limit applies to new instances. Instance 17 already has its place, so its entry is
    // replaced without needing room.
    const auto again = local(17, 1, t0 + 1s);
    EXPECT_TRUE(table.upsert_with_result(again).is<UpsertOutcome::Refreshed>());
    EXPECT_EQ(table.get(17), again);

    // By hand likewise, and the refusal is said.
    EXPECT_TRUE(table.upsert_placeholder(by_hand(5001, 2)).is<UpsertOutcome::TableFull>());
    EXPECT_EQ(table.get(5001), std::nullopt);
    // The entry for 18 was at mac(1) and moves to mac(2). An I-Am from there would have collided;
    // an entry made by hand overwrites.
    EXPECT_TRUE(table.upsert_placeholder(by_hand(18, 2)).is<UpsertOutcome::Refreshed>());
    EXPECT_EQ(table.get(18), by_hand(18, 2));
    EXPECT_EQ(table.size(), DeviceTable::capacity);
}

TEST(DeviceTable, PlaceholderOverwritesAnIAmAndAnyNextIAmReplacesIt) {
    DeviceTable table;
    ASSERT_TRUE(table.upsert_with_result(local(7, 1)).is<UpsertOutcome::Inserted>());
    EXPECT_EQ(table.local_peer_segmentation(mac(1)), PeerSegmentation::advertised(Segmentation::BOTH));

    table.upsert_placeholder(by_hand(7, 2, t0 + 1s));
    EXPECT_EQ(table.get(7), by_hand(7, 2, t0 + 1s));
    // The entry's segmentation is a default that no device announced, so the look-up reports a
    // placeholder instead of an advertised value. The next line checks that the old address
    // stopped answering once the entry moved.
    EXPECT_EQ(table.local_peer_segmentation(mac(2)), PeerSegmentation::placeholder());
    EXPECT_EQ(table.local_peer_segmentation(mac(1)), std::nullopt);

    // From yet another address: a placeholder never collides.
    const auto heard = routed(7, 5, 0x0A, 3, t0 + 2s);
    // The I-Am differs from the placeholder in kind and address, yet refreshes it. Afterwards the
    // entry is an ordinary one: its segmentation counts as advertised, and mac(2) finds nothing.
    const auto outcome = table.upsert_with_result(heard);
    EXPECT_TRUE(outcome.is<UpsertOutcome::Refreshed>());
    EXPECT_EQ(i_am_event(outcome, heard), IAmEvent(DeviceEvent{DeviceEvent::Kind::Updated, heard}));
    EXPECT_EQ(table.get(7), heard);
    EXPECT_EQ(table.routed_peer_segmentation(5, SmallOctets{0x0A}), PeerSegmentation::advertised(Segmentation::BOTH));
    EXPECT_EQ(table.local_peer_segmentation(mac(2)), std::nullopt);
}

TEST(DeviceTable, AddressLookupsReturnTheLatestMatchingEntry) {
    DeviceTable table;
    // Three devices share one MAC, seen at 3 s, 8 s and 5 s. The newest, instance 2, is neither
    // the first nor the last inserted, so insertion order cannot give the right answer by chance.
    table.upsert_with_result(local(1, 1, t0 + 3s));
    table.upsert_with_result(local(2, 1, t0 + 8s));
    table.upsert_with_result(local(3, 1, t0 + 5s));
    table.upsert_with_result(routed(4, 5, 0x0A, 1, t0 + 20s));  // heard through the router at mac(1)
    table.upsert_with_result(routed(5, 5, 0x0A, 2, t0 + 9s));
    table.upsert_with_result(routed(6, 6, 0x0A, 2, t0 + 30s));

    EXPECT_EQ(table.get_by_mac(mac(1)).value().instance(), 2u);
    EXPECT_EQ(table.get_by_mac(mac(2)), std::nullopt);  // only routers there
    // Instances 4 and 5 have the same network address through different routers. Seen at 20 s
    // against 9 s, instance 4 is the answer.
    EXPECT_EQ(table.get_by_network_address(5, SmallOctets{0x0A}).value().instance(), 4u);
    EXPECT_EQ(table.get_by_network_address(6, SmallOctets{0x0A}).value().instance(), 6u);
    EXPECT_EQ(table.get_by_network_address(5, SmallOctets{0x0B}), std::nullopt);
    EXPECT_EQ(table.get_by_network_address(5, SmallOctets{}), std::nullopt);
    EXPECT_EQ(table.routed_peer_segmentation(7, SmallOctets{0x0A}), std::nullopt);

    auto all = table.all();
    std::vector<std::uint32_t> instances;
    for (const auto& d : all) instances.push_back(d.instance());
    // Sorted first, so the test does not depend on the order in which all lists the entries.
    std::ranges::sort(instances);
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

// The address look-ups of every request go through an index, kept across
// a site's life: thousands of I-Ams, devices renumbered and moved, added by
// hand, purged and cleared. After each step every look-up answers what a
// search of the whole table would: the most recently seen entry there.
TEST(DeviceTable, AddressLookupsStayRightThroughEveryKindOfChange) {
    DeviceTable table;
    // A fixed seed makes repeated runs of one build take the same steps, so the step number in a
    // failure message leads back to it.
    std::mt19937 random(64);
    const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    DeviceClock::time_point now = t0;
    // The reference is a plain search through all entries, repeated for each address, and its
    // result is compared with the table's own look-ups. The lambda returns nothing, as the ASSERT
    // macros inside it require.
    const auto expect_as_a_search_would = [&](int step) {
        // Twelve octets, each tried as a local MAC and on networks 5 and 6, make 36 addresses.
        // They are the ones the steps below can write, so an entry left under an address it has
        // moved away from is found.
        for (std::uint8_t m = 0; m < 12; ++m) {
            for (const std::optional<std::uint16_t> network : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{5},
                                                              std::optional<std::uint16_t>{6}}) {
                std::optional<DeviceClock::time_point> newest;
                // Several entries can share the newest time, because the clock sometimes stands
                // still between steps. Each of them is an acceptable answer.
                std::vector<std::uint32_t> candidates;
                for (const auto& d : table.all()) {
                    const bool here = network ? d.is_routed() && *d.source_network == *network &&
                                                    *d.source_address == SmallOctets{m}
                                              : d.is_local() && d.mac_address == mac(m);
                    if (!here) continue;
                    // A strictly newer entry empties the list, an equal one joins it. With times
                    // 4, 7 and 7 the first is dropped and the two at 7 remain.
                    if (!newest || d.last_seen > *newest) {
                        candidates.clear();
                        newest = d.last_seen;
                    }
                    if (d.last_seen == *newest) candidates.push_back(d.instance());
                }
                const auto found = network ? table.get_by_network_address(*network, SmallOctets{m}) : table.get_by_mac(mac(m));
                const auto segmentation =
                    network ? table.routed_peer_segmentation(*network, SmallOctets{m}) : table.local_peer_segmentation(mac(m));
                ASSERT_EQ(found.has_value(), !candidates.empty()) << "step " << step;
                ASSERT_EQ(segmentation.has_value(), !candidates.empty()) << "step " << step;
                if (found) {
                    ASSERT_NE(std::ranges::find(candidates, found->instance()), candidates.end()) << "step " << step;
                }
            }
        }
    };
    for (int step = 0; step < 3000; ++step) {
        // Advances by 0, 1 or 2 seconds. The zero is what produces equal times, and the average of
        // one second lets entries outlive the purge ages of 60 to 179 s.
        now += std::chrono::seconds(pick(3));
        const auto instance = static_cast<std::uint32_t>(pick(40));
        const auto at = static_cast<std::uint8_t>(pick(12));
        // Of twenty values, eleven give a local I-Am, four a routed one, two an answer heard, and
        // one each an entry by hand, a purge and a possible clear.
        switch (pick(20)) {
            case 0:
                table.upsert_placeholder(by_hand(instance, at, now));
                break;
            case 1:
                (void)table.purge_stale_collect(std::chrono::seconds(60 + pick(120)), now);
                break;
            case 2:
                // One in ten of one in twenty: about 15 clears in 3000 steps, so the table has
                // time to fill up in between.
                if (pick(10) == 0) table.clear();
                break;
            case 7: case 8:
                table.heard_from(pick(3) == 0 ? CanonicalPeer::routed(static_cast<std::uint16_t>(5 + pick(2)),
                                                                      SmallOctets{at})
                                              : CanonicalPeer::direct(mac(at)),
                                 now);
                break;
            case 3: case 4: case 5: case 6:
                (void)table.upsert_with_result(routed(instance, static_cast<std::uint16_t>(5 + pick(2)), at,
                                                      static_cast<std::uint8_t>(pick(12)), now));
                break;
            default:
                (void)table.upsert_with_result(local(instance, at, now));
        }
        expect_as_a_search_would(step);
    }
    EXPECT_GT(table.size(), 0u);
}

TEST(DeviceTable, PurgeDropsOnlyEntriesOlderThanTheMaximumAge) {
    DeviceTable table;
    // Far enough past t0 that the subtractions below stay after the origin.
    const auto now = t0 + 1000s;
    table.upsert_with_result(local(1, 1, now - 600s));
    // One nanosecond older than the limit. Instance 1, exactly 600 s old, is kept, so the
    // comparison has to be strict.
    table.upsert_with_result(local(2, 2, now - 600s - 1ns));
    table.upsert_placeholder(by_hand(3, 3, now - 700s));
    table.upsert_with_result(local(4, 4, now));

    auto removed = table.purge_stale_collect(600s, now);
    std::ranges::sort(removed, {}, &DiscoveredDevice::instance);
    EXPECT_EQ(removed, (std::vector<DiscoveredDevice>{local(2, 2, now - 600s - 1ns), by_hand(3, 3, now - 700s)}));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.get(1).has_value());
    EXPECT_TRUE(table.purge_stale_collect(600s, now).empty());

    // A collision does not renew the kept entry, which then ages out and
    // leaves the instance to the new address.
    EXPECT_TRUE(table.upsert_with_result(local(4, 9, now + 500s)).is<UpsertOutcome::Collision>());
    // Instance 4 was last seen at now and is 601 s old here. Had the collision renewed it, it
    // would be 101 s old and stay. Instance 1, now 1201 s old, is the second one removed.
    const auto later = now + 601s;
    removed = table.purge_stale_collect(600s, later);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_TRUE(table.upsert_with_result(local(4, 9, later)).is<UpsertOutcome::Inserted>());
}

// A site polled for 1,000 s, the purge as the client runs it (every 300 s,
// for devices unheard for 600 s): each answer keeps its device as an I-Am
// does, whatever wrote the entry, and only the device that never answers
// goes, at the first purge after its 600 s.
TEST(DeviceTable, AnswersKeepTheirDevicesAndOnlyTheUnheardArePurged) {
    DeviceTable table;
    std::vector<CanonicalPeer> answering;
    for (std::uint8_t i = 0; i < 24; ++i) {
        table.upsert_with_result(local(100 + i, i));
        answering.push_back(CanonicalPeer::direct(mac(i)));
    }
    table.upsert_with_result(routed(200, 5, 0x0A, 30));
    answering.push_back(CanonicalPeer::routed(5, SmallOctets{0x0A}));
    table.upsert_placeholder(by_hand(300, 40));  // added by hand, never answers

    std::vector<std::pair<DeviceClock::duration, std::uint32_t>> removed;
    for (auto second = 1s; second <= 1000s; second += 1s) {
        const auto now = t0 + second;
        // Answers come before the purge of the same second, so an answering device has age zero
        // when the purge looks at it.
        for (const auto& address : answering) table.heard_from(address, now);
        if (second % 300s == 0s) {
            for (const auto& device : table.purge_stale_collect(600s, now)) {
                removed.emplace_back(second, device.instance());
            }
        }
    }
    // The purges run at 300, 600 and 900 s. At 600 s the silent device is exactly 600 s old and
    // stays, so it goes at 900 s. The 24 local devices and the routed one remain.
    EXPECT_EQ(removed, (std::vector<std::pair<DeviceClock::duration, std::uint32_t>>{{900s, 300}}));
    EXPECT_EQ(table.size(), 25u);
    EXPECT_EQ(table.get(200).value().last_seen, t0 + 1000s);
}

TEST(DeviceTable, AnAnswerKeepsOnlyTheDeviceItsAddressIsLookedUpAs) {
    DeviceTable table;
    table.upsert_with_result(local(1, 1, t0 + 1s));
    table.upsert_with_result(local(2, 1, t0 + 2s));  // the same MAC, heard later
    table.upsert_with_result(local(3, 3, t0 + 1s));
    // Both devices are at mac(1), but an answer from there is credited to the one a look-up finds,
    // instance 2. Instance 1 keeps its old time and can age out.
    table.heard_from(CanonicalPeer::direct(mac(1)), t0 + 10s);
    EXPECT_EQ(table.get(2).value().last_seen, t0 + 10s);
    EXPECT_EQ(table.get(1).value().last_seen, t0 + 1s);
    EXPECT_EQ(table.get_by_mac(mac(1)).value().instance(), 2u);
    // The router's own address is not its devices'; nothing is there.
    table.upsert_with_result(routed(4, 5, 0x0A, 3, t0 + 1s));
    // Neither address has an entry, and heard_from then changes nothing. Instance 4 has the same
    // source address 0x0A but on network 5, so the answer from network 6 is not its own.
    table.heard_from(CanonicalPeer::direct(mac(9)), t0 + 10s);
    table.heard_from(CanonicalPeer::routed(6, SmallOctets{0x0A}), t0 + 10s);
    EXPECT_EQ(table.get(4).value().last_seen, t0 + 1s);
    EXPECT_EQ(table.get(3).value().last_seen, t0 + 1s);
    // The clock read for an answer never moves an entry back.
    table.heard_from(CanonicalPeer::direct(mac(1)), t0 + 5s);
    EXPECT_EQ(table.get(2).value().last_seen, t0 + 10s);
}

TEST(RefusedAnnouncements, ABurstIsReportedOnceWithItsCountAndReportsAreSpaced) {
    RefusedAnnouncements refused;
    EXPECT_EQ(refused.due(), std::nullopt);
    // 904 refusals over half a second: one report, a second after the last.
    for (int i = 0; i < 904; ++i) refused.refused(t0 + i * 500ms / 904);
    // The product is formed before the division, which drops the fraction: 903 * 500 / 904 gives
    // 499 ms.
    const auto last = t0 + 903 * 500ms / 904;
    EXPECT_EQ(refused.due(), last + 1s);
    EXPECT_EQ(refused.take_due(last + 999ms), std::nullopt);
    EXPECT_EQ(refused.take_due(last + 1s), 904u);
    EXPECT_EQ(refused.due(), std::nullopt);

    // The next burst, soon after: reported a minute after the report before.
    refused.refused(last + 5s);
    refused.refused(last + 6s);
    // A second of quiet after the last refusal would be last + 7s, but the previous report was
    // taken at last + 1s and the next has to wait a minute from there. The later time holds.
    EXPECT_EQ(refused.due(), last + 61s);
    EXPECT_EQ(refused.take_due(last + 61s), 2u);

    // Refusals that never stop: one report a minute, each with its count.
    RefusedAnnouncements stream;
    std::vector<std::pair<DeviceClock::duration, std::uint64_t>> reports;
    for (auto at = 0ms; at < 200s; at += 100ms) {
        stream.refused(t0 + at);
        if (const auto count = stream.take_due(t0 + at)) reports.emplace_back(at, *count);
    }
    // With a refusal every 100 ms there is no quiet second, so a report falls due 60 s after the
    // first refusal it counts. From 0 to 60.0 s, both ends included, that is 601 refusals. The
    // next count starts at 60.1 s and ends at 120.1 s, and a fourth would fall due at 240.3 s,
    // after the loop.
    EXPECT_EQ(reports, (std::vector<std::pair<DeviceClock::duration, std::uint64_t>>{
                           {60s, 601}, {120100ms, 601}, {180200ms, 601}}));
}

TEST(DeviceTable, ClearEmptiesTheTableAndTheNextIAmIsNew) {
    DeviceTable table;
    table.upsert_with_result(local(1, 1));
    table.upsert_placeholder(by_hand(2, 2));
    table.clear();
    EXPECT_TRUE(table.all().empty());
    EXPECT_EQ(table.get_by_mac(mac(1)), std::nullopt);
    // Instance 1 comes back at another MAC. An entry that survived the clear would turn this into
    // a collision instead of Added.
    const auto heard = local(1, 2);
    const auto outcome = table.upsert_with_result(heard);
    EXPECT_EQ(i_am_event(outcome, heard), IAmEvent(DeviceEvent{DeviceEvent::Kind::Added, heard}));
}

}  // namespace
}  // namespace bacnet::device_table_test
