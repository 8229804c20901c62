#include "bacnet/server/segmented_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using Instant = SegmentedComplexAckSender::Instant;

const Instant t0{};
constexpr std::uint16_t max_apdu = 50;  // 45 octets of payload per segment

SegmentedComplexAckSender make_sender(std::size_t payload_octets, std::optional<std::uint8_t> max_segments = {}) {
    std::vector<std::uint8_t> payload(payload_octets);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto sender = SegmentedComplexAckSender::create(payload, 9, 14, max_apdu, max_segments);
    EXPECT_TRUE(sender) << (sender ? "" : sender.error().message());
    return std::move(*sender);
}

ComplexAck sent_segment(const SegmentedComplexAckSender::Step& step) {
    EXPECT_TRUE(step.send);
    if (!step.send) return {};
    auto apdu = decode_apdu(*step.send);
    EXPECT_TRUE(apdu);
    return std::get<ComplexAck>(*apdu);
}

SegmentAck client_ack(std::uint8_t sequence, bool negative = false) {
    return SegmentAck{negative, false, 9, sequence, 1};
}

TEST(SegmentedComplexAckSender, CutsThePayloadIntoNumberedSegments) {
    struct Case {
        std::size_t payload;
        std::size_t segments;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{45, 1}, Case{46, 2}, Case{3 * 45, 3}, Case{256 * 45, 256}}) {
        SCOPED_TRACE(c.payload);
        auto sender = make_sender(c.payload);
        ASSERT_EQ(sender.total_segments(), c.segments);
        std::vector<std::uint8_t> joined;
        auto step = sender.start(t0);
        for (std::size_t seq = 0; seq < c.segments; ++seq) {
            const ComplexAck segment = sent_segment(step);
            EXPECT_TRUE(segment.segmented);
            EXPECT_EQ(segment.more_follows, seq + 1 < c.segments);
            EXPECT_EQ(segment.sequence_number, static_cast<std::uint8_t>(seq));
            EXPECT_EQ(segment.proposed_window_size, 1);
            EXPECT_EQ(segment.invoke_id, 9);
            EXPECT_EQ(segment.service_choice, 14);
            EXPECT_LE(step.send->size(), max_apdu);
            joined.insert(joined.end(), segment.service_ack.begin(), segment.service_ack.end());
            EXPECT_EQ(sender.current_sequence(), seq);
            step = sender.on_segment_ack(client_ack(static_cast<std::uint8_t>(seq)), t0);
        }
        EXPECT_TRUE(step.finished);
        EXPECT_FALSE(step.send || step.abort);
        ASSERT_EQ(joined.size(), c.payload);
        for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<std::uint8_t>(i));
    }
}

TEST(SegmentedComplexAckSender, RefusesMoreSegmentsThanTheRequesterTakes) {
    std::vector<std::uint8_t> payload(65 * 45);
    EXPECT_FALSE(SegmentedComplexAckSender::create(payload, 9, 14, max_apdu, 64));
    EXPECT_TRUE(SegmentedComplexAckSender::create(payload, 9, 14, max_apdu, 65));
    payload.resize(256 * 45 + 1);
    EXPECT_FALSE(SegmentedComplexAckSender::create(payload, 9, 14, max_apdu, std::nullopt));
    EXPECT_FALSE(SegmentedComplexAckSender::create(payload, 9, 14, 4, std::nullopt));  // no room for data
}

TEST(SegmentedComplexAckSender, WindowTestIsTheSendersOwn) {
    auto sender = make_sender(3 * 45);
    EXPECT_FALSE(segment_ack_in_window(sender.current_sequence(), 3, client_ack(0)));  // nothing sent yet
    sender.start(t0);
    sender.on_segment_ack(client_ack(0), t0);  // segment 1 is out
    struct Case {
        SegmentAck ack;
        bool accepted;
    };
    for (const Case& c : {Case{client_ack(1), true}, Case{client_ack(1, true), true}, Case{client_ack(0, true), true},
                          Case{client_ack(0), false}, Case{client_ack(2), false}, Case{client_ack(3, true), false},
                          Case{SegmentAck{false, true, 9, 1, 1}, false}}) {
        SCOPED_TRACE(testing::Message() << "seq " << int{c.ack.sequence_number} << " negative " << c.ack.negative_ack
                                        << " server " << c.ack.sent_by_server);
        EXPECT_EQ(segment_ack_in_window(sender.current_sequence(), sender.total_segments(), c.ack), c.accepted);
        // What the test refuses, the sender ignores; what it accepts, the
        // sender acts on.
        auto copy = sender;
        const auto step = copy.on_segment_ack(c.ack, t0 + 1s);
        EXPECT_EQ(step.send || step.abort || step.finished, c.accepted);
    }
}

TEST(SegmentedComplexAckSender, StrayAcksChangeNothing) {
    auto sender = make_sender(3 * 45);
    sender.start(t0);
    sender.on_segment_ack(client_ack(0), t0);
    const Instant deadline = sender.deadline();
    for (const SegmentAck& stray : {client_ack(0), client_ack(2), client_ack(7), SegmentAck{false, true, 9, 1, 1}}) {
        auto step = sender.on_segment_ack(stray, t0 + 1s);
        EXPECT_FALSE(step.send || step.abort || step.finished);
        EXPECT_EQ(sender.deadline(), deadline);
        EXPECT_EQ(sender.current_sequence(), 1);
    }
    // A negative acknowledgement of the awaited segment advances.
    EXPECT_EQ(sent_segment(sender.on_segment_ack(client_ack(1, true), t0 + 2s)).sequence_number, 2);
}

TEST(SegmentedComplexAckSender, SendsEachSegmentAtMostFourTimes) {
    // Time-outs alone: four sends, 5 s apart, then the sender ends silently.
    auto quiet = make_sender(2 * 45);
    auto step = quiet.start(t0);
    for (int resend = 1; resend <= 3; ++resend) {
        EXPECT_FALSE(quiet.on_deadline(quiet.deadline() - 1ms).send);
        const Instant due = quiet.deadline();
        EXPECT_EQ(due, t0 + resend * 5s);
        EXPECT_EQ(sent_segment(quiet.on_deadline(due)).sequence_number, 0);
    }
    step = quiet.on_deadline(quiet.deadline());
    EXPECT_TRUE(step.finished);
    EXPECT_FALSE(step.send || step.abort);

    // Negative acknowledgements of the previous segment: three resends, then
    // Abort TSM_TIMEOUT.
    auto refused = make_sender(2 * 45);
    refused.start(t0);
    refused.on_segment_ack(client_ack(0), t0);
    for (int resend = 0; resend < 3; ++resend) {
        EXPECT_EQ(sent_segment(refused.on_segment_ack(client_ack(0, true), t0)).sequence_number, 1);
    }
    step = refused.on_segment_ack(client_ack(0, true), t0);
    EXPECT_TRUE(step.finished);
    EXPECT_EQ(step.abort, AbortReason::TSM_TIMEOUT);

    // Both draw on one budget; an accepted Segment-ACK restores it.
    for (bool last_is_timeout : {false, true}) {
        auto mixed = make_sender(3 * 45);
        mixed.start(t0);
        mixed.on_segment_ack(client_ack(0), t0);
        EXPECT_TRUE(mixed.on_deadline(mixed.deadline()).send);
        EXPECT_TRUE(mixed.on_deadline(mixed.deadline()).send);
        EXPECT_TRUE(mixed.on_segment_ack(client_ack(0, true), t0).send);
        step = last_is_timeout ? mixed.on_deadline(mixed.deadline()) : mixed.on_segment_ack(client_ack(0, true), t0);
        EXPECT_TRUE(step.finished);
        EXPECT_EQ(step.abort, last_is_timeout ? std::nullopt : std::optional(AbortReason::TSM_TIMEOUT));
    }
    auto restored = make_sender(3 * 45);
    restored.start(t0);
    for (int n = 0; n < 3; ++n) restored.on_deadline(restored.deadline());
    EXPECT_TRUE(restored.on_segment_ack(client_ack(0), t0).send);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(restored.on_deadline(restored.deadline()).send);
}

TEST(SegmentedComplexAckSender, ControlEventsEndItWithoutAnAbort) {
    for (const SegmentedSendControlEvent& event :
         {SegmentedSendControlEvent{ClientAbort{9, 4}}, SegmentedSendControlEvent{CancelledByNewerTransaction{}}}) {
        auto sender = make_sender(2 * 45);
        sender.start(t0);
        auto step = sender.on_control(event);
        EXPECT_TRUE(step.finished);
        EXPECT_FALSE(step.send || step.abort);
        EXPECT_FALSE(sender.on_segment_ack(client_ack(0), t0).send);
        EXPECT_FALSE(sender.on_deadline(sender.deadline()).send);
    }
}

}  // namespace
}  // namespace bacnet
