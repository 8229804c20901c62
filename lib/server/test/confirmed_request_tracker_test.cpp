#include "bacnet/server/confirmed_request_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using Tracker = ConfirmedRequestTracker;

const Tracker::Instant t0{};
const std::uint8_t mac_a[] = {127, 0, 0, 1, 0xBA, 0xC0};
const std::uint8_t mac_b[] = {127, 0, 0, 2, 0xBA, 0xC0};

ConfirmedRequest read_property(std::uint8_t invoke_id, std::vector<std::uint8_t> data = {0x0C, 0, 0, 0, 1, 0x19, 85}) {
    ConfirmedRequest request;
    request.invoke_id = invoke_id;
    request.service_choice = 12;
    request.service_request = Bytes::copy_from(data);
    return request;
}

bool is_duplicate(const Tracker::Admission& admission) { return std::holds_alternative<Tracker::Duplicate>(admission); }

Tracker::PendingConfirmedRequest take(Tracker::Admission admission) {
    EXPECT_FALSE(is_duplicate(admission));
    return std::get<Tracker::PendingConfirmedRequest>(std::move(admission));
}

TEST(ConfirmedRequestTracker, DropsCopiesInProgressAndRepliesAgainToAnswered) {
    Tracker tracker;
    auto pending = take(tracker.begin_at(t0, mac_a, std::nullopt, read_property(1)));
    EXPECT_TRUE(pending.tracked());
    auto copy = tracker.begin_at(t0 + 1s, mac_a, std::nullopt, read_property(1));
    ASSERT_TRUE(is_duplicate(copy));
    EXPECT_FALSE(std::get<Tracker::Duplicate>(copy).reply);  // still being handled

    const Bytes reply = Bytes::copy_from(std::vector<std::uint8_t>{0x30, 1, 12});
    pending.complete_at(t0 + 2s, reply);
    for (auto later : {3s, 61s}) {  // 59 s after the reply
        auto again = tracker.begin_at(t0 + later, mac_a, std::nullopt, read_property(1));
        ASSERT_TRUE(is_duplicate(again)) << later.count();
        EXPECT_EQ(std::get<Tracker::Duplicate>(again).reply, reply);
    }
    // 60 s after the reply the entry is gone and the request is new.
    EXPECT_FALSE(is_duplicate(tracker.begin_at(t0 + 62s, mac_a, std::nullopt, read_property(1))));
}

TEST(ConfirmedRequestTracker, DuplicateNeedsSamePeerIdentifierHeaderAndOctets) {
    Tracker tracker;
    const NpduAddress remote{5, {0x21}};
    auto first = take(tracker.begin_at(t0, mac_a, remote, read_property(1)));
    ConfirmedRequest other_header = read_property(1);
    other_header.max_apdu_length = 480;
    struct Case {
        const char* name;
        std::span<const std::uint8_t> mac;
        std::optional<NpduAddress> routed;
        ConfirmedRequest request;
        bool duplicate;
    };
    const Case cases[] = {
        {"same peer through another router", mac_b, remote, read_property(1), true},
        {"new request under an old identifier", mac_a, remote, read_property(1, {0x0C, 0, 0, 0, 2, 0x19, 85}), false},
        {"other invoke identifier", mac_a, remote, read_property(2), false},
        {"other network", mac_a, NpduAddress{6, {0x21}}, read_property(1), false},
        {"not routed", mac_a, std::nullopt, read_property(1), false},
        {"other header", mac_a, remote, other_header, false},
    };
    std::vector<Tracker::PendingConfirmedRequest> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto admission = tracker.begin_at(t0, c.mac, c.routed, c.request);
        EXPECT_EQ(is_duplicate(admission), c.duplicate);
        if (!c.duplicate) kept.push_back(take(std::move(admission)));
    }
}

TEST(ConfirmedRequestTracker, ReleasingAnUncompletedGuardForgetsTheRequest) {
    Tracker tracker;
    {
        auto cancelled = take(tracker.begin_at(t0, mac_a, std::nullopt, read_property(1)));
    }
    EXPECT_EQ(tracker.size(), 0u);
    auto retry = take(tracker.begin_at(t0, mac_a, std::nullopt, read_property(1)));
    EXPECT_TRUE(retry.tracked());
    Tracker::PendingConfirmedRequest moved = std::move(retry);
    EXPECT_EQ(tracker.size(), 1u);
    moved.complete_at(t0, std::nullopt);
    EXPECT_EQ(tracker.size(), 1u);
}

TEST(ConfirmedRequestTracker, FullTrackerEvictsTheEarliestAnswered) {
    Tracker tracker;
    // Completed in reverse order: invoke identifier 255 was answered first.
    std::vector<Tracker::PendingConfirmedRequest> pending;
    for (int id = 0; id < 256; ++id) {
        pending.push_back(take(tracker.begin_at(t0, mac_a, std::nullopt, read_property(static_cast<std::uint8_t>(id)))));
    }
    // All 256 in progress: a new request is handled untracked.
    auto untracked = take(tracker.begin_at(t0, mac_b, std::nullopt, read_property(1)));
    EXPECT_FALSE(untracked.tracked());
    EXPECT_FALSE(is_duplicate(tracker.begin_at(t0, mac_b, std::nullopt, read_property(1))));
    for (int id = 255; id >= 0; --id) pending[id].complete_at(t0 + std::chrono::milliseconds(255 - id), std::nullopt);

    auto newest = take(tracker.begin_at(t0 + 1s, mac_b, std::nullopt, read_property(1)));
    EXPECT_TRUE(newest.tracked());
    EXPECT_EQ(tracker.size(), 256u);
    EXPECT_TRUE(is_duplicate(tracker.begin_at(t0 + 1s, mac_a, std::nullopt, read_property(254))));
    EXPECT_FALSE(is_duplicate(tracker.begin_at(t0 + 1s, mac_a, std::nullopt, read_property(255))));
}

TEST(ConfirmedRequestTracker, LargeRequestsAndRepliesAreNotKept) {
    Tracker tracker;
    const ConfirmedRequest large = read_property(1, std::vector<std::uint8_t>(65537, 0x55));
    auto first = take(tracker.begin_at(t0, mac_a, std::nullopt, large));
    EXPECT_FALSE(first.tracked());
    EXPECT_FALSE(is_duplicate(tracker.begin_at(t0, mac_a, std::nullopt, large)));

    auto answered = take(tracker.begin_at(t0, mac_a, std::nullopt, read_property(2)));
    answered.complete_at(t0, Bytes::copy_from(std::vector<std::uint8_t>(1477, 0x30)));
    auto again = tracker.begin_at(t0 + 1s, mac_a, std::nullopt, read_property(2));
    ASSERT_TRUE(is_duplicate(again));
    EXPECT_FALSE(std::get<Tracker::Duplicate>(again).reply);
}

}  // namespace
}  // namespace bacnet
