/*
 * Splits a long service acknowledgement into segments and sends them one at a time, waiting for a
 * Segment-ACK after each. The sender does no I/O itself: its event methods return a Step with
 * octets to send, an abort reason or the end mark, and the caller supplies the time. index_ is the
 * segment in flight, and retries_ counts its resends, whether caused by a timeout or a negative
 * acknowledgement. After the end, further acknowledgements and deadlines just report the end
 * again.
 */
#include "bacnet/server/segmented_send.hpp"

#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/log.hpp"

#include <cassert>
#include <utility>

namespace bacnet {

namespace {
constexpr std::string_view log_target = "bacnet_server::server::segmentation";
}  // namespace

Result<SegmentedComplexAckSender> SegmentedComplexAckSender::create(std::span<const std::uint8_t> service_ack,
                                                                    std::uint8_t invoke_id,
                                                                    std::uint8_t service_choice,
                                                                    std::uint16_t max_apdu_length,
                                                                    std::optional<std::uint8_t> max_segments,
                                                                    SegmentedSendOptions options) {
    // An APDU length below the header size would give a negative difference, which turns into a
    // huge size_t. It becomes 0 instead, and split_payload() decides what to do with that.
    const std::size_t segment_size =
        max_apdu_length < segmented_complex_ack_header_octets ? 0 : max_apdu_length - segmented_complex_ack_header_octets;
    auto segments = split_payload(service_ack, segment_size);
    if (!segments) {
        BACNET_LOG(warn, log_target, "Response requires too many segments, aborting", ("error", segments.error()));
        return fail(std::move(segments.error()));
    }
    // Without a value the client has set no limit. With a limit of 8, 8 segments pass and 9 fail.
    if (max_segments && segments->size() > *max_segments) {
        BACNET_LOG(warn, log_target, "Response exceeds client's max-segments-accepted, aborting",
                   ("total_segments", segments->size()), ("max_segments", *max_segments));
        return fail(Error::segmentation("response exceeds client's max-segments-accepted"));
    }
    // Qualified because the parameter max_segments hides the constant of the same name.
    if (segments->size() > bacnet::max_segments) {
        BACNET_LOG(warn, log_target, "Response requires too many segments, aborting",
                   ("total_segments", segments->size()));
        return fail(Error::segmentation("response requires too many segments"));
    }
    BACNET_LOG(debug, log_target, "Starting segmented ComplexAck send", ("total_segments", segments->size()),
               ("max_seg_size", segment_size), ("payload_len", service_ack.size()));
    return SegmentedComplexAckSender(std::move(*segments), invoke_id, service_choice, max_apdu_length, options);
}

SegmentedComplexAckSender::SegmentedComplexAckSender(std::vector<Bytes> segments, std::uint8_t invoke_id,
                                                     std::uint8_t service_choice, std::uint16_t max_apdu_length,
                                                     SegmentedSendOptions options)
    : segments_(std::move(segments)),
      invoke_id_(invoke_id),
      service_choice_(service_choice),
      max_apdu_length_(max_apdu_length),
      options_(options) {}

SegmentedComplexAckSender::Step SegmentedComplexAckSender::start(Instant now) { return send_current(now); }

// Sends the segment at index_ without moving on, so an advance and a resend share this path. The
// deadline is counted anew from each send.
SegmentedComplexAckSender::Step SegmentedComplexAckSender::send_current(Instant now) {
    // Of three segments, indexes 0 and 1 announce more to follow and index 2 does not.
    const bool last = index_ + 1 == segments_.size();
    ComplexAck segment{.segmented = true,
                       .more_follows = !last,
                       .invoke_id = invoke_id_,
                       .sequence_number = static_cast<std::uint8_t>(index_),
                       .proposed_window_size = 1,
                       .service_choice = service_choice_,
                       .service_ack = segments_[index_]};
    ByteBuffer buffer(max_apdu_length_);
    [[maybe_unused]] auto encoded = encode_apdu(buffer, segment);
    assert(encoded);  // every field is in range
    current_sequence_ = static_cast<std::uint16_t>(index_);
    deadline_ = now + options_.segment_timeout;
    Step step;
    step.send = std::move(buffer).freeze();
    return step;
}

// Without a reason the send just ends, and the caller has no abort to pass on.
SegmentedComplexAckSender::Step SegmentedComplexAckSender::end(std::optional<AbortReason> abort) {
    finished_ = true;
    Step step;
    step.abort = abort;
    step.finished = true;
    return step;
}

namespace {
// The window is one segment; a negative Segment-ACK for the one before it
// asks for that segment again.
std::optional<std::size_t> next_index(std::size_t current, const SegmentAck& ack) noexcept {
    // With current 3, a positive answer for 3 moves on to 4, while a negative one for 2 gives 3
    // again. No value means that the answer lies outside the window.
    return SegmentSendWindow{current, current + 1}.next_start(ack.sequence_number, ack.negative_ack,
                                                              NakBeforeWindow::resends_window);
}
}  // namespace

// Applies the window test of on_segment_ack() without needing a sender object. A sequence at or
// past the total has no segment in flight, so nothing matches it.
bool segment_ack_in_window(std::uint16_t current_sequence, std::size_t total_segments,
                           const SegmentAck& ack) noexcept {
    if (ack.sent_by_server || current_sequence >= total_segments) return false;
    return next_index(current_sequence, ack).has_value();
}

// Moves on, resends or ignores, depending on how the next index compares with index_. An ignored
// acknowledgement returns an empty Step and leaves the deadline running, so stray ones cannot put
// off a timeout.
SegmentedComplexAckSender::Step SegmentedComplexAckSender::on_segment_ack(const SegmentAck& ack, Instant now) {
    if (finished_) return end();
    BACNET_LOG(debug, log_target, "Received SegmentAck for ComplexAck", ("seq", ack.sequence_number),
               ("negative", ack.negative_ack), ("sent_by_server", ack.sent_by_server));
    if (ack.sent_by_server) {
        BACNET_LOG(warn, log_target, "Ignoring SegmentAck with server bit set for server ComplexAck send");
        return {};
    }
    if (const auto next = index_ < segments_.size() ? next_index(index_, ack) : std::nullopt) {
        if (*next > index_) {
            index_ = *next;
            // The next segment starts with its full number of retries.
            retries_ = 0;
            // One past the last index means that the final segment was acknowledged.
            if (index_ == segments_.size()) return end();
            return send_current(now);
        }
        // A negative Segment-ACK for the previous segment: this one again.
        if (retries_ >= options_.max_retries) {
            BACNET_LOG(warn, log_target, "Too many negative SegmentAck retries, aborting segmented send",
                       ("invoke_id", invoke_id_), ("retries", retries_));
            // Here the caller gets an abort reason, unlike in on_deadline(), which ends without
            // one when the retries run out.
            return end(AbortReason::TSM_TIMEOUT);
        }
        ++retries_;
        BACNET_LOG(debug, log_target, "Negative SegmentAck retransmitting current sequence",
                   ("seq", ack.sequence_number), ("current", index_));
        // The deadline restarts with the resend.
        return send_current(now);
    }
    BACNET_LOG(warn, log_target, "Ignoring SegmentAck outside current send window", ("seq", ack.sequence_number),
               ("negative", ack.negative_ack), ("current", index_), ("total", segments_.size()));
    return {};
}

// With max_retries 3, a segment that gets no answer is sent four times in all, and the fourth
// expiry ends the send. A call before the deadline changes nothing, so the caller may wake early.
SegmentedComplexAckSender::Step SegmentedComplexAckSender::on_deadline(Instant now) {
    if (finished_) return end();
    if (now < deadline_) return {};
    if (retries_ >= options_.max_retries) {
        BACNET_LOG(warn, log_target, "SegmentAck retry budget exhausted, ending segmented send", ("seq", index_),
                   ("retries", retries_));
        return end();
    }
    ++retries_;
    BACNET_LOG(warn, log_target, "Timeout waiting for SegmentAck, retransmitting segment", ("seq", index_),
               ("retries", retries_));
    return send_current(now);
}

// Both events end the send without an abort reason and differ only in what is logged.
SegmentedComplexAckSender::Step SegmentedComplexAckSender::on_control(const SegmentedSendControlEvent& event) {
    if (const auto* abort = std::get_if<ClientAbort>(&event)) {
        BACNET_LOG(warn, log_target, "Client aborted segmented ComplexAck send", ("invoke_id", abort->invoke_id),
                   ("reason", abort->reason));
    } else {
        BACNET_LOG(warn, log_target, "Segmented ComplexAck send cancelled by newer same-peer transaction",
                   ("invoke_id", invoke_id_));
    }
    return end();
}

}  // namespace bacnet
