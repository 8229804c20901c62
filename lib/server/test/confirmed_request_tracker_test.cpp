/*
 * Exercises duplicate detection for confirmed requests. begin returns a guard when a request is to
 * be handled and nothing when the same request is still being handled. Calling complete,
 * destroying the guard or assigning over it removes the entry, so the tests keep a guard in a
 * variable for as long as its request should count as pending. A guard can also be untracked: the
 * request is handled, but no entry exists and a copy is admitted as well.
 */
#include "transactions/confirmed_request_tracker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bacnet::confirmed_request_tracker_test {
namespace {

using Tracker = ConfirmedRequestTracker;

// Four address octets, then the port, high octet first: 0xBAC0 is 47808, the usual BACnet/IP port.
const std::uint8_t mac_a[] = {127, 0, 0, 1, 0xBA, 0xC0};
const std::uint8_t mac_b[] = {127, 0, 0, 2, 0xBA, 0xC0};

// Equal arguments give equal requests, so calling this twice makes a copy; other data under the
// same identifier makes a new request.
ConfirmedRequest read_property(std::uint8_t invoke_id, std::vector<std::uint8_t> data = {0x0C, 0, 0, 0, 1, 0x19, 85}) {
    ConfirmedRequest request;
    request.invoke_id = invoke_id;
    request.service_choice = ConfirmedServiceChoice::READ_PROPERTY;
    request.service_request = Bytes::copy_from(data);
    return request;
}

// EXPECT_TRUE does not stop the test, so an empty admission is replaced by a default guard instead
// of being dereferenced.
Tracker::PendingConfirmedRequest take(std::optional<Tracker::PendingConfirmedRequest> admission) {
    EXPECT_TRUE(admission) << "taken for a copy";
    return admission ? std::move(*admission) : Tracker::PendingConfirmedRequest{};
}

TEST(ConfirmedRequestTracker, DropsCopiesWhileHandledAndForgetsAnsweredRequests) {
    Tracker tracker;
    auto pending = take(tracker.begin(mac_a, std::nullopt, read_property(1)));
    EXPECT_TRUE(pending.tracked());
    EXPECT_FALSE(tracker.begin(mac_a, std::nullopt, read_property(1)));  // still being handled
    pending.complete();
    EXPECT_EQ(tracker.size(), 0u);
    // The reply is out: the same octets under the same identifier are the
    // client's next request.
    auto next = take(tracker.begin(mac_a, std::nullopt, read_property(1)));
    EXPECT_TRUE(next.tracked());
    EXPECT_FALSE(tracker.begin(mac_a, std::nullopt, read_property(1)));
}

TEST(ConfirmedRequestTracker, AThousandRequestsUnderReusedIdentifiersAreEachHandled) {
    // One identifier for every request, and identifiers that wrap after 256.
    for (const bool wrapping : {false, true}) {
        SCOPED_TRACE(wrapping ? "wrapping identifiers" : "one identifier");
        Tracker tracker;
        for (int i = 0; i < 1000; ++i) {
            // With wrapping, request 256 uses identifier 0 again; over 1000 requests, identifiers
            // 0 to 231 come up four times and the rest three times.
            const auto id = static_cast<std::uint8_t>(wrapping ? i % 256 : 7);
            auto pending = tracker.begin(mac_a, std::nullopt, read_property(id));
            ASSERT_TRUE(pending) << "request " << i << " taken for a copy";
            ASSERT_TRUE(pending->tracked());
            ASSERT_FALSE(tracker.begin(mac_a, std::nullopt, read_property(id))) << "request " << i;
            pending->complete();
        }
        EXPECT_EQ(tracker.size(), 0u);
    }
}

TEST(ConfirmedRequestTracker, ACopyNeedsSamePeerIdentifierHeaderAndOctets) {
    Tracker tracker;
    const NpduAddress remote{5, {0x21}};
    // Must outlive the loop below: once this guard is released, the copy case would be admitted as
    // new.
    auto first = take(tracker.begin(mac_a, remote, read_property(1)));
    ConfirmedRequest other_header = read_property(1);
    other_header.max_apdu_length = 480;
    struct Case {
        const char* name;
        std::span<const std::uint8_t> mac;
        std::optional<NpduAddress> routed;
        ConfirmedRequest request;
        bool copy;
    };
    const Case cases[] = {
        {"same peer through another router", mac_b, remote, read_property(1), true},
        {"new request under an old identifier", mac_a, remote, read_property(1, {0x0C, 0, 0, 0, 2, 0x19, 85}), false},
        {"other invoke identifier", mac_a, remote, read_property(2), false},
        {"other network", mac_a, NpduAddress{6, {0x21}}, read_property(1), false},
        {"not routed", mac_a, std::nullopt, read_property(1), false},
        {"other header", mac_a, remote, other_header, false},
    };
    // Keeps every admitted guard alive, so each case is compared with all earlier pending requests
    // and not just the first.
    std::vector<Tracker::PendingConfirmedRequest> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto admission = tracker.begin(c.mac, c.routed, c.request);
        EXPECT_EQ(!admission, c.copy);
        if (admission) kept.push_back(std::move(*admission));
    }
}

TEST(ConfirmedRequestTracker, ReleasingAGuardForgetsTheRequest) {
    Tracker tracker;
    {
        auto cancelled = take(tracker.begin(mac_a, std::nullopt, read_property(1)));
    }
    EXPECT_EQ(tracker.size(), 0u);
    auto retry = take(tracker.begin(mac_a, std::nullopt, read_property(1)));
    // The entry moves with the guard, so the size stays 1. If both guards owned it, completing the
    // old one would forget a request still being handled.
    Tracker::PendingConfirmedRequest moved = std::move(retry);
    EXPECT_FALSE(retry.tracked());
    EXPECT_EQ(tracker.size(), 1u);
    retry.complete();  // the moved-from guard owns nothing
    EXPECT_EQ(tracker.size(), 1u);
    // Assigning over an owning guard has to release its entry, just as destruction does.
    moved = Tracker::PendingConfirmedRequest{};
    EXPECT_EQ(tracker.size(), 0u);
}

TEST(ConfirmedRequestTracker, BeyondItsBoundsRequestsAreHandledUntracked) {
    Tracker tracker;
    std::vector<Tracker::PendingConfirmedRequest> pending;
    // The counter is an int because a std::uint8_t would wrap to 0 after 255 and the loop would
    // never end.
    for (int id = 0; id < 256; ++id) {
        pending.push_back(take(tracker.begin(mac_a, std::nullopt, read_property(static_cast<std::uint8_t>(id)))));
    }
    // 256 being handled: a new request is handled, untracked, and so is its copy.
    auto untracked = take(tracker.begin(mac_b, std::nullopt, read_property(1)));
    EXPECT_FALSE(untracked.tracked());
    EXPECT_TRUE(tracker.begin(mac_b, std::nullopt, read_property(1)));
    // One answered frees a place.
    pending[9].complete();
    EXPECT_TRUE(take(tracker.begin(mac_b, std::nullopt, read_property(1))).tracked());

    // The tracker is empty here, so it is the 65537 octets that keep this request untracked, not
    // the number pending.
    const ConfirmedRequest large = read_property(1, std::vector<std::uint8_t>(65537, 0x55));
    Tracker empty;
    auto first = take(empty.begin(mac_a, std::nullopt, large));
    EXPECT_FALSE(first.tracked());
    EXPECT_TRUE(empty.begin(mac_a, std::nullopt, large));
    EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace bacnet::confirmed_request_tracker_test
