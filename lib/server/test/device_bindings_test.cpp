/*
 * Drives a table that maps Device identifiers to the address each is reached at, with the instants
 * and the broadcast test passed in, so that nothing here has to sleep. Bindings enter in two ways:
 * from_configured checks a list and fails on the first bad entry, and observe_i_am_at learns one
 * from a source address. resolve_at reads either kind back as local, routed, stale, unknown or
 * invalid. A configured binding has no end and is kept against observations. An observed one is
 * usable for 600 s after it was last heard, and once stale it may give up its place in a full
 * table.
 */
#include "bacnet/server/device_bindings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::device_bindings_test {
namespace {

using namespace std::chrono_literals;
using Instant = DeviceBindingTable::Instant;

// As on MS/TP: the one-octet station 0xFF.
const BroadcastTest mstp_broadcast = [](std::span<const std::uint8_t> mac) {
    // The size is tested first so that an empty MAC is not indexed. An empty MAC therefore does
    // not count as broadcast here, and the table has to reject it by itself.
    return mac.size() == 1 && mac[0] == 0xFF;
};

const Instant t0 = Instant{} + 1000h;

ObjectIdentifier device(std::uint32_t instance) { return {ObjectType::DEVICE, instance}; }

DeviceBinding local_binding(std::uint32_t instance, SmallOctets mac) {
    return {device(instance), {DeviceBindingTarget::Local{std::move(mac)}}};
}

NpduAddress routed(std::uint16_t network, SmallOctets mac) { return {network, std::move(mac)}; }

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one. On an error the caller gets an empty table, so its own checks fail instead of
// an error being dereferenced.
DeviceBindingTable configured(std::vector<DeviceBinding> bindings) {
    auto table = DeviceBindingTable::from_configured(std::move(bindings), mstp_broadcast);
    EXPECT_TRUE(table) << (table ? "" : table.error().message());
    return table ? std::move(*table) : DeviceBindingTable{};
}

TEST(DeviceBindingTable, AnObservedBindingIsUsableForSixHundredWholeSeconds) {
    DeviceBindingTable table;
    const SmallOctets mac{0x10};
    ASSERT_EQ(table.observe_i_am_at(device(1), mac, std::nullopt, t0, mstp_broadcast),
              ObservationOutcome::Inserted);
    // The resolution carries the end of the window, t0 + 600s, and not the time left, so the same
    // value is expected at each instant at which the binding is usable.
    const BindingResolution usable{BindingResolution::Local{mac, t0 + 600s}};
    EXPECT_EQ(table.resolve_at(device(1), t0, mstp_broadcast), usable);
    EXPECT_EQ(table.resolve_at(device(1), t0 + 599900ms, mstp_broadcast), usable);
    // The end is exclusive: usable at 599.9 s, stale at 600 s.
    EXPECT_EQ(table.resolve_at(device(1), t0 + 600s, mstp_broadcast), BindingResolution{BindingResolution::Stale{}});
    // An instant before the observation counts as none elapsed.
    EXPECT_EQ(table.resolve_at(device(1), t0 - 5s, mstp_broadcast), usable);
    // A stale binding stays until the Device is heard again.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.observe_i_am_at(device(1), mac, std::nullopt, t0 + 700s, mstp_broadcast),
              ObservationOutcome::Refreshed);
    // Heard again at 700 s, so the window runs to 700 + 600 = 1300 s and an instant of 1000 s lies
    // inside it.
    EXPECT_EQ(table.resolve_at(device(1), t0 + 1000s, mstp_broadcast),
              (BindingResolution{BindingResolution::Local{mac, t0 + 1300s}}));
}

// Both observations below come from other addresses than the configured ones. ConfiguredKept tells
// the caller that the Device is known but that its binding was left as it was.
TEST(DeviceBindingTable, ConfiguredBindingsAreKeptAndNeverExpire) {
    DeviceBindingTable table = configured(
        {local_binding(7, {0x07}), {device(8), {DeviceBindingTarget::Routed{5, {0x33}, {0x02}}}}});
    EXPECT_EQ(table.observe_i_am_at(device(7), SmallOctets{0x09}, std::nullopt, t0, mstp_broadcast),
              ObservationOutcome::ConfiguredKept);
    EXPECT_EQ(table.observe_i_am_at(device(8), SmallOctets{0x09}, routed(6, {0x44}), t0, mstp_broadcast),
              ObservationOutcome::ConfiguredKept);
    const auto years_later = t0 + 24h * 365 * 10;
    EXPECT_EQ(table.resolve_at(device(7), years_later, mstp_broadcast),
              (BindingResolution{BindingResolution::Local{{0x07}, std::nullopt}}));
    // The Routed fields are the network, the station on it and the router's local MAC, in that
    // order. Without an expiry the last one is empty, also after ten years.
    EXPECT_EQ(table.resolve_at(device(8), years_later, mstp_broadcast),
              (BindingResolution{BindingResolution::Routed{5, {0x33}, {0x02}, std::nullopt}}));
    // Unknown is a proper Device identifier that has no binding; Invalid, below, is an identifier
    // that does not name a Device at all.
    EXPECT_EQ(table.resolve_at(device(9), t0, mstp_broadcast), BindingResolution{BindingResolution::Unknown{}});
    EXPECT_EQ(table.resolve_at({ObjectType::ANALOG_INPUT, 7}, t0, mstp_broadcast),
              BindingResolution{BindingResolution::Invalid{}});
}

TEST(DeviceBindingTable, UnusableObservationsAreIgnored) {
    struct Case {
        const char* what;
        ObjectIdentifier device;
        SmallOctets source_mac;
        std::optional<NpduAddress> routed_source;
    };
    // For a routed source, source_mac is the router that passed the message on. It is held to the
    // same rules as a local peer, while network and station are checked in addition; 0 and 65535
    // are refused as networks.
    const Case cases[] = {
        {"not a Device", {ObjectType::ANALOG_INPUT, 1}, {0x10}, std::nullopt},
        {"broadcast source", device(1), {0xFF}, std::nullopt},
        {"empty source", device(1), {}, std::nullopt},
        {"routed from network 0", device(1), {0x10}, routed(0, {0x33})},
        {"routed from network 65535", device(1), {0x10}, routed(65535, {0x33})},
        {"routed with an empty station", device(1), {0x10}, routed(5, {})},
        {"routed through the broadcast MAC", device(1), {0xFF}, routed(5, {0x33})},
        {"routed through an empty router MAC", device(1), {}, routed(5, {0x33})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case, so that an insertion in one could not hide or change the
        // outcome of the next.
        DeviceBindingTable table;
        EXPECT_EQ(table.observe_i_am_at(c.device, c.source_mac, c.routed_source, t0, mstp_broadcast),
                  ObservationOutcome::Ignored);
        EXPECT_EQ(table.size(), 0u);
    }
    // The station behind a router is on another datalink: 0xFF is no
    // broadcast there.
    DeviceBindingTable table;
    EXPECT_EQ(table.observe_i_am_at(device(1), SmallOctets{0x10}, routed(5, {0xFF}), t0, mstp_broadcast),
              ObservationOutcome::Inserted);
    EXPECT_EQ(table.resolve_at(device(1), t0, mstp_broadcast),
              (BindingResolution{BindingResolution::Routed{5, {0xFF}, {0x10}, t0 + 600s}}));
}

TEST(DeviceBindingTable, AFullTableDropsOnlyStaleObservedBindings) {
    // 4095 configured bindings and one observed at t0.
    std::vector<DeviceBinding> bindings;
    // Starts at 1 and stops before capacity, which leaves exactly one place for the observed
    // binding. The instance is split over two MAC octets: instance 1 gives 01 00 01, which is
    // checked again at the end.
    for (std::uint32_t i = 1; i < DeviceBindingTable::capacity; ++i) {
        bindings.push_back(local_binding(i, {0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    DeviceBindingTable table = configured(std::move(bindings));
    const std::uint32_t observed = 5000;
    ASSERT_EQ(table.observe_i_am_at(device(observed), SmallOctets{0x10}, std::nullopt, t0, mstp_broadcast),
              ObservationOutcome::Inserted);
    ASSERT_EQ(table.size(), DeviceBindingTable::capacity);

    // 599.9 s on the observed binding is not stale: nothing is dropped.
    EXPECT_EQ(table.observe_i_am_at(device(6000), SmallOctets{0x20}, std::nullopt, t0 + 599900ms, mstp_broadcast),
              ObservationOutcome::Full);
    // The refused newcomer must not have cost the old binding its place: at 599.9 s it still
    // resolves as local.
    EXPECT_NE(table.resolve_at(device(observed), t0 + 599900ms, mstp_broadcast).as<BindingResolution::Local>(),
              nullptr);
    // A known observed Device is refreshed even in a full table, from
    // another place, and its window starts again.
    EXPECT_EQ(table.observe_i_am_at(device(observed), SmallOctets{0x11}, routed(9, {0x44}), t0 + 300s,
                                    mstp_broadcast),
              ObservationOutcome::Refreshed);
    // 600 s after t0 the first window would be over, but the refresh at 300 s moved its end to 900
    // s. Only 300 s have passed since then, so there is still nothing to drop.
    EXPECT_EQ(table.observe_i_am_at(device(6000), SmallOctets{0x20}, std::nullopt, t0 + 600s, mstp_broadcast),
              ObservationOutcome::Full);
    EXPECT_EQ(table.resolve_at(device(observed), t0 + 899s, mstp_broadcast),
              (BindingResolution{BindingResolution::Routed{9, {0x44}, {0x11}, t0 + 900s}}));
    // 600 s after the refresh the observed binding goes and the newcomer
    // takes its place; configured bindings stay.
    EXPECT_EQ(table.observe_i_am_at(device(6000), SmallOctets{0x20}, std::nullopt, t0 + 900s, mstp_broadcast),
              ObservationOutcome::Inserted);
    EXPECT_EQ(table.size(), DeviceBindingTable::capacity);
    // The evicted Device is now unknown and no longer stale: its binding is gone, not just too
    // old.
    EXPECT_EQ(table.resolve_at(device(observed), t0 + 900s, mstp_broadcast),
              BindingResolution{BindingResolution::Unknown{}});
    EXPECT_EQ(table.resolve_at(device(1), t0 + 900s, mstp_broadcast),
              (BindingResolution{BindingResolution::Local{{0x01, 0x00, 0x01}, std::nullopt}}));

    // Configured bindings alone fill the table for good.
    std::vector<DeviceBinding> full;
    // The bindings share one MAC and are accepted all the same: only the Device identifier has to
    // be unique.
    for (std::uint32_t i = 0; i < DeviceBindingTable::capacity; ++i) full.push_back(local_binding(i, {0x01}));
    DeviceBindingTable configured_only = configured(std::move(full));
    EXPECT_EQ(configured_only.observe_i_am_at(device(9999), SmallOctets{0x10}, std::nullopt, t0 + 24h,
                                              mstp_broadcast),
              ObservationOutcome::Full);
}

TEST(DeviceBindingTable, ConfiguredBindingsAreCheckedInOrder) {
    std::vector<DeviceBinding> too_many;
    // The <= makes one more than capacity, 4097 in all.
    for (std::uint32_t i = 0; i <= DeviceBindingTable::capacity; ++i) too_many.push_back(local_binding(i, {0x01}));
    struct Case {
        const char* what;
        std::vector<DeviceBinding> bindings;
        std::string reason;
    };
    const std::string broadcast = "local peer or next-hop router is a broadcast address";
    // Not const, because each list, including the large one, is moved into from_configured.
    Case cases[] = {
        {"not a Device",
         {local_binding(1, {0x01}), {{ObjectType::ANALOG_VALUE, 2}, {DeviceBindingTarget::Local{{0x01}}}}},
         "identifier must name a Device object"},
        {"duplicate", {local_binding(1, {0x01}), local_binding(1, {0x02})}, "duplicate configured Device identifier"},
        {"local broadcast", {local_binding(1, {0xFF})}, broadcast},
        {"empty local MAC", {local_binding(1, {})}, broadcast},
        {"router is the broadcast MAC", {{device(1), {DeviceBindingTarget::Routed{5, {0x33}, {0xFF}}}}}, broadcast},
        {"network 0", {{device(1), {DeviceBindingTarget::Routed{0, {0x33}, {0x02}}}}}, broadcast},
        {"network 65535", {{device(1), {DeviceBindingTarget::Routed{65535, {0x33}, {0x02}}}}}, broadcast},
        // The first failure wins: the duplicate comes before the broadcast.
        {"first failure", {local_binding(1, {0x01}), local_binding(1, {0x01}), local_binding(2, {0xFF})},
         "duplicate configured Device identifier"},
        {"4097 bindings", std::move(too_many), "configured binding capacity exceeded"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = DeviceBindingTable::from_configured(std::move(c.bindings), mstp_broadcast);
        // Stops here if the list was accepted, since error() below is meaningful only on a failed
        // result.
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().message(), "encoding error: invalid device binding: " + c.reason);
    }
    EXPECT_EQ(validate_device_identifier({ObjectType::ANALOG_INPUT, 1}).error(),
              binding_error("identifier must name a Device object"));
    EXPECT_TRUE(validate_device_identifier(device(1)));
}

}  // namespace
}  // namespace bacnet::device_bindings_test
