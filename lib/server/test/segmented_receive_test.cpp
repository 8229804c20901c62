/*
 * Feeds hand-built request segments to the reassembly and checks what each one draws: a
 * Segment-ACK, an Abort, the joined request, or nothing. Segments under one transaction key are
 * joined in sequence order until one arrives with more_follows clear, and an Abort or the
 * completed request ends that key's entry. Time is whatever instant the test passes in, so the
 * expiry cases need no waiting, but expire_segmented_requests has to be called for them. The last
 * test covers the key itself: which peers and invoke identifiers count as the same transaction.
 */
#include "transactions/segmented_receive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bacnet::segmented_receive_test {
namespace {

using namespace std::chrono_literals;
using Instant = SegmentedRequestReassembly::Instant;

const Instant t0{};

// The invoke identifier here and the one in key_of both default to 7; a test that changes one must
// change the other, since the key is built separately from the segment.
ConfirmedRequest segment(std::uint8_t sequence, bool more_follows, std::uint8_t window = 2,
                         std::vector<std::uint8_t> data = {}, std::uint8_t invoke_id = 7) {
    // By default the payload is the sequence number itself, so segments 0, 1, 2 join to the octets
    // 0, 1, 2 and a lost, repeated or misplaced segment shows up in the result. An empty payload
    // can't be requested through this helper.
    if (data.empty()) data = {sequence};
    return ConfirmedRequest{.segmented = true,
                            .more_follows = more_follows,
                            .segmented_response_accepted = true,
                            .max_segments = 16,
                            .max_apdu_length = 480,
                            .invoke_id = invoke_id,
                            .sequence_number = sequence,
                            .proposed_window_size = window,
                            .service_choice = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE,
                            .service_request = Bytes::copy_from(data)};
}

// Peers differ in the fourth octet of the datalink MAC; with no routed source given, that MAC is
// what tells them apart.
SegmentedTransactionKey key_of(std::uint8_t peer, std::uint8_t invoke_id = 7) {
    const std::uint8_t mac[] = {127, 0, 0, peer, 0xBA, 0xC0};
    return segmented_transaction_key(mac, std::nullopt, invoke_id);
}

// The second field marks the Segment-ACK as sent by the server, the role under test here.
SegmentAck ack(bool negative, std::uint8_t sequence, std::uint8_t window, std::uint8_t invoke_id = 7) {
    return SegmentAck{negative, true, invoke_id, sequence, window};
}

TEST(SegmentedRequestReassembly, JoinsSegmentsAndAcknowledgesEachWindow) {
    struct Case {
        std::uint8_t window;
        std::vector<std::optional<SegmentAck>> acks;  // after segment 0, 1, 2
    };
    // An acknowledgement is due when the window is full or the last segment arrives. With window
    // 2, segments 0 and 1 fill a window and draw the ACK for 1; segment 2 is alone in the next
    // window but is the last, so it draws one too.
    const Case cases[] = {
        {3, {std::nullopt, std::nullopt, ack(false, 2, 3)}},
        {2, {std::nullopt, ack(false, 1, 2), ack(false, 2, 2)}},
        {1, {ack(false, 0, 1), ack(false, 1, 1), ack(false, 2, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.window));
        SegmentedRequestReassembly reassembly(Segmentation::BOTH);
        for (std::uint8_t seq = 0; seq < 3; ++seq) {
            auto outcome = reassembly.on_segment(key_of(1), segment(seq, seq < 2, c.window, {seq, seq}), t0);
            EXPECT_EQ(outcome.segment_ack, c.acks[seq]);
            EXPECT_FALSE(outcome.abort);
            ASSERT_EQ(outcome.complete.has_value(), seq == 2);
            if (outcome.complete) {
                const ConfirmedRequest& joined = *outcome.complete;
                EXPECT_EQ(joined.service_request.to_vector(), (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 2}));
                EXPECT_FALSE(joined.segmented || joined.more_follows);
                // These test whether the optionals hold a value, not whether they are zero: the
                // joined request must look as if it had never been segmented.
                EXPECT_FALSE(joined.sequence_number || joined.proposed_window_size);
                EXPECT_TRUE(joined.segmented_response_accepted);
                EXPECT_EQ(joined.invoke_id, 7);
                EXPECT_EQ(joined.service_choice, ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE);
                EXPECT_EQ(joined.max_apdu_length, 480);
                EXPECT_EQ(joined.max_segments, 16);
            }
        }
        EXPECT_EQ(reassembly.size(), 0u);
    }
}

TEST(SegmentedRequestReassembly, SingleSegmentRequestCompletesAtOnce) {
    SegmentedRequestReassembly reassembly(Segmentation::RECEIVE);
    auto outcome = reassembly.on_segment(key_of(1), segment(0, false, 4), t0);
    // One segment doesn't fill a window of 4; the acknowledgement comes because nothing follows
    // it.
    EXPECT_EQ(outcome.segment_ack, ack(false, 0, 4));
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.complete->service_request.to_vector(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(reassembly.size(), 0u);
}

TEST(SegmentedRequestReassembly, DuplicatesAreDiscardedUntilTheAllowanceRunsOut) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    reassembly.on_segment(key_of(1), segment(0, true, 3), t0);
    reassembly.on_segment(key_of(1), segment(1, true, 3), t0);
    // Segments 0 and 1 wait for their Segment-ACK: copies of them are
    // duplicates, three allowed (the window size).
    for (int copy = 0; copy < 3; ++copy) {
        // The copies are segments 0, 1, 0, which uses up the allowance of three without any reply.
        auto outcome = reassembly.on_segment(key_of(1), segment(copy % 2, true, 3), t0);
        EXPECT_FALSE(outcome.segment_ack || outcome.abort || outcome.complete);
    }
    auto outcome = reassembly.on_segment(key_of(1), segment(1, true, 3), t0);
    // The fourth copy exceeds the allowance and draws a negative Segment-ACK naming segment 1, the
    // last one received in order.
    EXPECT_EQ(outcome.segment_ack, ack(true, 1, 3));
    // Now everything received is acknowledged: another copy is a gap.
    outcome = reassembly.on_segment(key_of(1), segment(1, true, 3), t0);
    EXPECT_EQ(outcome.segment_ack, ack(true, 1, 3));
    // The transfer goes on from segment 2.
    outcome = reassembly.on_segment(key_of(1), segment(2, false, 3), t0);
    EXPECT_EQ(outcome.segment_ack, ack(false, 2, 3));
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.complete->service_request.to_vector(), (std::vector<std::uint8_t>{0, 1, 2}));
}

// Segment 3 arrives while 2 is expected. The reply names segment 1, so the client knows to resume
// at 2.
TEST(SegmentedRequestReassembly, GapDrawsNegativeAckForLastInOrderSegment) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    reassembly.on_segment(key_of(1), segment(0, true, 4), t0);
    reassembly.on_segment(key_of(1), segment(1, true, 4), t0);
    auto outcome = reassembly.on_segment(key_of(1), segment(3, true, 4), t0);
    EXPECT_EQ(outcome.segment_ack, ack(true, 1, 4));
    // The transfer goes on from segment 2.
    ASSERT_NE(reassembly.find(key_of(1)), nullptr);
    // Segment 2 is marked as the last, and the joined payload holds 0, 1, 2: the early segment 3
    // was not kept.
    outcome = reassembly.on_segment(key_of(1), segment(2, false, 4), t0);
    EXPECT_EQ(outcome.segment_ack, ack(false, 2, 4));
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.complete->service_request.to_vector(), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(SegmentedRequestReassembly, RefusesWhatItCannotTake) {
    struct Case {
        const char* name;
        Segmentation supported;
        ConfirmedRequest first;
        AbortReason reason;
    };
    ConfirmedRequest no_window = segment(0, true);
    no_window.proposed_window_size.reset();
    // Each case is the first segment seen for its key. The payload of 1477 octets is one more than
    // the 1476 that the octet cap test below sends successfully, so the two tests pin the limit
    // from both sides.
    const Case cases[] = {
        {"segmentation none", Segmentation::NONE, segment(0, true), AbortReason::SEGMENTATION_NOT_SUPPORTED},
        {"transmit only", Segmentation::TRANSMIT, segment(0, true), AbortReason::SEGMENTATION_NOT_SUPPORTED},
        {"not segment 0", Segmentation::BOTH, segment(1, true), AbortReason::INVALID_APDU_IN_THIS_STATE},
        {"window 0", Segmentation::BOTH, segment(0, true, 0), AbortReason::WINDOW_SIZE_OUT_OF_RANGE},
        {"window 128", Segmentation::BOTH, segment(0, true, 128), AbortReason::WINDOW_SIZE_OUT_OF_RANGE},
        {"no window", Segmentation::BOTH, no_window, AbortReason::WINDOW_SIZE_OUT_OF_RANGE},
        {"segment too long", Segmentation::BOTH, segment(0, true, 2, std::vector<std::uint8_t>(1477, 1)),
         AbortReason::BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentedRequestReassembly reassembly(c.supported);
        auto outcome = reassembly.on_segment(key_of(1), c.first, t0);
        EXPECT_EQ(outcome.abort, c.reason);
        EXPECT_FALSE(outcome.segment_ack || outcome.complete);
        // A refused first segment must leave no entry behind, or refusals would use up the limits
        // on reassemblies.
        EXPECT_EQ(reassembly.size(), 0u);
    }
}

TEST(SegmentedRequestReassembly, LimitsReassembliesPerPeerAndInTotal) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    // Identifiers 0 to 15 give one peer 16 reassemblies at once, its full share.
    for (std::uint8_t id = 0; id < 16; ++id) {
        EXPECT_FALSE(reassembly.on_segment(key_of(0, id), segment(0, true, 2, {1}, id), t0).abort);
    }
    EXPECT_EQ(reassembly.on_segment(key_of(0, 16), segment(0, true, 2, {1}, 16), t0).abort,
              AbortReason::OUT_OF_RESOURCES);
    // Peer 0 already holds 16, so peers 1 to 112 add one each to reach 128.
    for (std::uint8_t peer = 1; reassembly.size() < 128; ++peer) {
        EXPECT_FALSE(reassembly.on_segment(key_of(peer), segment(0, true), t0).abort);
    }
    // Peer 200 has no reassembly yet, so the total is what refuses it; the different Abort reason
    // tells this limit from the one per peer.
    EXPECT_EQ(reassembly.on_segment(key_of(200), segment(0, true), t0).abort, AbortReason::BUFFER_OVERFLOW);
    // A segment of a reassembly in progress is still taken.
    EXPECT_FALSE(reassembly.on_segment(key_of(1), segment(1, true), t0).abort);
}

TEST(SegmentedRequestReassembly, CapsTheOctetsSavedByAllReassemblies) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    const std::vector<std::uint8_t> full(1476, 0xAA);
    std::optional<AbortReason> refused;
    std::uint64_t accepted = 0;
    std::uint64_t of_last_peer = 0;
    for (std::uint8_t peer = 0; peer < 16 && !refused; ++peer) {
        of_last_peer = 0;
        // Stopping at 255 segments keeps each peer below the limit of 256 segments, which draws
        // the same BUFFER_OVERFLOW. The refusal can then come from the shared octet cap alone.
        for (int seq = 0; seq < 255 && !refused; ++seq) {
            refused = reassembly
                          .on_segment(key_of(peer), segment(static_cast<std::uint8_t>(seq), true, 127, full), t0)
                          .abort;
            if (!refused) of_last_peer += full.size();
        }
        accepted += of_last_peer;
    }
    EXPECT_EQ(refused, AbortReason::BUFFER_OVERFLOW);
    EXPECT_LE(accepted, segmented_request_limits::max_saved_octets);
    // Together with the check above, this brackets the cap: what was accepted fits, and one more
    // segment of 1476 octets would not.
    EXPECT_GT(accepted + full.size(), segmented_request_limits::max_saved_octets);
    // The refused reassembly is dropped with what it held; the others stay.
    EXPECT_GT(of_last_peer, 0u);
    // The Abort releases the whole reassembly of the last peer, not just the refused segment, so
    // its earlier octets must leave the shared count as well.
    EXPECT_EQ(reassembly.saved_request_payload_bytes(), accepted - of_last_peer);
}

TEST(SegmentedRequestReassembly, AbortsThe257thInOrderSegment) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    for (int seq = 0; seq < 256; ++seq) {
        // The counter is an int because 256 doesn't fit the one-octet sequence number, which runs
        // from 0 to 255 here.
        auto outcome = reassembly.on_segment(key_of(1), segment(static_cast<std::uint8_t>(seq), true, 127), t0);
        ASSERT_FALSE(outcome.abort) << seq;
    }
    // After 255 the number wraps, so this segment 0 is the next in order and not a copy. With
    // windows of 127, segments 0 to 253 are already acknowledged and just 254 and 255 are waiting.
    auto outcome = reassembly.on_segment(key_of(1), segment(0, true, 127), t0);
    EXPECT_EQ(outcome.abort, AbortReason::BUFFER_OVERFLOW);
    EXPECT_EQ(reassembly.size(), 0u);
}

TEST(SegmentedRequestReassembly, ClientAbortAndExpiryEndAReassembly) {
    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    reassembly.on_segment(key_of(1), segment(0, true), t0);
    reassembly.on_client_abort(key_of(1));
    // With the entry gone, segment 1 is judged as the start of a new transfer, which must begin
    // with segment 0.
    EXPECT_EQ(reassembly.on_segment(key_of(1), segment(1, true), t0).abort,
              AbortReason::INVALID_APDU_IN_THIS_STATE);

    // Idle: more than 3 whole seconds since the last segment of any kind.
    reassembly.on_segment(key_of(2), segment(0, true, 4), t0);
    // 3999 ms counts as 3 whole seconds, which is not more than 3; 4 s is the first instant that
    // expires the entry.
    reassembly.expire_segmented_requests(t0 + 3999ms);
    EXPECT_EQ(reassembly.size(), 1u);
    reassembly.expire_segmented_requests(t0 + 4s);
    EXPECT_EQ(reassembly.size(), 0u);

    // No progress: duplicates keep it active but not progressing.
    reassembly.on_segment(key_of(3), segment(0, true, 127), t0);
    for (int s = 1; s < 16; ++s) {
        const Instant now = t0 + std::chrono::seconds(s);
        // Expiry runs before the copy for that second, so the entry has been idle for 1 s at each
        // check and the idle limit never applies.
        reassembly.expire_segmented_requests(now);
        ASSERT_EQ(reassembly.size(), 1u) << s;
        reassembly.on_segment(key_of(3), segment(0, true, 127), now);
    }
    // The last copy came at 15 s, so the entry isn't idle. It ends because segment 0, its last
    // progress, is 16 s old; at 15 s it was still kept.
    reassembly.expire_segmented_requests(t0 + 16s);
    EXPECT_EQ(reassembly.size(), 0u);
}

TEST(SegmentedTransactionKey, RoutedPeerIsKeyedWithoutItsRouter) {
    const std::uint8_t router_a[] = {10, 0, 0, 1, 0xBA, 0xC0};
    const std::uint8_t router_b[] = {10, 0, 0, 2, 0xBA, 0xC0};
    const NpduAddress remote{5, {0x21}};
    EXPECT_EQ(segmented_transaction_key(router_a, remote, 3), segmented_transaction_key(router_b, remote, 3));
    // Equal keys must hash alike, or a hashed lookup would miss the entry when the route changes.
    EXPECT_EQ(SegmentedTransactionKeyHash{}(segmented_transaction_key(router_a, remote, 3)),
              SegmentedTransactionKeyHash{}(segmented_transaction_key(router_b, remote, 3)));
    EXPECT_NE(segmented_transaction_key(router_a, remote, 3), segmented_transaction_key(router_a, remote, 4));
    // The invoke identifiers differ, yet the peer is the same: same_peer leaves the identifier out
    // of the comparison.
    EXPECT_TRUE(segmented_transaction_key(router_a, remote, 3).same_peer(segmented_transaction_key(router_b, remote, 4)));
    // Without a usable routed source the datalink MAC stays in the key.
    for (const NpduAddress& odd : {NpduAddress{0, {0x21}}, NpduAddress{0xFFFF, {0x21}}, NpduAddress{5, {}}}) {
        EXPECT_NE(segmented_transaction_key(router_a, odd, 3), segmented_transaction_key(router_b, odd, 3));
    }
    EXPECT_NE(segmented_transaction_key(router_a, std::nullopt, 3), segmented_transaction_key(router_b, std::nullopt, 3));

    SegmentedRequestReassembly reassembly(Segmentation::BOTH);
    reassembly.on_segment(segmented_transaction_key(router_a, remote, 7), segment(0, true, 4), t0);
    // The second segment comes through the other router and still completes the transfer begun
    // through the first.
    auto outcome = reassembly.on_segment(segmented_transaction_key(router_b, remote, 7), segment(1, false, 4), t0);
    EXPECT_TRUE(outcome.complete);
    // The same invoke identifier from another peer is another transaction.
    reassembly.on_segment(key_of(1), segment(0, true, 4), t0);
    EXPECT_EQ(reassembly.on_segment(key_of(2), segment(1, true, 4), t0).abort,
              AbortReason::INVALID_APDU_IN_THIS_STATE);
    // The entry left is that of peer 1; the routed transfer completed and peer 2 was refused.
    EXPECT_EQ(reassembly.size(), 1u);
}

}  // namespace
}  // namespace bacnet::segmented_receive_test
