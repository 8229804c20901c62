// The memory of the confirmed COV notifications delivered, on a clock the
// test moves: which arrivals are copies, for how long, and how much is kept.
#include "delivered_notifications.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::delivered_notifications_test {
namespace {

using namespace std::chrono_literals;
using Clock = DeliveredNotifications::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;
const CanonicalPeer device_a = CanonicalPeer::direct(std::vector<std::uint8_t>{127, 0, 0, 1, 0xBA, 0xC0});
const CanonicalPeer device_b = CanonicalPeer::direct(std::vector<std::uint8_t>{127, 0, 0, 2, 0xBA, 0xC0});
const CanonicalPeer routed_a = CanonicalPeer::routed(5, std::vector<std::uint8_t>{127, 0, 0, 1, 0xBA, 0xC0});

// Service data of a notification of `value` (only its octets matter here).
std::vector<std::uint8_t> value(std::uint8_t v) { return {0x09, 0x01, 0x4E, 0x44, v, 0x4F}; }

TEST(DeliveredNotifications, OnlyTheSameSenderInvokeIdAndContentIsACopy) {
    DeliveredNotifications memory;
    const auto first = DeliveredNotifications::name(device_a, 7, value(64));
    EXPECT_FALSE(memory.is_copy(first, t0));
    memory.delivered(first, t0);
    memory.delivered(DeliveredNotifications::name(device_a, 8, value(100)), t0 + 1s);
    // The older one again, after the newer: a copy.
    EXPECT_TRUE(memory.is_copy(first, t0 + 2s));
    const struct {
        const char* name;
        DeliveredNotifications::Name notification;
    } news[] = {
        {"another invoke id", DeliveredNotifications::name(device_a, 9, value(64))},
        {"other content", DeliveredNotifications::name(device_a, 7, value(65))},
        {"another device", DeliveredNotifications::name(device_b, 7, value(64))},
        {"the same MAC behind a router", DeliveredNotifications::name(routed_a, 7, value(64))},
    };
    for (const auto& n : news) EXPECT_FALSE(memory.is_copy(n.notification, t0 + 2s)) << n.name;

    // The invoke id used again for new content: that is what is remembered.
    const auto reused = DeliveredNotifications::name(device_a, 7, value(70));
    memory.delivered(reused, t0 + 3s);
    EXPECT_TRUE(memory.is_copy(reused, t0 + 4s));
    EXPECT_FALSE(memory.is_copy(first, t0 + 4s));
    EXPECT_EQ(memory.size(), 2u);
}

TEST(DeliveredNotifications, ANotificationIsRememberedForTheWindowAndTheOldestGoFirst) {
    DeliveredNotifications memory(60s, 3);
    const auto at = [](std::uint8_t id) { return DeliveredNotifications::name(device_a, id, value(id)); };
    memory.delivered(at(1), t0);
    EXPECT_TRUE(memory.is_copy(at(1), t0 + 60s));
    EXPECT_FALSE(memory.is_copy(at(1), t0 + 60s + 1ns)) << "a notification sent again so late is new";
    EXPECT_EQ(memory.size(), 0u);

    // Full: the one delivered longest ago is forgotten first; being
    // delivered again counts as new.
    for (std::uint8_t id = 1; id <= 3; ++id) memory.delivered(at(id), t0 + std::chrono::seconds(100 + id));
    memory.delivered(at(1), t0 + 110s);
    memory.delivered(at(4), t0 + 111s);
    EXPECT_EQ(memory.size(), 3u);
    EXPECT_FALSE(memory.is_copy(at(2), t0 + 112s));
    for (const std::uint8_t id : {1, 3, 4}) EXPECT_TRUE(memory.is_copy(at(id), t0 + 112s)) << int(id);
}

}  // namespace
}  // namespace bacnet::delivered_notifications_test
