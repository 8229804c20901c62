// The wait of a sent request: retransmissions after each APDU time-out, the
// final Abort with reason 10, a reply that ends the wait, and the longer
// wait while a segmented response arrives.
#include "client_test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::transaction_wait_test {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::Captured;
using test::Clock;
using test::Octets;
using test::ScriptedPeer;

constexpr ConfirmedServiceChoice read_property = ConfirmedServiceChoice::READ_PROPERTY;
const Octets request_data = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55};

std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// Plays a silent peer: the first `expected` transmissions of the request.
std::vector<Captured> transmissions(const ScriptedPeer& peer, std::size_t expected,
                                    std::chrono::milliseconds each_within) {
    std::vector<Captured> seen;
    while (seen.size() < expected) {
        auto next = peer.next(each_within);
        if (!next) break;
        seen.push_back(std::move(*next));
    }
    return seen;
}

// On both roads of a request: posted to the receive task, or started by
// the caller on the receive task's state, whose timer must then still see
// the new deadline.
class ResponseWaitRoad : public ::testing::TestWithParam<test::Road> {};

TEST_P(ResponseWaitRoad, ASilentPeerGetsTheSameRequestAfterEachTimeoutThenTheRequestAborts) {
    constexpr std::uint64_t timeout_ms = 150;
    // How late a transmission or the end may come on a crowded machine: far
    // less than the default time-out (6 s) that a request could wait for
    // in place of its own.
    constexpr std::chrono::milliseconds late{3000};
    // Three retries is the default count.
    for (const std::uint8_t retries : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{3}}) {
        SCOPED_TRACE(fmt::format("retries {}", retries));
        test::RecordingSink sink;
        auto client = test::start_client(test::quick_config(timeout_ms, retries), GetParam());
        ASSERT_TRUE(client);
        ScriptedPeer peer(*client);
        const Octets mac = peer.mac();

        const auto began = Clock::now();
        Background request(client->confirmed_request(mac, read_property, request_data),
                           GetParam());
        const auto seen = transmissions(peer, retries + 1u, std::chrono::milliseconds(timeout_ms) + late);
        const auto result = request.get();
        const auto ended = Clock::now();
        EXPECT_TRUE(peer.silent_for(std::chrono::milliseconds(timeout_ms))) << "one transmission too many";
        ASSERT_EQ(seen.size(), retries + 1u);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].datagram, seen[0].datagram) << "retransmission " << i << " differs";
            EXPECT_GE(since(seen[i - 1].at, seen[i].at), std::chrono::milliseconds(timeout_ms - 10));
            EXPECT_LE(since(seen[i - 1].at, seen[i].at), std::chrono::milliseconds(timeout_ms) + late);
        }
        EXPECT_EQ(result, Result<Bytes>(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
        EXPECT_EQ(test::text(result.error()), "BACnet abort: reason=10");
        EXPECT_GE(since(began, ended), std::chrono::milliseconds((retries + 1) * timeout_ms - 10));
        EXPECT_LE(since(seen.front().at, ended), std::chrono::milliseconds((retries + 1) * timeout_ms) + late);

        const auto retried = sink.with_message("APDU timeout, retrying confirmed request");
        ASSERT_EQ(retried.size(), retries);
        for (std::size_t i = 0; i < retried.size(); ++i) {
            EXPECT_EQ(retried[i].field("attempt"), std::to_string(i + 1));
            EXPECT_EQ(retried[i].field("max_retries"), std::to_string(retries));
            EXPECT_EQ(retried[i].field("invoke_id"), std::to_string(seen[0].apdu[2]));
        }
        EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*client) == 0; }));
    }
}

// A client on the default configuration waits 6 s for each reply and
// retransmits 3 times; the silent-peer test above shows the wait keeping to
// whatever values the requester is given.
TEST(ResponseWait, DefaultsAreSixSecondTimeoutsAndThreeRetries) {
    const RequesterOptions options = requester_options(ClientConfig{});
    EXPECT_EQ(options.apdu_timeout, std::chrono::seconds(6));
    EXPECT_EQ(options.segment_timeout, std::chrono::seconds(6));
    EXPECT_EQ(options.retries, 3u);
}

TEST(ResponseWait, AReplyToARetransmissionEndsTheRequest) {
    auto client = test::start_client(test::quick_config(200, 3));
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();

    Background request(client->confirmed_request(mac, read_property, request_data));
    auto first = peer.next();
    auto second = peer.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->datagram, first->datagram);
    const Octets ack = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55, 0x3E, 0x91, 0x00, 0x3F};
    peer.reply(ComplexAck{false, false, second->apdu[2], {}, {}, read_property, Bytes::copy_from(ack)});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes::copy_from(ack)));
    EXPECT_TRUE(peer.silent_for(400ms)) << "nothing goes out once the reply came";
    EXPECT_EQ(test::pending_transactions(*client), 0u);
}

TEST_P(ResponseWaitRoad, ASegmentedResponseWaitsFourApduTimeoutsBetweenSegments) {
    constexpr std::uint64_t timeout_ms = 300;
    const Octets part_one = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19};
    const Octets part_two = {0x55, 0x3E, 0x91, 0x00, 0x3F};
    struct Case {
        std::chrono::milliseconds gap;
        bool completes;
    };
    // Both gaps exceed the APDU time-out; only the second exceeds 4 of them
    // (the first falls 800 ms short of them: room for a crowded machine).
    for (const Case c : {Case{400ms, true}, Case{1500ms, false}}) {
        SCOPED_TRACE(fmt::format("gap {} ms", c.gap.count()));
        auto client = test::start_client(test::quick_config(timeout_ms, 3), GetParam());
        ASSERT_TRUE(client);
        ScriptedPeer peer(*client);
        const Octets mac = peer.mac();

        Background request(client->confirmed_request(mac, read_property, request_data),
                           GetParam());
        auto sent = peer.next();
        ASSERT_TRUE(sent);
        const std::uint8_t id = sent->apdu[2];
        peer.reply(ComplexAck{true, true, id, 0, 2, read_property, Bytes::copy_from(part_one)});
        const auto gap_started = Clock::now();
        // Only the client's Segment-ACKs may come now, no retransmission.
        while (Clock::now() - gap_started < c.gap) {
            auto seen = peer.next(50ms);
            if (seen) {
                EXPECT_TRUE(std::holds_alternative<SegmentAck>(seen->decoded()));
            }
        }
        peer.reply(ComplexAck{true, false, id, 1, 2, read_property, Bytes::copy_from(part_two)});
        const auto result = request.get();
        if (c.completes) {
            Octets joined = part_one;
            joined.insert(joined.end(), part_two.begin(), part_two.end());
            EXPECT_EQ(result, Result<Bytes>(Bytes::copy_from(joined)));
        } else {
            EXPECT_EQ(result, Result<Bytes>(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
        }
        EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*client) == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ResponseWaitRoad, ::testing::Values(test::Road::pool, test::Road::one_thread),
                         test::road_name);

}  // namespace
}  // namespace bacnet::transaction_wait_test
