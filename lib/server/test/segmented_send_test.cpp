// The Complex-ACK's segments and the responding role's sending policy; the
// windows themselves are the shared sender's and are tested with it.
#include "transactions/segmented_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bacnet::segmented_send_test {
namespace {

using namespace std::chrono_literals;

const TransactionClock::time_point t0{};
constexpr std::uint16_t max_apdu = 50;  // 45 octets of payload per segment
constexpr ConfirmedServiceChoice rpm = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE;

ComplexAckSegments make_segments(std::size_t payload_octets) {
    std::vector<std::uint8_t> payload(payload_octets);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto segments = ComplexAckSegments::create(payload, 9, rpm, max_apdu, std::nullopt);
    EXPECT_TRUE(segments) << (segments ? "" : segments.error().message());
    return std::move(*segments);
}

SegmentAck client_ack(std::uint8_t sequence, bool negative = false) {
    return SegmentAck{negative, false, 9, sequence, 1};
}

TEST(ComplexAckSegments, CutsThePayloadIntoNumberedSegments) {
    struct Case {
        std::size_t payload;
        std::size_t segments;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{45, 1}, Case{46, 2}, Case{3 * 45, 3}, Case{256 * 45, 256}}) {
        SCOPED_TRACE(c.payload);
        const auto segments = make_segments(c.payload);
        ASSERT_EQ(segments.size(), c.segments);
        std::vector<std::uint8_t> joined;
        for (std::size_t seq = 0; seq < c.segments; ++seq) {
            const Bytes octets = segments.encode(seq);
            EXPECT_LE(octets.size(), max_apdu);
            auto apdu = decode_apdu(octets);
            ASSERT_TRUE(apdu);
            const auto& segment = std::get<ComplexAck>(*apdu);
            EXPECT_TRUE(segment.segmented);
            EXPECT_EQ(segment.more_follows, seq + 1 < c.segments);
            EXPECT_EQ(segment.sequence_number, static_cast<std::uint8_t>(seq));
            EXPECT_EQ(segment.proposed_window_size, complex_ack_proposed_window);
            EXPECT_EQ(segment.invoke_id, 9);
            EXPECT_EQ(segment.service_choice, rpm);
            joined.insert(joined.end(), segment.service_ack.begin(), segment.service_ack.end());
        }
        ASSERT_EQ(joined.size(), c.payload);
        for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<std::uint8_t>(i));
    }
}

TEST(ComplexAckSegments, RefusesMoreSegmentsThanTheRequesterTakes) {
    std::vector<std::uint8_t> payload(65 * 45);
    EXPECT_FALSE(ComplexAckSegments::create(payload, 9, rpm, max_apdu, 64));
    EXPECT_TRUE(ComplexAckSegments::create(payload, 9, rpm, max_apdu, 65));
    payload.resize(256 * 45 + 1);
    EXPECT_FALSE(ComplexAckSegments::create(payload, 9, rpm, max_apdu, std::nullopt));
    EXPECT_FALSE(ComplexAckSegments::create(payload, 9, rpm, 4, std::nullopt));  // no room for data
}

TEST(ComplexAckSender, WindowTestAgreesWithTheSender) {
    SegmentSender sender(5, complex_ack_sender_options());
    EXPECT_FALSE(segment_ack_in_window(sender.window(), client_ack(0))) << "nothing sent yet";
    sender.start(t0);
    sender.on_segment_ack(0, false, 2, t0);  // segments 1 and 2 are out
    struct Case {
        SegmentAck ack;
        bool accepted;
    };
    for (const Case& c : {Case{client_ack(1), true}, Case{client_ack(2), true}, Case{client_ack(2, true), true},
                          Case{client_ack(0, true), true}, Case{client_ack(0), false}, Case{client_ack(3), false},
                          Case{client_ack(4, true), false}, Case{SegmentAck{false, true, 9, 1, 1}, false}}) {
        SCOPED_TRACE(testing::Message() << "seq " << int{c.ack.sequence_number} << " negative " << c.ack.negative_ack
                                        << " server " << c.ack.sent_by_server);
        EXPECT_EQ(segment_ack_in_window(sender.window(), c.ack), c.accepted);
        // What the test refuses, the sender would ignore; what it accepts,
        // the sender acts on.
        if (c.ack.sent_by_server) continue;
        auto copy = sender;
        const auto step = copy.on_segment_ack(c.ack.sequence_number, c.ack.negative_ack, 1, t0 + 1s);
        EXPECT_EQ(step.sends() || step.done || step.failed, c.accepted);
    }
}

TEST(ComplexAckSender, EachWindowGoesOutAtMostFourTimes) {
    // Time-outs alone: four sends, 5 s apart, then the send ends (silently).
    SegmentSender quiet(2, complex_ack_sender_options());
    quiet.start(t0);
    for (int resend = 1; resend <= 3; ++resend) {
        EXPECT_FALSE(quiet.on_deadline(quiet.deadline() - 1ms).sends());
        EXPECT_EQ(quiet.deadline(), t0 + resend * 5s);
        EXPECT_EQ(quiet.on_deadline(quiet.deadline()).send_from, 0u);
    }
    EXPECT_EQ(quiet.on_deadline(quiet.deadline()).failed, SegmentSender::Failure::TimedOut);

    // Negative Segment-ACKs for the segment before the window: three resends,
    // then the end that draws Abort TSM_TIMEOUT.
    SegmentSender refused(2, complex_ack_sender_options());
    refused.start(t0);
    refused.on_segment_ack(0, false, 1, t0);
    for (int resend = 0; resend < 3; ++resend) EXPECT_EQ(refused.on_segment_ack(0, true, 1, t0).send_from, 1u);
    EXPECT_EQ(refused.on_segment_ack(0, true, 1, t0).failed, SegmentSender::Failure::TooManyNegativeAcks);
}

TEST(ComplexAckSender, ANegativeAckThatMovesOnIsAPositiveOneAndAStrayOneExtendsNothing) {
    // Each segment answered by a negative Segment-ACK naming it: the client
    // has it and the next is due, so the answer goes through whole.
    SegmentSender sender(6, complex_ack_sender_options());
    auto step = sender.start(t0);
    for (std::uint8_t seq = 0; seq < 6; ++seq) {
        ASSERT_EQ(step.send_from, seq);
        step = sender.on_segment_ack(seq, true, 1, t0 + seq * 1s);
        ASSERT_FALSE(step.failed) << int{seq};
    }
    EXPECT_TRUE(step.done);

    // A copy of segment 0's Segment-ACK at 1 s while segment 1 waits: the
    // wait still ends 5 s after segment 1 went out.
    SegmentSender waiting(3, complex_ack_sender_options());
    waiting.start(t0);
    ASSERT_EQ(waiting.on_segment_ack(0, false, 1, t0).send_from, 1u);
    EXPECT_FALSE(waiting.on_segment_ack(0, false, 1, t0 + 1s).sends());
    EXPECT_EQ(waiting.deadline(), t0 + 5s);
    EXPECT_EQ(waiting.on_deadline(t0 + 5s).send_from, 1u);
}

}  // namespace
}  // namespace bacnet::segmented_send_test
