/*
 * Cuts an encoded service acknowledgement into pieces and encodes them one at a time as segmented
 * Complex-ACKs, under the sending policy set here. ComplexAckSegments::create makes the size and
 * count checks once, and encode relies on them whenever a segment is sent or resent.
 */
#include "transactions/segmented_send.hpp"

#include "bacnet/log.hpp"

#include <cassert>
#include <utility>

namespace bacnet {

namespace {
constexpr std::string_view segmented_send_target = "bacnet_server::server::segmentation";
}  // namespace

// Both the sender and segment_ack_in_window read this policy, so a change to nak_before_window
// reaches the two together.
SegmentSenderOptions complex_ack_sender_options() noexcept {
    return SegmentSenderOptions{
        .segment_timeout = std::chrono::seconds{5},
        .retries = 3,
        .window_size = 1,
        .max_negative_acks = 3,
        .nak_before_window = NakBeforeWindow::resends_window,
        .stray_ack_restarts_wait = false,
    };
}

bool segment_ack_in_window(SegmentSendWindow window, const SegmentAck& ack) noexcept {
    // The sender's own rule, so the filter in front of its queue and the
    // sender never disagree on which acknowledgement counts.
    return !ack.sent_by_server &&
           window.next_start(ack.sequence_number, ack.negative_ack, complex_ack_sender_options().nak_before_window)
               .has_value();
}

Result<ComplexAckSegments> ComplexAckSegments::create(std::span<const std::uint8_t> service_ack,
                                                      std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                                                      std::uint16_t max_apdu_length,
                                                      std::optional<std::uint8_t> max_segments) {
    // Without the test, a limit smaller than the header would give a negative difference and turn
    // into a huge segment size.
    const std::size_t segment_size =
        max_apdu_length < segmented_complex_ack_header_octets ? 0 : max_apdu_length - segmented_complex_ack_header_octets;
    auto segments = split_payload(service_ack, segment_size);
    if (!segments) {
        BACNET_LOG(warn, segmented_send_target,
                   "Response requires too many segments, aborting", ("error", segments.error()));
        return fail(std::move(segments.error()));
    }
    // A client limit of 4 admits four segments and refuses five; when the client gave none, the
    // general limit below still applies.
    if (max_segments && segments->size() > *max_segments) {
        BACNET_LOG(warn, segmented_send_target, "Response exceeds client's max-segments-accepted, aborting",
                   ("total_segments", segments->size()), ("max_segments", *max_segments));
        return fail(Error::segmentation("response exceeds client's max-segments-accepted"));
    }
    // Qualified because the parameter of the same name hides the constant. The bound matters to
    // encode, which narrows the index to an eight-bit sequence number.
    if (segments->size() > bacnet::max_segments) {
        BACNET_LOG(warn, segmented_send_target, "Response requires too many segments, aborting",
                   ("total_segments", segments->size()));
        return fail(Error::segmentation("response requires too many segments"));
    }
    BACNET_LOG(debug, segmented_send_target, "Starting segmented ComplexAck send", ("total_segments", segments->size()),
               ("max_seg_size", segment_size), ("payload_len", service_ack.size()));
    return ComplexAckSegments(std::move(*segments), invoke_id, service_choice, max_apdu_length);
}

// `index` must be below the number of segments. Of three segments, 0 and 1 announce more to follow
// and 2 does not.
Bytes ComplexAckSegments::encode(std::size_t index) const {
    ComplexAck segment{.segmented = true,
                       .more_follows = index + 1 < segments_.size(),
                       .invoke_id = invoke_id_,
                       .sequence_number = static_cast<std::uint8_t>(index),
                       .proposed_window_size = complex_ack_proposed_window,
                       .service_choice = service_choice_,
                       .service_ack = segments_[index]};
    ByteBuffer buffer(max_apdu_length_);
    // Encoded outside the assert, because a build with NDEBUG removes the assert's whole
    // expression and the buffer would stay empty.
    [[maybe_unused]] auto encoded = encode_apdu(buffer, segment);
    assert(encoded);  // every field is in range
    return std::move(buffer).freeze();
}

}  // namespace bacnet
