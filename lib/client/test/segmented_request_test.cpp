// A request sent in segments to a scripted peer that accepts APDUs of 50
// octets (segments of 44): windows, Segment-ACKs and their negative kind,
// retransmission after a time-out, and responses while segments go out.
#include "client_test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::segmented_request_test {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::Captured;
using test::Octets;
using test::pattern;
using test::ScriptedPeer;

constexpr ConfirmedServiceChoice write_property = ConfirmedServiceChoice::WRITE_PROPERTY;
constexpr std::size_t segment_size = 50 - 6;


struct Fixture {
    explicit Fixture(std::uint8_t window, std::uint64_t timeout_ms = 6000) {
        ClientConfig config = test::quick_config(timeout_ms, 3);
        config.proposed_window_size = window;
        client = test::start_client(config);
        if (!client) return;
        peer.emplace(*client);
        mac = peer->mac();
        test::add_device(*client, mac, 50, PeerSegmentation::advertised(Segmentation::BOTH));
    }

    // The next segment, which must carry sequence number `seq`.
    Captured expect_segment(std::size_t seq, std::size_t total) {
        auto seen = peer->next();
        EXPECT_TRUE(seen) << "segment " << seq;
        if (!seen) return {};
        const ConfirmedRequest request = seen->request();
        EXPECT_TRUE(request.segmented);
        EXPECT_EQ(request.sequence_number, std::optional<std::uint8_t>(static_cast<std::uint8_t>(seq)));
        EXPECT_EQ(request.more_follows, seq + 1 < total) << "segment " << seq;
        EXPECT_EQ(request.service_choice, write_property);
        EXPECT_LE(seen->apdu.size(), 50u);
        invoke_id = request.invoke_id;
        return std::move(*seen);
    }
    void ack(std::uint8_t seq, std::uint8_t window, bool negative = false) const {
        peer->reply(SegmentAck{negative, true, invoke_id, seq, window});
    }

    std::shared_ptr<BACnetClient> client;
    std::optional<ScriptedPeer> peer;
    Octets mac;
    std::uint8_t invoke_id = 0;
};

TEST(SegmentedRequest, WindowOfOneSendsEachSegmentAfterTheAckOfTheLast) {
    Fixture f(1);
    ASSERT_TRUE(f.client);
    const Octets data = pattern(100);  // 44 + 44 + 12
    Background request(f.client->confirmed_request(f.mac, write_property, data));
    Octets joined;
    for (std::size_t seq = 0; seq < 3; ++seq) {
        const Captured segment = f.expect_segment(seq, 3);
        ASSERT_FALSE(segment.apdu.empty());
        EXPECT_EQ(segment.apdu[1], 0x05) << "this client accepts 1476 octets whatever the peer does";
        EXPECT_EQ(segment.apdu[4], 1) << "proposed window size";
        EXPECT_TRUE(segment.npdu.expecting_reply);
        joined.insert(joined.end(), segment.apdu.begin() + 6, segment.apdu.end());
        if (seq == 0) {
            EXPECT_TRUE(f.peer->silent_for(100ms)) << "the next segment waits for the Segment-ACK";
        }
        f.ack(static_cast<std::uint8_t>(seq), 1);
    }
    EXPECT_EQ(joined, data);
    f.peer->reply(SimpleAck{f.invoke_id, write_property});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    EXPECT_EQ(test::pending_transactions(*f.client), 0u);
}

TEST(SegmentedRequest, SegmentAcksSetTheWindowAndNegativeOnesResendFromTheGap) {
    Fixture f(4);
    ASSERT_TRUE(f.client);
    const Octets data = pattern(5 * segment_size + 30);  // six segments
    Background request(f.client->confirmed_request(f.mac, write_property, data));
    for (std::size_t seq = 0; seq < 4; ++seq) EXPECT_EQ(f.expect_segment(seq, 6).apdu[4], 4);

    // Positive up to 1 with a window of 2: segments 2 and 3 only.
    f.ack(1, 2);
    f.expect_segment(2, 6);
    f.expect_segment(3, 6);
    EXPECT_TRUE(f.peer->silent_for(100ms));
    // Outside the window 2-3: ignored.
    f.ack(5, 4);
    EXPECT_TRUE(f.peer->silent_for(100ms));
    // Negative for 2: 3 is missing, and the window is 4 again.
    f.ack(2, 4, true);
    for (std::size_t seq = 3; seq < 6; ++seq) f.expect_segment(seq, 6);
    f.ack(5, 4);
    f.peer->reply(SimpleAck{f.invoke_id, write_property});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
}

TEST(SegmentedRequest, NegativeAcksThatMoveTheWindowOnNeverEndTheRequest) {
    // Each segment answered by a negative Segment-ACK naming it: the peer
    // has it, the next one goes out, and 24 in a row carry the request.
    Fixture f(1);
    ASSERT_TRUE(f.client);
    const Octets data = pattern(24 * segment_size);
    Background request(f.client->confirmed_request(f.mac, write_property, data));
    for (std::size_t seq = 0; seq < 24; ++seq) {
        f.expect_segment(seq, 24);
        f.ack(static_cast<std::uint8_t>(seq), 1, true);
    }
    f.peer->reply(SimpleAck{f.invoke_id, write_property});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*f.client) == 0; }));
}

TEST(SegmentedRequest, ASilentPeerGetsTheWindowOncePlusEachRetryThenTheRequestAborts) {
    test::RecordingSink sink;
    Fixture f(2, 100);
    ASSERT_TRUE(f.client);
    const Octets data = pattern(100);
    Background request(f.client->confirmed_request(f.mac, write_property, data));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        f.expect_segment(0, 3);
        f.expect_segment(1, 3);
    }
    EXPECT_EQ(request.get(), Result<Bytes>(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
    EXPECT_TRUE(f.peer->silent_for(200ms));
    const auto retransmitting = sink.with_message("Retransmitting segmented request window");
    ASSERT_EQ(retransmitting.size(), 3u);
    EXPECT_EQ(retransmitting.back().field("attempt"), "3");
    EXPECT_EQ(retransmitting.back().level, log::Level::warn);
    // The transaction outlived the sender: the guard has it cancelled.
    EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*f.client) == 0; }));
}

TEST(SegmentedRequest, AResponseWhileSegmentsGoOutEndsTheRequest) {
    Fixture f(1);
    ASSERT_TRUE(f.client);
    const Octets data = pattern(100);

    // Before the final segment went out, an answer is out of place: the
    // transaction ends with Abort reason 2 and the peer is told so.
    {
        Background request(f.client->confirmed_request(f.mac, write_property, data));
        f.expect_segment(0, 3);
        f.peer->reply(SimpleAck{f.invoke_id, write_property});
        EXPECT_EQ(request.get(), Result<Bytes>(fail(Error::abort(AbortReason::INVALID_APDU_IN_THIS_STATE))));
        auto abort = f.peer->next();
        ASSERT_TRUE(abort);
        EXPECT_EQ(abort->decoded(), (Apdu{Abort{false, f.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE}}));
        EXPECT_TRUE(f.peer->silent_for(100ms)) << "no further segment";
    }

    // Once the final segment went out, the answer ends the request without
    // waiting for the last Segment-ACK.
    Background request(f.client->confirmed_request(f.mac, write_property, data));
    f.expect_segment(0, 3);
    f.ack(0, 1);
    f.expect_segment(1, 3);
    f.ack(1, 1);
    f.expect_segment(2, 3);
    f.peer->reply(SimpleAck{f.invoke_id, write_property});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
}

}  // namespace
}  // namespace bacnet::segmented_request_test
